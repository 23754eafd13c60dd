/*
 * Loads the species list from CSV text, which comes either from a file or from the compiled-in
 * text, and prepares it for lookup. ParseSpeciesCsv splits each line with SplitCsvLine, skips
 * blank lines and one leading header, and requires six fields and a scientific name that no
 * earlier entry uses, ignoring case. The SpeciesList constructor then builds keys_ and initials_,
 * which line up with all_ index by index. Find and Search scan the whole list in order on each
 * call.
 */
#include "biodiv/taxon_list.h"

#include <fstream>
#include <set>
#include <sstream>

#include "kelog/kelog.h"

namespace biodiv {

namespace {

// Lowers ASCII letters only; other bytes, such as the UTF-8 of Chinese names, pass through
// unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Strips the carriage return along with blanks, because lines are split on '\n' alone and a CRLF
// file leaves '\r' at each line end.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return std::string(s.substr(b, e - b));
}

// Removes plain spaces only, so "ye zhu" becomes "yezhu".
std::string WithoutBlanks(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != ' ') out += c;
  return out;
}

// Splits one CSV line into fields; false on an unterminated quote.
bool SplitCsvLine(std::string_view line, std::vector<std::string>& fields) {
  fields.clear();
  std::string cur;
  bool quoted = false, was_quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < line.size() && line[i + 1] == '"') {
          cur += '"';
          ++i;
        } else {
          quoted = false;
        }
      } else {
        cur += c;
      }
    } else if (c == '"' && Trim(cur).empty()) {
      quoted = was_quoted = true;
      cur.clear();
    } else if (c == ',') {
      // A quoted field keeps its inner blanks untrimmed, and any text after its closing quote is
      // appended as it stands.
      fields.push_back(was_quoted ? cur : Trim(cur));
      cur.clear();
      was_quoted = false;
    } else {
      cur += c;
    }
  }
  if (quoted) return false;
  fields.push_back(was_quoted ? cur : Trim(cur));
  return true;
}

}  // namespace

SpeciesList::SpeciesList(std::vector<Species> all) : all_(std::move(all)) {
  for (const Species& s : all_) {
    // The "\n" separators keep a query without a newline from matching across the end of one name
    // and the start of the next.
    keys_.push_back(Lower(s.scientific) + "\n" + Lower(s.english) + "\n" + Lower(WithoutBlanks(s.pinyin)));
    std::string ini;
    bool start = true;
    // Takes the first letter after each run of blanks, so "ye zhu" gives "yz" and extra blanks add
    // nothing.
    for (char c : Lower(s.pinyin)) {
      if (c == ' ') {
        start = true;
      } else if (start) {
        ini += c;
        start = false;
      }
    }
    initials_.push_back(ini);
  }
}

const Species* SpeciesList::Find(std::string_view scientific) const {
  const std::string want = Lower(Trim(scientific));
  for (const Species& s : all_)
    if (Lower(s.scientific) == want) return &s;
  return nullptr;
}

std::vector<const Species*> SpeciesList::Search(std::string_view q) const {
  const std::string raw = Trim(q);
  const std::string low = Lower(raw);
  const std::string compact = WithoutBlanks(low);
  std::vector<const Species*> out;
  for (size_t i = 0; i < all_.size(); ++i) {
    const Species& s = all_[i];
    // Chinese names are compared with the untouched trimmed query; the lowered form matches the
    // keys as typed, and the compact form matches pinyin typed without blanks or a prefix of the
    // initials.
    bool hit = raw.empty() || s.chinese.find(raw) != std::string::npos ||
               keys_[i].find(low) != std::string::npos ||
               (!compact.empty() && keys_[i].find(compact) != std::string::npos) ||
               (!compact.empty() && initials_[i].rfind(compact, 0) == 0);
    if (hit) out.push_back(&s);
  }
  return out;
}

std::vector<Species> ParseSpeciesCsv(std::string_view text) {
  std::vector<Species> out;
  std::set<std::string> seen;
  std::vector<std::string> f;
  size_t line_no = 0;
  size_t pos = 0;
  // After the last line, pos is set past the end so the loop stops; a final line without '\n' is
  // still read, and empty text yields one blank line that is skipped.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    ++line_no;
    if (line_no == 1 && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);  // a byte-order mark
    if (Trim(line).empty()) continue;
    auto bad = [&](const std::string& what) {
      throw kelog::Error("species list: line " + std::to_string(line_no) + ": " + what);
    };
    if (!SplitCsvLine(line, f)) bad("unterminated quote");
    // A header is recognised only before any entry or earlier header; seen then holds "", which no
    // entry can collide with because empty names are rejected.
    if (out.empty() && seen.empty() && !f.empty() && Lower(f[0]) == "scientific_name") {
      seen.insert("");  // the header is read; a later such line is an entry
      continue;
    }
    if (f.size() != 6) bad("6 fields expected, found " + std::to_string(f.size()));
    if (f[0].empty()) bad("empty scientific name");
    // Duplicates are compared in lower case, so "Sus scrofa" and "sus scrofa" clash.
    if (!seen.insert(Lower(f[0])).second) bad("repeated scientific name " + f[0]);
    out.push_back(Species{f[0], f[1], f[2], f[3], f[4], f[5]});
  }
  return out;
}

SpeciesList LoadSpecies(const std::string& path) {
  if (path.empty()) return SpeciesList(ParseSpeciesCsv(DefaultSpeciesCsv()));
  std::ifstream in(path, std::ios::binary);
  if (!in) throw kelog::Error("species list: cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  // Checks the stream again after the copy, so a read that fails partway raises instead of parsing
  // a truncated list.
  if (in.bad()) throw kelog::Error("species list: cannot read " + path);
  return SpeciesList(ParseSpeciesCsv(ss.str()));
}

}  // namespace biodiv
