/*
 * Converts name/value lists into the attribute map and fills a template's {{name}} placeholders
 * from it, removing each used attribute so that only unused pairs remain for the record.
 */
#include "kelog/bind.h"

#include "sys/crypto.h"

namespace kelog {

namespace {
bool IsWord(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

void ReplaceAll(std::string* s, std::string_view from, std::string_view to) {
  // An empty pattern would match at every position and never advance.
  if (from.empty()) return;
  size_t pos = s->find(from);
  // No match returns without copying the string.
  if (pos == std::string::npos) return;
  std::string out;
  out.reserve(s->size());
  size_t last = 0;
  while (pos != std::string::npos) {
    out.append(*s, last, pos - last);
    out.append(to);
    last = pos + from.size();
    pos = s->find(from, last);
  }
  out.append(*s, last, std::string::npos);
  *s = std::move(out);
}
}  // namespace

void BindPairs(const KV& kv, Attrs* attrs) { BindPairs(kv.data(), kv.data() + kv.size(), attrs); }

void BindPairs(const Value* begin, const Value* end, Attrs* attrs) {
  size_t n = static_cast<size_t>(end - begin);
  // i + 1 < n stops before an unpaired last element: for n = 3 only i = 0 is read, and index 2 is
  // left to the check after the loop.
  for (size_t i = 0; i + 1 < n; i += 2) {
    const Value& name = begin[i];
    if (name.kind() != Value::Kind::kText) {
      attrs->insert_or_assign(std::string(kBadKey), Raw{name});
      // Returning here drops every later pair and skips the trailing check.
      return;
    }
    auto it = attrs->find(name.text());
    if (it != attrs->end()) {
      it->second = Render(begin[i + 1]);
    } else {
      attrs->emplace(name.text(), Render(begin[i + 1]));
    }
  }
  // A trailing name: ignored when it is text; a trailing non-text name still ends the
  // reading as a bad key.
  if (n % 2 == 1 && begin[n - 1].kind() != Value::Kind::kText)
    attrs->insert_or_assign(std::string(kBadKey), Raw{begin[n - 1]});
}

std::string Substitute(std::string_view tmpl, Attrs* attrs) {
  std::string msg(tmpl);
  // With no attributes nothing could be replaced, so the template is returned as is.
  if (attrs->empty()) return msg;
  size_t i = 0;
  while (true) {
    size_t p = tmpl.find("{{", i);
    if (p == std::string_view::npos) break;
    size_t j = p + 2;
    while (j < tmpl.size() && IsWord(tmpl[j])) ++j;
    // An empty name, or one not followed by "}}", is not a placeholder: for "{{a-}}" j stops at
    // '-', and the scan resumes one past the first brace.
    if (j == p + 2 || tmpl.substr(j, 2) != "}}") {
      i = p + 1;
      continue;
    }
    std::string_view placeholder = tmpl.substr(p, j + 2 - p);
    std::string_view name = tmpl.substr(p + 2, j - p - 2);
    auto it = attrs->find(name);
    if (it != attrs->end()) {
      if (const auto* s = std::get_if<std::string>(&it->second)) {
        // Placeholders are found in the template but replaced in msg. For "{{x}} {{x}}" with x =
        // "1", the first pass gives "1 1" and erases x, so the second occurrence finds nothing.
        ReplaceAll(&msg, placeholder, *s);
      } else if (const auto* l = std::get_if<Lines>(&it->second)) {
        std::string joined;
        for (size_t k = 0; k < l->lines.size(); ++k) {
          if (k) joined += '\n';
          joined += l->lines[k];
        }
        ReplaceAll(&msg, placeholder, joined);
      } else if (const auto* b = std::get_if<Bytes>(&it->second)) {
        ReplaceAll(&msg, placeholder, sys::HexLower(b->data));
      }
      attrs->erase(it);
    }
    i = j + 2;
  }
  return msg;
}

}  // namespace kelog
