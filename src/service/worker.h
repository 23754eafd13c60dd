// Background workers: each is a thin loop around a pass function that tests call directly.
#pragma once

#include <functional>
#include <string>

#include "kelog/value.h"

namespace service {

// Starts fn on a detached thread that lives as long as the process. Returns at once.
void StartTask(const std::string& name, std::function<void()> fn);

// Runs one pass as a unit of work: a failure is logged with its call stack (with the pairs,
// e.g. {"basename", "on_demand"}) and swallowed, so the worker goes on with its next pass.
// Returns false when the pass failed.
bool RunPass(const kelog::KV& pairs, const std::function<void()>& pass);

}  // namespace service
