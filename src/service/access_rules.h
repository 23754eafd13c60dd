// The access table of the service: for every route registered by RegisterEndpoints, which
// method and action needs which least role. Kept here, beside the registration, so that a
// new route and its rows are written together; RegisterEndpoints refuses to start with a
// route the table does not cover.
#pragma once

#include "accounts/access.h"

namespace service {

// The process-wide table (built once).
const accounts::AccessTable& AccessRules();

}  // namespace service
