// Start of the open-API forwarder: the heartbeat collector (every 1 s), the sender (every
// 10 s) and the clean-up of finished messages (at start and every 24 h), each on its own
// task with its own HTTP client.
#pragma once

#include "openapi/settings.h"

namespace openapi {

// Reads the partner URL file (settings.openapi_cfg) once: a file that cannot be read gives
// empty URLs; one that does not decode raises kelog::Error naming the file, which stops the
// start-up. Then starts the three tasks with the real clock and returns. The collector keeps
// its mark in settings.progress_file. Call once.
void startProcOpenapi(const OpenapiSettings& settings);

}  // namespace openapi
