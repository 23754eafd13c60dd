// multipart/form-data bodies, read as Go's mime/multipart Reader and ReadForm do (the
// hardened readers of Go 1.21 and later: part, header and memory limits), over the body
// already held in memory. Parts are located in place and each value is copied once: into
// its string, or straight from the body into its temporary file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "http/form.h"

namespace http {

namespace {

void RemoveTempFiles(std::vector<FilePart>& files) noexcept {
  for (const FilePart& f : files) {
    if (!f.temp_path.empty()) ::unlink(f.temp_path.c_str());  // nothing to do on failure
  }
}

}  // namespace

MultipartForm::MultipartForm(MultipartForm&& other) noexcept
    : values(std::move(other.values)), files(std::move(other.files)) {
  other.values.clear();
  other.files.clear();
}

MultipartForm& MultipartForm::operator=(MultipartForm&& other) noexcept {
  if (this != &other) {
    RemoveTempFiles(files);
    values = std::move(other.values);
    files = std::move(other.files);
    other.values.clear();
    other.files.clear();
  }
  return *this;
}

MultipartForm::~MultipartForm() { RemoveTempFiles(files); }

namespace {

constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kValueReserve = int64_t{10} << 20;  // bytes non-file parts get beyond max_memory
constexpr int kMaxParts = 1000;
constexpr int64_t kMaxHeaders = 10000;    // header lines of one part, and of all file parts
constexpr size_t kLineBuffer = 4096;      // Go's read buffer: a boundary line must fit into it
constexpr int64_t kHeaderOverhead = 400;  // bytes counted per part header
constexpr int64_t kEntryOverhead = 200;   // bytes counted per header name and per form entry
constexpr int64_t kFileHeaderSize = 100;  // bytes counted per file part

constexpr char kTooLarge[] = "multipart: message too large";
constexpr char kUnexpectedEof[] = "unexpected EOF";
constexpr char kNotMultipart[] = "request Content-Type isn't multipart/form-data";
constexpr char kMissingBoundary[] = "no multipart boundary param in Content-Type";

int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMaxInt64 : std::numeric_limits<int64_t>::min();
  return r;
}

bool IsTokenByte(unsigned char c) {
  if (c >= 0x80) return false;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool ValidHeaderValueByte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

// Go's textproto canonical key ("content-type" -> "Content-Type"). Keys with a blank are
// accepted but left as sent; any other byte that is not a token byte makes the line bad.
bool CanonicalKey(std::string_view k, std::string* key) {
  bool has_blank = false;
  for (const char ch : k) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsTokenByte(c)) continue;
    if (c == ' ') {
      has_blank = true;
      continue;
    }
    return false;
  }
  key->assign(k);
  if (has_blank) return true;
  bool upper = true;
  for (char& c : *key) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view SkipBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// Go's filepath.Base on Unix for a non-empty name.
std::string BaseName(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (const size_t slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  return name.empty() ? "/" : std::string(name);
}

// Bytes a part header is counted for: a fixed overhead, each distinct name with an entry
// overhead, and every value.
int64_t HeaderSize(const Headers& h) {
  int64_t size = kHeaderOverhead;
  std::set<std::string_view> names;
  for (const auto& [name, value] : h.All()) {
    if (names.insert(name).second) size += static_cast<int64_t>(name.size()) + kEntryOverhead;
    size += static_cast<int64_t>(value.size());
  }
  return size;
}

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// Writes data to a new temporary file ("multipart-*" in $TMPDIR or /tmp, mode 0600) and
// returns its path. Throws FormError; no file is left behind on failure.
std::string WriteTempFile(std::string_view data) {
  const char* env = std::getenv("TMPDIR");
  const std::string dir = env && *env ? env : "/tmp";
  std::string path = dir + "/multipart-XXXXXX";
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) throw FormError("createtemp " + dir + "/multipart-*: " + ErrnoText(errno));
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(path.c_str());
      throw FormError("write " + path + ": " + ErrnoText(err));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    throw FormError("close " + path + ": " + ErrnoText(err));
  }
  return path;
}

// Iterates over the parts of a multipart body held in memory. Not thread-safe; one per body.
class PartReader {
 public:
  PartReader(std::string_view body, const std::string& boundary)
      : body_(body),
        nl_("\r\n"),
        dash_boundary_("--" + boundary),
        dash_boundary_dash_("--" + boundary + "--"),
        nl_dash_boundary_("\r\n--" + boundary) {}

