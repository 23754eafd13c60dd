#include "kelog/error.h"

#include <boost/stacktrace.hpp>

namespace kelog {

struct Error::Stack {
  boost::stacktrace::stacktrace trace;
};

namespace {
bool Skipped(const std::string& name) {
  static const char* const kPrefixes[] = {"kelog::", "boost::stacktrace", "std::", "__libc_", "__cxa", "_start",
                                          "__gnu_cxx::", "_Unwind"};
  for (const char* p : kPrefixes)
    if (name.rfind(p, 0) == 0) return true;
  return name.empty();
}

std::vector<std::string> Format(const boost::stacktrace::stacktrace& st, size_t skip) {
  std::vector<std::string> out;
  for (size_t i = skip; i < st.size(); ++i) {
    const auto& f = st[i];
    std::string name = f.name();
    if (Skipped(name)) continue;
    std::string file = f.source_file();
    out.push_back("(" + (file.empty() ? std::string("?") : file) + ":" + std::to_string(f.source_line()) + ") " +
                  name);
  }
  return out;
}
}  // namespace

Error::Error(const std::string& message)
    : std::runtime_error(message), stack_(std::make_shared<Stack>(Stack{boost::stacktrace::stacktrace()})) {}

std::vector<std::string> Error::Frames() const { return stack_ ? Format(stack_->trace, 0) : std::vector<std::string>{}; }

std::vector<std::string> CurrentFrames(int skip) {
  return Format(boost::stacktrace::stacktrace(), static_cast<size_t>(skip < 0 ? 0 : skip));
}

}  // namespace kelog
