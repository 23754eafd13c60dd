#include "sqlet/errors.h"

namespace sqlet {

namespace {
std::string DriverText(unsigned code, const std::string& sqlstate, const std::string& message) {
  std::string out = "Error " + std::to_string(code);
  if (!sqlstate.empty()) out += " (" + sqlstate + ")";
  return out + ": " + message;
}
}  // namespace

DriverError::DriverError(unsigned code, std::string sqlstate, const std::string& message)
    : kelog::Error(IsConnectionLost(code) ? kelog::Error(DriverText(code, sqlstate, message), kelog::kExpected)
                                          : kelog::Error(DriverText(code, sqlstate, message))),
      code_(code),
      sqlstate_(std::move(sqlstate)) {}

bool IsConnectionLost(unsigned code) {
  // 2000-2999 are the client library's own errors (server gone 2006, lost 2013 and
  // 2055, out of sync 2014, malformed packet 2027 ...): none leaves the session in a
  // known state. The rest are server codes sent just before it drops the session.
  if (code >= 2000 && code <= 2999) return true;
  switch (code) {
    case 1053:  // server shutdown in progress
    case 1927:  // connection was killed (MariaDB)
    case 3169:  // session was killed (MySQL 8)
    case 4031:  // disconnected by the server after the idle time-out (MySQL 8)
      return true;
    default:
      return false;
  }
}

}  // namespace sqlet
