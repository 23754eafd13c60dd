// The SQL helper library: connection description, pool, transactions, cursors, records
// and the row-wise helpers.
#pragma once

#include "sqlet/dsn.h"
#include "sqlet/errors.h"
#include "sqlet/helpers.h"
#include "sqlet/interpolate.h"
#include "sqlet/operator.h"
#include "sqlet/pool.h"
#include "sqlet/record.h"
#include "sqlet/retry.h"
#include "sqlet/rows.h"
#include "sqlet/tx.h"
#include "sqlet/value.h"
