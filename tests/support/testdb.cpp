/*
 * Connects tests to the MariaDB server named by the RANVEL_DB_* variables. ServerDsn reads those
 * variables. ScratchDb creates a uniquely named database and later drops it, each time through its
 * own one-connection pool. ExecStatementFile feeds a pool statements split at line-end semicolons.
 */
#include "support/testdb.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "kelog/error.h"
#include "sqlet/helpers.h"
#include "sqlet/pool.h"
#include "sys/crypto.h"

namespace testdb {

namespace {
// An empty value is refused like an unset one, and the message names the command that sets the
// environment up.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v)
    throw kelog::Error(std::string(name) + " is not set; run: eval \"$(scripts/db start && scripts/db env)\"");
  return v;
}
}  // namespace

void ExecStatementFile(sqlet::Pool& pool, const std::string& path) {
  std::ifstream in(path);
  if (!in) throw kelog::Error("cannot read statement file " + path);
  std::string line, stmt;
  while (std::getline(in, line)) {
    if (line.rfind("--", 0) == 0) continue;
    stmt += line + "\n";
    size_t end = line.find_last_not_of(" \t\r");
    // A statement ends only where a line's last non-blank character is ';', so a line like "a; b"
    // is joined with the lines after it.
    if (end != std::string::npos && line[end] == ';') {
      pool.Exec(stmt);
      stmt.clear();
    }
  }
  // Text after the last ';' line still runs unless it is only whitespace.
  if (stmt.find_first_not_of(" \t\r\n") != std::string::npos) pool.Exec(stmt);
}

sqlet::DSN ServerDsn() {
  sqlet::DSN d;
  d.host = Env("RANVEL_DB_HOST");
  d.port = std::atoi(Env("RANVEL_DB_PORT").c_str());
  d.user = Env("RANVEL_DB_USER");
  d.pass = Env("RANVEL_DB_PASS");
  return d;
}

ScratchDb::ScratchDb(std::string_view label) {
  std::string clean;
  for (char c : label) {
    // Cleaned characters are capped at 40, so "Sql-Let" becomes "sql_let" and the name is
    // rvt_sql_let_ followed by 8 hex digits.
    if (clean.size() == 40) break;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    clean += ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) ? c : '_';
  }
  name_ = "rvt_" + clean + "_" + sys::RandomHex(4);
  auto pool = ServerDsn().Connect(sqlet::PoolOptions{.max_open = 1, .max_idle = 0});
  pool->Exec("CREATE DATABASE " + sqlet::QuoteName(name_) +
             " CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_520_ci");
}

ScratchDb::~ScratchDb() {
  try {
    auto pool = ServerDsn().Connect(sqlet::PoolOptions{.max_open = 1, .max_idle = 0});
    pool->Exec("DROP DATABASE IF EXISTS " + sqlet::QuoteName(name_));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "testdb: cannot drop database %s: %s\n", name_.c_str(), e.what());
  }
}

sqlet::DSN ScratchDb::Dsn() const {
  sqlet::DSN d = ServerDsn();
  d.db = name_;
  return d;
}

}  // namespace testdb
