/*
 * Writes and reads the `audit` table. WriteAudit drops secret-named members from an entry's
 * detail, cuts long text columns on a UTF-8 boundary and inserts one row stamped with the
 * database's NOW(3). ChangedFields builds such a detail from a request's arguments. CountAudit and
 * ListAudit share Where, so a count and its page apply the same conditions.
 */
#include "accounts/audit.h"

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>

#include "ruta/json.h"
#include "sqlet/sqlet.h"

namespace accounts {

namespace {

// Exact, case-sensitive match on the name; both WriteAudit and ChangedFields drop every name it
// accepts.
bool Secret(std::string_view name) {
  for (std::string_view s : {"t", "pass", "pwd", "old", "new", "token", "help"}) {
    if (name == s) return true;
  }
  return false;
}

constexpr std::string_view kInsert =
    "INSERT INTO audit (at, login, role, addr, action, target, detail) VALUES (NOW(3),?,?,?,?,?,?)";

// The WHERE clause of a filter, from fixed fragments; values bound.
std::string Where(const AuditFilter& f, sqlet::Args* args) {
  // Conditions are appended in a fixed order (login, action, from, to), and each pushes its value
  // to args in that same order so the ? placeholders line up; an empty filter yields "" and no
  // WHERE.
  std::string w;
  auto add = [&](const char* cond, const std::string& v) {
    if (v.empty()) return;
    w += w.empty() ? " WHERE " : " AND ";
    w += cond;
    args->emplace_back(v);
  };
  add("login = ?", f.login);
  add("action = ?", f.action);
  add("at >= ?", f.from);
  add("at <= ?", f.to);
  return w;
}

std::string Cut(std::string s, size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  return s;
}

}  // namespace

void WriteAudit(sqlet::Operator& db, const AuditEntry& e) {
  boost::json::object detail;
  for (const auto& kv : e.detail) {
    if (!Secret(kv.key())) detail.emplace(kv.key(), kv.value());
  }
  // login, addr and target are cut to 128, 64 and 255 bytes; role and action go in as given.
  sqlet::Args args{Cut(e.login, 128), e.role, Cut(e.addr, 64), e.action, Cut(e.target, 255)};
  if (detail.empty()) {
    // A detail left empty once secrets are removed is stored as SQL NULL, not as "{}".
    args.emplace_back(nullptr);
  } else {
    args.emplace_back(ruta::WriteJson(detail));
  }
  db.Exec(kInsert, args);
}

boost::json::object ChangedFields(const ruta::Result& args) {
  boost::json::object out;
  for (const auto& [name, given] : args.Given) {
    if (!given || Secret(name)) continue;
    auto it = args.Values.find(name);
    if (it == args.Values.end()) continue;
    // Only the first value of each argument is kept; an empty list adds nothing.
    std::visit(
        [&](const auto& list) {
          using T = std::decay_t<decltype(list)>;
          if (list.empty()) return;
          if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            out[name] = list.front();
          } else if constexpr (std::is_same_v<T, std::vector<int64_t>> || std::is_same_v<T, std::vector<double>>) {
            out[name] = list.front();
          } else if constexpr (std::is_same_v<T, std::vector<bool>>) {
            // vector<bool>::front() returns a proxy, so it is cast to a plain bool for the JSON
            // value.
            out[name] = static_cast<bool>(list.front());
          }
        },
        it->second);
  }
  return out;
}

int64_t CountAudit(sqlet::Operator& db, const AuditFilter& f) {
  sqlet::Args args;
  const std::string w = Where(f, &args);
  return db.QueryRow("SELECT COUNT(*) AS n FROM audit" + w, args)->Int("n");
}

boost::json::array ListAudit(sqlet::Operator& db, const AuditFilter& f, int64_t offset, int64_t limit) {
  sqlet::Args args;
  const std::string w = Where(f, &args);
  // offset and limit are bound after the filter's values, matching the trailing LIMIT ?, ?.
  args.emplace_back(offset);
  args.emplace_back(limit);
  sqlet::Rows rows = db.Query(
      "SELECT id, DATE_FORMAT(at, '%Y-%m-%d %H:%i:%s') AS at, login, role, addr, action, target, detail FROM audit" + w +
          " ORDER BY at DESC, id DESC LIMIT ?, ?",
      args);
  boost::json::array out;
  sqlet::FetchRow(rows, [&](sqlet::Record& r) {
    boost::json::object o;
    o["id"] = r.Int("id");
    o["at"] = r.Str("at");
    o["login"] = r.Str("login");
    o["role"] = r.Str("role");
    o["addr"] = r.Str("addr");
    o["action"] = r.Str("action");
    o["target"] = r.Str("target");
    boost::json::value detail;
    const std::string text = r.Str("detail");
    if (!text.empty()) {
      boost::json::error_code ec;
      detail = boost::json::parse(text, ec);
      // Text that does not parse as JSON comes back as a JSON string; an empty column leaves
      // detail null.
      if (ec) detail = text;
    }
    o["detail"] = std::move(detail);
    out.push_back(std::move(o));
    return true;
  });
  return out;
}

int64_t PruneAudit(sqlet::Operator& db, int64_t keep_days, int batch) {
  // Oldest rows are deleted first, so repeated calls keep working through the backlog in time
  // order.
  return db
      .Exec("DELETE FROM audit WHERE at < NOW(3) - INTERVAL ? DAY ORDER BY at LIMIT " + std::to_string(batch),
            {keep_days})
      .rows_affected;
}

}  // namespace accounts
