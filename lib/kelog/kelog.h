// The logging library: records with placeholders and attributes, the rotating file sink, and
// raise-and-catch (Assert/Catch). Include this header for the whole public API.
#pragma once

#include "kelog/base.h"
#include "kelog/bind.h"
#include "kelog/error.h"
#include "kelog/item.h"
#include "kelog/raise.h"
#include "kelog/rotate.h"
#include "kelog/sprintf.h"
#include "kelog/text.h"
#include "kelog/value.h"
