/*
 * Record's lookups and typed readers over its name-to-Value map. Find and Erase search by
 * string_view without building a string, through the map's transparent comparator. Str raises for
 * non-text values, while Int and Time share TextOf and fall back to 0 or the zero time.
 */
#include "sqlet/record.h"

#include <charconv>

#include "kelog/error.h"
#include "sys/time.h"

namespace sqlet {

namespace {
// The text of the column, or nullptr when it is missing, null or not text.
const std::string* TextOf(const Record& r, std::string_view col) {
  const Value* v = r.Find(col);
  return v ? v->Text() : nullptr;
}
}  // namespace

const Value* Record::Find(std::string_view col) const {
  auto it = cols_.find(col);
  return it == cols_.end() ? nullptr : &it->second;
}

bool Record::Erase(std::string_view col) {
  auto it = cols_.find(col);
  if (it == cols_.end()) return false;
  cols_.erase(it);
  return true;
}

std::string Record::Str(std::string_view col) const {
  const Value* v = Find(col);
  if (!v || v->IsNull()) return {};
  if (const std::string* s = v->Text()) return *s;
  throw kelog::Error("sqlet: column \"" + std::string(col) + "\" holds a " + KindName(v->kind()) +
                     " value, not text");
}

int64_t Record::Int(std::string_view col) const {
  const std::string* s = TextOf(*this, col);
  if (!s || s->empty()) return 0;
  const char* first = s->data();
  const char* last = first + s->size();
  if (*first == '+') ++first;  // from_chars takes '-' but not '+'
  // After one '+' is skipped, reject "++3" and "+-3", since from_chars would still parse the '-'.
  if (first == last || *first == '+' || (*first == '-' && first != s->data())) return 0;
  int64_t out = 0;
  auto r = std::from_chars(first, last, out, 10);
  // Trailing text fails here: for "12.50" parsing stops at '.', so ptr != last and the result is
  // 0; overflow reports result_out_of_range.
  if (r.ec != std::errc() || r.ptr != last) return 0;
  return out;
}

sys::TimePoint Record::Time(std::string_view col) const {
  const std::string* s = TextOf(*this, col);
  if (!s) return sys::kZeroTime;
  return sys::ParseRfc3339(*s).value_or(sys::kZeroTime);
}

}  // namespace sqlet