  // Moves to the next part and reads its header into *header. False when the form has
  // ended (the final boundary, or the body ending inside a part header, as in Go). The
  // limits bound the header's bytes (Go's accounting) and lines. Throws FormError.
  bool NextPart(int64_t max_header_bytes, int64_t max_headers, Headers* header);

  // The content of the current part. truncated: the body ended before a boundary.
  struct Content {
    std::string_view data;
    bool truncated;
  };
  Content PartContent();

 private:
  enum class LineStatus { kOk, kEof, kTooLarge };
  LineStatus ReadLine(int64_t limit, std::string_view* line);
  size_t SkipSpace();
  // The header line with its continuation lines; false at the end of the body.
  bool ReadContinuedLine(int64_t limit, std::string* line);
  bool ReadHeader(int64_t max_memory, int64_t max_headers, Headers* header);
  int MatchAfterPrefix(std::string_view buf, size_t prefix_len) const;
  bool IsFinalBoundary(std::string_view line) const;
  bool IsBoundaryDelimiterLine(std::string_view line);

  std::string_view body_;
  size_t pos_ = 0;  // read position in body_
  int parts_read_ = 0;
  std::string nl_;  // "\r\n", or "\n" when the first boundary line ends so
  std::string dash_boundary_, dash_boundary_dash_, nl_dash_boundary_;
  bool in_part_ = false;  // a part's header was read and its content not yet skipped
  bool content_known_ = false;
  Content content_{};
};

PartReader::LineStatus PartReader::ReadLine(int64_t limit, std::string_view* line) {
  if (pos_ >= body_.size()) return LineStatus::kEof;
  std::string_view l;
  if (const size_t nl = body_.find('\n', pos_); nl != std::string_view::npos) {
    l = body_.substr(pos_, nl - pos_);
    pos_ = nl + 1;
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  } else {
    l = body_.substr(pos_);
    pos_ = body_.size();
  }
  if (limit >= 0 && static_cast<int64_t>(l.size()) > limit) return LineStatus::kTooLarge;
  *line = l;
  return LineStatus::kOk;
}

size_t PartReader::SkipSpace() {
  size_t n = 0;
  while (pos_ < body_.size() && (body_[pos_] == ' ' || body_[pos_] == '\t')) ++pos_, ++n;
  return n;
}

bool PartReader::ReadContinuedLine(int64_t limit, std::string* out) {
  std::string_view line;
  switch (ReadLine(limit, &line)) {
    case LineStatus::kEof: return false;
    case LineStatus::kTooLarge: throw FormError(kTooLarge);
    case LineStatus::kOk: break;
  }
  out->clear();
  if (line.empty()) return true;
  if (line.find(':') == std::string_view::npos) {
    throw FormError("malformed MIME header: missing colon: " + Quote(line));
  }
  out->assign(TrimBlanks(line));
  if (limit < 0) limit = kMaxInt64;
  limit -= static_cast<int64_t>(out->size());
  while (SkipSpace() > 0) {
    out->push_back(' ');
    if (static_cast<int64_t>(out->size()) >= limit) throw FormError(kTooLarge);
    switch (ReadLine(limit - static_cast<int64_t>(out->size()), &line)) {
      case LineStatus::kEof: return false;
      case LineStatus::kTooLarge: throw FormError(kTooLarge);
      case LineStatus::kOk: break;
    }
    out->append(TrimBlanks(line));
  }
  return true;
}

bool PartReader::ReadHeader(int64_t max_memory, int64_t max_headers, Headers* header) {
  *header = Headers();
  max_memory -= kHeaderOverhead;
  if (pos_ < body_.size() && (body_[pos_] == ' ' || body_[pos_] == '\t')) {
    std::string_view line;
    if (ReadLine(80, &line) == LineStatus::kTooLarge) throw FormError(kTooLarge);
    throw FormError("malformed MIME header initial line: " + Quote(line));
  }
  std::string kv, key;
  for (;;) {
    if (!ReadContinuedLine(max_memory, &kv)) return false;
    if (kv.empty()) return true;
    const size_t colon = kv.find(':');
    const std::string_view k = std::string_view(kv).substr(0, colon);
    const std::string_view v = std::string_view(kv).substr(colon + 1);
    bool ok = CanonicalKey(k, &key);
    for (const char c : v) ok = ok && ValidHeaderValueByte(static_cast<unsigned char>(c));
    if (!ok) throw FormError("malformed MIME header line: " + Quote(kv));
    if (key.empty()) continue;
    if (--max_headers < 0) throw FormError(kTooLarge);
    const std::string_view value = SkipBlanks(v);
    if (!header->Has(key)) max_memory -= static_cast<int64_t>(key.size()) + kEntryOverhead;
    max_memory -= static_cast<int64_t>(value.size());
    if (max_memory < 0) throw FormError(kTooLarge);
    header->Add(key, std::string(value));
  }
}

