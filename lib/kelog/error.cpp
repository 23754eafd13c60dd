#include "kelog/error.h"

#include <boost/stacktrace.hpp>
#include <mutex>

namespace kelog {

struct Error::Stack {
  boost::stacktrace::stacktrace trace;
};

namespace {
// The qualified name of a frame's function, without the return type that demangled template
// functions carry: "int ns::f<int>(int)" -> "ns::f<int>(int)".
std::string_view QualifiedName(std::string_view name) {
  constexpr std::string_view kAnon = "(anonymous namespace)";
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '<') {
      ++depth;
    } else if (c == '>') {
      --depth;
    } else if (c == '(' && depth == 0) {
      if (name.substr(i, kAnon.size()) == kAnon) {
        i += kAnon.size() - 1;
        continue;
      }
      break;
    } else if (c == ' ' && depth == 0) {
      start = i + 1;
    }
  }
  return name.substr(start);
}

// Frames of the logging library itself and of the C/C++ runtime, the thread start-up and the
// sanitizers are left out of call stacks.
bool Skipped(const std::string& name) {
  if (name.empty()) return true;
  static constexpr std::string_view kPrefixes[] = {
      "kelog::",     "std::",    "__gnu_cxx::", "__cxxabiv1::", "boost::stacktrace", "__libc_",     "__cxa",
      "_Unwind",     "_start",   "start_thread", "clone",       "__clone",           "__asan",      "__ubsan",
      "__sanitizer", "__interceptor", "__tsan"};
  std::string_view q = QualifiedName(name);
  for (std::string_view p : kPrefixes)
    if (q.substr(0, p.size()) == p) return true;
  return false;
}

// Symbolizing reads the binary's debug information into libbacktrace tables of some tens of
// MB that are never freed. The build keeps one such state for the process
// (BOOST_STACKTRACE_BACKTRACE_FORCE_STATIC) instead of one per thread, which would grow the
// process by that much for every thread that ever logs a failure; the state is not
// thread-safe, so every lookup runs under this mutex.
std::mutex g_symbolize_mu;

std::vector<std::string> Format(const boost::stacktrace::stacktrace& st, size_t skip) {
  std::lock_guard<std::mutex> lock(g_symbolize_mu);
  std::vector<std::string> out;
  for (size_t i = skip; i < st.size(); ++i) {
    const auto& f = st[i];
    std::string name = f.name();
    if (Skipped(name)) continue;
    // Drop the compiler's clone marks (" [clone .isra.0]"): they name no source function.
    if (size_t c = name.find(" [clone "); c != std::string::npos) name.erase(c);
    std::string file = f.source_file();
    out.push_back("(" + (file.empty() ? std::string("?") : file) + ":" + std::to_string(f.source_line()) + ") " +
                  name);
  }
  return out;
}
}  // namespace

Error::Error(const std::string& message)
    : std::runtime_error(message), stack_(std::make_shared<Stack>(Stack{boost::stacktrace::stacktrace()})) {}

Error::Error(const std::string& message, Expected) : std::runtime_error(message) {}

std::vector<std::string> Error::Frames() const { return stack_ ? Format(stack_->trace, 0) : std::vector<std::string>{}; }

std::vector<std::string> CurrentFrames(int skip) {
  return Format(boost::stacktrace::stacktrace(), static_cast<size_t>(skip < 0 ? 0 : skip));
}

}  // namespace kelog
