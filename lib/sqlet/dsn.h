// The connection description of the database.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "sqlet/pool.h"

namespace sqlet {

struct DSN {
  std::string kind = "mysql";  // the only kind supported
  std::string host;            // "" means 127.0.0.1
  int port = 0;                // 0 means 3306
  std::string user;            // "" means root, for a local host only
  std::string pass;            // secret: never log it, nor String()
  std::string db;
  // Connection options written into String(). The pool always behaves as
  // clientFoundRows=true, interpolateParams=true, parseTime=true, loc=Local describe,
  // whatever this map says.
  std::map<std::string, std::string> options;

  // The connection text:
  //   user[:pass]@tcp(host:port)/db?name=value&...
  // Options are sorted by name (byte order), loc=Local and parseTime=true are added
  // when missing, values are escaped as URL path segments, and a host containing ':'
  // is put in brackets. Raises kelog::Error "invalid DSN: missing 'user'" when the user
  // is empty and the host is not local (127.0.0.1, localhost, ::1), and for a kind
  // other than "mysql". Holds the password: never log it.
  std::string String() const;

  // Opens a pool for these fields. Does not contact the server.
  std::unique_ptr<Pool> Connect(PoolOptions options = {}) const;

  // Effective host, port and user, as String() writes them.
  std::string EffectiveHost() const;
  int EffectivePort() const;
  std::string EffectiveUser() const;  // raises like String()
};

// Escapes s as one URL path segment: keeps A-Z a-z 0-9 - _ . ~ $ & + : = @ and writes
// every other byte as %XX (upper-case hex), so / ; , ? and blanks are escaped.
std::string PathEscape(std::string_view s);

}  // namespace sqlet
