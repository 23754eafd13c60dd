// Failures raised by the SQL helpers. Everything here derives from kelog::Error, so a
// failure keeps the call stack of the statement that caused it.
#pragma once

#include <string>

#include "kelog/error.h"

namespace sqlet {

// An error reported by the server or the client library, with the text in the form
// used across the service: "Error 1146 (42S02): Table 'x.y' doesn't exist"
// ("Error 2013: ..." when there is no SQLSTATE). A lost or refused connection is an expected
// failure (the database down or restarting) and keeps no call stack; any other error keeps
// the stack of the statement that caused it.
class DriverError : public kelog::Error {
 public:
  DriverError(unsigned code, std::string sqlstate, const std::string& message);
  unsigned code() const { return code_; }
  const std::string& sqlstate() const { return sqlstate_; }

 private:
  unsigned code_;
  std::string sqlstate_;
};

// True for the error codes after which a connection cannot be used again (lost,
// killed, out of sync, or any other client-side failure).
bool IsConnectionLost(unsigned code);

}  // namespace sqlet
