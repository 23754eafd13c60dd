// A forward-only cursor over the rows of one statement, read with the text protocol:
// every column arrives as text or null. DATETIME, TIMESTAMP and DATE columns are given
// as RFC 3339 text in local time with as many fraction digits as needed
// (2024-05-01T08:30:00.123+08:00; whole seconds have no fraction).
//
// Rows stream from the server: while a cursor is open it holds its connection, so a
// transaction cannot run another statement until its cursor is closed, and a cursor
// from the pool keeps one pooled connection busy. Close (or destruction) reads and
// drops any rows left. A cursor belongs to the thread that opened it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sqlet/value.h"

namespace sqlet {

namespace detail {
struct RowsAccess;
}

class Rows {
 public:
  Rows();  // a closed cursor with no rows
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  // Names of the result columns (aliases where given). Raises when the cursor is closed.
  const std::vector<std::string>& Columns() const;
  // Moves to the next row: false at the end (the cursor is then closed). A read error
  // closes the cursor and raises DriverError.
  bool Next();
  // Column i of the current row: text or null. REQUIRES: Next() returned true.
  Value Get(size_t i) const;
  // Ends the cursor and hands its connection back. Idempotent; never throws. A
  // connection that fails while the rest of the rows are dropped is discarded.
  void Close() noexcept;
  bool closed() const;

 private:
  friend struct detail::RowsAccess;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sqlet
