#include "sqlet/rows.h"

#include "impl/session.h"
#include "kelog/error.h"
#include "sqlet/errors.h"
#include "sys/time.h"

namespace sqlet {

namespace {

enum class ColumnKind { kText, kDateTime, kDate };

ColumnKind KindOf(enum_field_types t) {
  switch (t) {
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      return ColumnKind::kDateTime;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
      return ColumnKind::kDate;
    default:
      return ColumnKind::kText;
  }
}

// A DATETIME, TIMESTAMP or DATE text ("2024-05-01 08:30:00.120", "2024-05-01") as RFC
// 3339 local time, of any year the column holds. The all-zero date becomes the zero time of
// year 1 in UTC; text that is no valid date is passed on as it is.
std::string TimeText(std::string_view raw, ColumnKind kind) {
  bool all_zero = !raw.empty();
  for (char c : raw)
    if (c != '0' && c != '-' && c != ':' && c != ' ' && c != '.') all_zero = false;
  if (all_zero) return "0001-01-01T00:00:00Z";
  std::string wall(raw);
  if (kind == ColumnKind::kDate) wall += " 00:00:00";
  return sys::LocalDateTimeRfc3339(wall).value_or(std::string(raw));
}

}  // namespace

struct Rows::Impl {
  std::shared_ptr<detail::Session> session;  // null once closed
  uint64_t serial = 0;                       // session->cursor_serial while this cursor is open
  MYSQL_RES* res = nullptr;
  MYSQL_ROW row = nullptr;
  unsigned long* lengths = nullptr;
  std::vector<std::string> names;
  std::vector<ColumnKind> kinds;

  // False once the owning transaction ended and closed the cursor under us.
  bool StillOwnsCursor() const { return session->cursor == res && session->cursor_serial == serial; }
};

Rows detail::RowsAccess::Open(std::shared_ptr<Session> s) {
  Rows rows;
  Rows::Impl& impl = *rows.impl_;
  if (mysql_field_count(s->mysql) == 0) return rows;  // no result set: no columns, no rows
  MYSQL_RES* res = mysql_use_result(s->mysql);
  if (!res) RaiseDriverError(*s);
  unsigned n = mysql_num_fields(res);
  MYSQL_FIELD* fields = mysql_fetch_fields(res);
  impl.names.reserve(n);
  impl.kinds.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    impl.names.emplace_back(fields[i].name, fields[i].name_length);
    impl.kinds.push_back(KindOf(fields[i].type));
  }
  s->cursor = res;
  impl.serial = ++s->cursor_serial;
  impl.res = res;
  impl.session = std::move(s);
  return rows;
}

Rows::Rows() : impl_(std::make_unique<Impl>()) {}
Rows::Rows(Rows&& o) noexcept : impl_(std::move(o.impl_)) { o.impl_ = std::make_unique<Impl>(); }
Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    Close();
    std::swap(impl_, o.impl_);
  }
  return *this;
}
Rows::~Rows() { Close(); }

const std::vector<std::string>& Rows::Columns() const { return impl_->names; }

bool Rows::closed() const { return !impl_->session; }

bool Rows::Next() {
  Impl& m = *impl_;
  m.row = nullptr;
  m.lengths = nullptr;
  if (!m.session) return false;
  if (!m.StillOwnsCursor()) {
    m.res = nullptr;
    m.session.reset();
    throw kelog::Error("sqlet: the cursor was closed when its transaction ended");
  }
  if (MYSQL_ROW row = mysql_fetch_row(m.res)) {
    m.row = row;
    m.lengths = mysql_fetch_lengths(m.res);
    return true;
  }
  if (mysql_errno(m.session->mysql) != 0) {
    try {
      detail::RaiseDriverError(*m.session);
    } catch (...) {
      Close();
      throw;
    }
  }
  Close();
  return false;
}

Value Rows::Get(size_t i) const {
  const Impl& m = *impl_;
  if (!m.row) throw kelog::Error("sqlet: no current row");
  if (i >= m.names.size()) throw kelog::Error("sqlet: column index out of range");
  if (!m.row[i]) return Value(nullptr);
  std::string_view raw(m.row[i], m.lengths[i]);
  if (m.kinds[i] != ColumnKind::kText) return Value(TimeText(raw, m.kinds[i]));
  return Value(raw);
}

void Rows::Close() noexcept {
  if (!impl_) return;  // moved from
  Impl& m = *impl_;
  m.row = nullptr;
  m.lengths = nullptr;
  if (m.session && m.StillOwnsCursor()) detail::CloseCursor(*m.session);
  m.res = nullptr;
  m.session.reset();  // a pool connection goes back to the pool here
}

}  // namespace sqlet
