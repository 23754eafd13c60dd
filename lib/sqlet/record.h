// One result row or one row to write: column name -> Value. Rows read by FetchRow hold
// text or null for every column; rows given to UpdateRows may hold any Value.
// Not thread-safe; a Record belongs to the code that built it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "sqlet/value.h"
#include "sys/clock.h"

namespace sqlet {

class Record {
 public:
  using Map = std::map<std::string, Value, std::less<>>;

  Record() = default;
  Record(std::initializer_list<std::pair<const std::string, Value>> cols) : cols_(cols) {}

  // The column's text; "" when the column is missing or null. Raises kelog::Error when
  // the column holds a value of another kind (a programming error: rows read from the
  // database hold only text or null).
  std::string Str(std::string_view col) const;
  // The column's text read as a whole decimal number with an optional sign ("42",
  // "-7", "+3"); 0 when missing, null, not text, out of range or anything else
  // ("12.50", " 42", "").
  int64_t Int(std::string_view col) const;
  // The column's text read as RFC 3339 (fraction optional); the zero time (sys::kZeroTime,
  // what a zero DATETIME reads as) when missing, null, not text, unreadable or outside the
  // years a time point spans.
  sys::TimePoint Time(std::string_view col) const;

  // nullptr when the column is missing.
  const Value* Find(std::string_view col) const;
  bool Has(std::string_view col) const { return cols_.find(col) != cols_.end(); }
  void Set(std::string col, Value v) { cols_.insert_or_assign(std::move(col), std::move(v)); }
  Value& operator[](const std::string& col) { return cols_[col]; }
  // Removes the column; true when it was there.
  bool Erase(std::string_view col);

  size_t size() const { return cols_.size(); }
  bool empty() const { return cols_.empty(); }
  Map::const_iterator begin() const { return cols_.begin(); }
  Map::const_iterator end() const { return cols_.end(); }
  const Map& columns() const { return cols_; }

  bool operator==(const Record&) const = default;

 private:
  Map cols_;
};

}  // namespace sqlet