// +1: the boundary prefix at the start of buf is a real boundary (followed by "--", a
// blank, a line end or the end of the body); -1: it is only data.
int PartReader::MatchAfterPrefix(std::string_view buf, size_t prefix_len) const {
  if (buf.size() == prefix_len) return +1;
  const char c = buf[prefix_len];
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return +1;
  if (c == '-' && buf.size() > prefix_len + 1 && buf[prefix_len + 1] == '-') return +1;
  return -1;
}

bool PartReader::IsFinalBoundary(std::string_view line) const {
  if (line.substr(0, dash_boundary_dash_.size()) != dash_boundary_dash_) return false;
  const std::string_view rest = SkipBlanks(line.substr(dash_boundary_dash_.size()));
  return rest.empty() || rest == nl_;
}

bool PartReader::IsBoundaryDelimiterLine(std::string_view line) {
  if (line.substr(0, dash_boundary_.size()) != dash_boundary_) return false;
  const std::string_view rest = SkipBlanks(line.substr(dash_boundary_.size()));
  // Bodies whose first boundary line ends in a bare "\n" are read in that mode throughout.
  if (parts_read_ == 0 && rest == "\n") {
    nl_ = "\n";
    nl_dash_boundary_.erase(0, 1);
  }
  return rest == nl_;
}

PartReader::Content PartReader::PartContent() {
  if (content_known_) return content_;
  content_known_ = true;
  const std::string_view buf = body_.substr(pos_);
  size_t from = 0;
  if (buf.substr(0, dash_boundary_.size()) == dash_boundary_) {
    // A boundary right at the start: an empty part written without its line end.
    if (MatchAfterPrefix(buf, dash_boundary_.size()) > 0) return content_ = {buf.substr(0, 0), false};
    from = dash_boundary_.size();
  } else if (std::string_view(dash_boundary_).substr(0, buf.size()) == buf) {
    return content_ = {buf.substr(0, 0), true};
  }
  for (size_t i = buf.find(nl_dash_boundary_, from); i != std::string_view::npos;
       i = buf.find(nl_dash_boundary_, i + 1)) {
    if (MatchAfterPrefix(buf.substr(i), nl_dash_boundary_.size()) > 0) {
      return content_ = {buf.substr(0, i), false};
    }
  }
  // No boundary: the body is cut short. A tail that could still have begun a boundary is
  // not content (Go's reader holds it back), which keeps the size limits identical.
  size_t end = buf.size();
  if (const size_t last = buf.rfind(nl_dash_boundary_[0]);
      last != std::string_view::npos && last >= from &&
      std::string_view(nl_dash_boundary_).substr(0, buf.size() - last) == buf.substr(last)) {
    end = last;
  }
  return content_ = {buf.substr(0, end), true};
}

bool PartReader::NextPart(int64_t max_header_bytes, int64_t max_headers, Headers* header) {
  if (in_part_) {
    pos_ += PartContent().data.size();
    in_part_ = false;
  }
  if (dash_boundary_ == "--") throw FormError("multipart: boundary is empty");
  bool expect_new_part = false;
  for (;;) {
    const size_t avail = body_.size() - pos_;
    const size_t nl = body_.substr(pos_, kLineBuffer).find('\n');
    std::string_view line;
    const char* err = nullptr;
    if (nl != std::string_view::npos) {
      line = body_.substr(pos_, nl + 1);
    } else if (avail >= kLineBuffer) {
      line = body_.substr(pos_, kLineBuffer);
      err = "bufio: buffer full";
    } else {
      line = body_.substr(pos_);
      err = "EOF";
    }
    pos_ += line.size();
    if (err && std::strcmp(err, "EOF") == 0 && IsFinalBoundary(line)) return false;
    if (err) throw FormError(std::string("multipart: NextPart: ") + err);
    if (IsBoundaryDelimiterLine(line)) {
      ++parts_read_;
      if (!ReadHeader(max_header_bytes, max_headers, header)) return false;
      in_part_ = true;
      content_known_ = false;
      return true;
    }
    if (IsFinalBoundary(line)) return false;
    if (expect_new_part) throw FormError("multipart: expecting a new Part; got line " + Quote(line));
    if (parts_read_ == 0) continue;  // preamble
    if (line == nl_) {
      expect_new_part = true;
      continue;
    }
    throw FormError("multipart: unexpected line in Next(): " + Quote(line));
  }
}

