#include "sqlet/dsn.h"

#include <string_view>

#include "kelog/error.h"

namespace sqlet {

namespace {
constexpr std::string_view kDefaultHost = "127.0.0.1";
constexpr int kDefaultPort = 3306;

bool IsLocalHost(std::string_view h) { return h == "127.0.0.1" || h == "localhost" || h == "::1"; }

bool KeptInPathSegment(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':                        // unreserved
    case '$': case '&': case '+': case ':': case '=': case '@':    // reserved but allowed
      return true;
    default:
      return false;
  }
}
}  // namespace

std::string PathEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (KeptInPathSegment(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High nibble then low nibble, so a space (0x20) becomes %20 and '/' (0x2F) becomes %2F.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string DSN::EffectiveHost() const { return host.empty() ? std::string(kDefaultHost) : host; }

int DSN::EffectivePort() const { return port == 0 ? kDefaultPort : port; }

std::string DSN::EffectiveUser() const {
  if (kind != "mysql") throw kelog::Error("sqlet: unsupported DSN kind \"" + kind + "\"");
  if (!user.empty()) return user;
  if (!IsLocalHost(EffectiveHost())) throw kelog::Error("invalid DSN: missing 'user'");
  return "root";
}

std::string DSN::String() const {
  std::string h = EffectiveHost();
  // EffectiveUser runs first, so an unsupported kind, or a missing user on a remote host, raises
  // before any text is built.
  std::string out = EffectiveUser();
  if (!pass.empty()) out += ":" + pass;
  out += "@tcp(";
  if (h.find(':') != std::string::npos) {
    out += "[" + h + "]";
  } else {
    out += h;
  }
  out += ":" + std::to_string(EffectivePort()) + ")/" + db + "?";
  std::map<std::string, std::string> opts = options;  // std::map: names in byte order
  // try_emplace leaves a caller's own loc or parseTime untouched. With no options, user app, host
  // db1, port 0 and db shop, the result is app@tcp(db1:3306)/shop?loc=Local&parseTime=true.
  opts.try_emplace("loc", "Local");
  opts.try_emplace("parseTime", "true");
  bool first = true;
  for (const auto& [name, value] : opts) {
    if (!first) out += "&";
    first = false;
    out += name + "=" + PathEscape(value);
  }
  return out;
}

std::unique_ptr<Pool> DSN::Connect(PoolOptions options) const { return std::make_unique<Pool>(*this, options); }

}  // namespace sqlet