// Go's Reader.ReadForm(max_memory) over the parts.
MultipartForm ReadForm(PartReader& reader, int64_t max_memory) {
  MultipartForm form;  // removes its temporary files if anything below throws
  int parts_left = kMaxParts;
  int64_t max_headers = kMaxHeaders;
  int64_t max_file_memory = max_memory == kMaxInt64 ? kMaxInt64 - 1 : max_memory;
  int64_t max_memory_bytes = SatAdd(max_memory, kValueReserve);
  if (max_memory_bytes <= 0) max_memory_bytes = max_memory < 0 ? 0 : kMaxInt64;

  Headers header;
  while (reader.NextPart(max_memory_bytes, max_headers, &header)) {
    if (parts_left-- <= 0) throw FormError(kTooLarge);
    const MediaType disposition = ParseMediaType(header.Get("Content-Disposition"));
    if (!disposition.ok || disposition.type != "form-data") continue;
    const auto name_it = disposition.params.find("name");
    if (name_it == disposition.params.end() || name_it->second.empty()) continue;
    const std::string& name = name_it->second;
    std::string filename;
    if (auto f = disposition.params.find("filename"); f != disposition.params.end() && !f->second.empty()) {
      filename = BaseName(f->second);
    }

    max_memory_bytes -= static_cast<int64_t>(name.size()) + kEntryOverhead;
    if (max_memory_bytes < 0) throw FormError(kTooLarge);
    const PartReader::Content content = reader.PartContent();
    const auto size = static_cast<int64_t>(content.data.size());

    if (filename.empty()) {
      // A value: at most the remaining budget plus one byte is read before judging it.
      if (size > max_memory_bytes) throw FormError(kTooLarge);
      if (content.truncated) throw FormError(kUnexpectedEof);
      max_memory_bytes -= size;
      form.values[name].emplace_back(content.data);
      continue;
    }

    max_memory_bytes -= HeaderSize(header) + kEntryOverhead + kFileHeaderSize;
    if (max_memory_bytes < 0) throw FormError(kTooLarge);
    max_headers -= static_cast<int64_t>(header.All().size());
    FilePart file;
    file.field = name;
    file.filename = std::move(filename);
    file.header = header;
    file.size = size;
    if (size > max_file_memory) {
      file.temp_path = WriteTempFile(content.data);
      form.files.push_back(std::move(file));
      if (content.truncated) throw FormError(kUnexpectedEof);
    } else {
      if (content.truncated) throw FormError(kUnexpectedEof);
      file.data.assign(content.data);
      max_file_memory -= size;
      max_memory_bytes -= size;
      form.files.push_back(std::move(file));
    }
  }
  return form;
}

}  // namespace

MultipartForm ParseMultipartForm(const Request& r, int64_t max_memory) {
  Values values;
  std::string parse_form_error;
  try {
    values = ParseForm(r);
  } catch (const FormError& e) {
    parse_form_error = e.what();
    values = e.Partial();
  }
  const std::string content_type = r.header.Get("Content-Type");
  if (content_type.empty()) throw FormError(kNotMultipart, std::move(values));
  const MediaType mt = ParseMediaType(content_type);
  if (!mt.ok || mt.type != "multipart/form-data") throw FormError(kNotMultipart, std::move(values));
  const auto boundary = mt.params.find("boundary");
  if (boundary == mt.params.end()) throw FormError(kMissingBoundary, std::move(values));

  PartReader reader(r.body, boundary->second);
  MultipartForm form;
  try {
    form = ReadForm(reader, max_memory);
  } catch (const FormError& e) {
    throw FormError(e.what(), std::move(values));
  }
  // Go appends the body's values to the query's.
  for (auto& [name, list] : form.values) {
    auto& dst = values[name];
    dst.insert(dst.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
  }
  form.values = std::move(values);
  if (!parse_form_error.empty()) throw FormError(parse_form_error, form.values);
  return form;
}

}  // namespace http
