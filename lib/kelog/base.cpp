/*
 * Turns logging calls into records. Log, Dbg and the loggers from MakeLogger bind pairs into
 * attributes, LogAttrs substitutes the template and stamps the time, and Deliver passes the record
 * to the sink stored by Setup or writes it to fd 2. The sink pointer and the debug switch are the
 * shared state, and each path catches exceptions and reports them through onErr.
 */
#include "kelog/base.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "kelog/bind.h"
#include "kelog/error.h"
#include "sys/clock.h"

namespace kelog {

namespace {
// The installed sink. Written at start-up (and by tests); atomic so that a late Setup is not
// a data race with logging threads.
std::atomic<std::shared_ptr<Handler>> g_handler;
std::atomic<bool> g_debug{false};

// Writes all of data to fd 2, retrying short writes; errors are ignored (there is nowhere
// left to report them).
void WriteStderr(std::string_view data) {
  while (!data.empty()) {
    // Loops until every byte is out: a short write leaves the rest in data, EINTR retries, and any
    // other error gives up silently.
    ssize_t n = ::write(STDERR_FILENO, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

LogFunc MakeLogger(KV base, bool debug) {
  auto attrs = std::make_shared<Attrs>();
  // A failure while binding base is only reported, and the logger is still returned with whatever
  // pairs were bound before the throw.
  try {
    BindPairs(base, attrs.get());
  } catch (const std::exception& e) {
    detail::onErr(e.what());
  }
  std::shared_ptr<const Attrs> fixed = std::move(attrs);
  // Each call copies the base attributes, so call-time pairs replace base ones in that record
  // only.
  return [fixed, debug](std::string_view tmpl, KV kv) {
    // Debug loggers read the switch at every call, so turning it on later also enables loggers
    // already made.
    if (debug && !g_debug.load(std::memory_order_relaxed)) return;
    try {
      Attrs a = *fixed;
      BindPairs(kv, &a);
      detail::LogAttrs(tmpl, std::move(a));
    } catch (const std::exception& e) {
      detail::onErr(e.what());
    } catch (...) {
      detail::onErr("unknown exception while logging");
    }
  };
}
}  // namespace

void Setup(std::shared_ptr<Handler> handler, std::exception_ptr error) {
  if (error) return;
  g_handler.store(std::move(handler));
}

std::shared_ptr<Handler> InstalledHandler() { return g_handler.load(); }

void Debug(bool on) { g_debug.store(on); }
bool DebugEnabled() { return g_debug.load(); }

namespace {
void LogRange(std::string_view tmpl, const Value* begin, const Value* end) noexcept {
  try {
    Attrs a;
    BindPairs(begin, end, &a);
    detail::LogAttrs(tmpl, std::move(a));
  } catch (const std::exception& e) {
    detail::onErr(e.what());
  } catch (...) {
    detail::onErr("unknown exception while logging");
  }
}
}  // namespace

void Log(std::string_view tmpl, KV kv) { LogRange(tmpl, kv.data(), kv.data() + kv.size()); }
void Log(std::string_view tmpl, std::initializer_list<Value> kv) { LogRange(tmpl, kv.begin(), kv.end()); }

void Dbg(std::string_view tmpl, KV kv) {
  // The switch is tested before LogRange, so a skipped record never binds or renders its values.
  if (g_debug.load(std::memory_order_relaxed)) LogRange(tmpl, kv.data(), kv.data() + kv.size());
}
void Dbg(std::string_view tmpl, std::initializer_list<Value> kv) {
  if (g_debug.load(std::memory_order_relaxed)) LogRange(tmpl, kv.begin(), kv.end());
}

LogFunc NewLogger(KV base) { return MakeLogger(std::move(base), false); }
LogFunc NewDebugger(KV base) { return MakeLogger(std::move(base), true); }

namespace detail {

void Deliver(LogItem& item) noexcept {
  try {
    // The sink is loaded once per record into its own shared_ptr, so a concurrent Setup cannot
    // destroy it while Emit runs.
    std::shared_ptr<Handler> h = g_handler.load();
    if (h) {
      h->Emit(item);
      return;
    }
    // Without a sink the whole record is rendered first and handed to WriteStderr in one call.
    StringWriter w;
    item.Flush(w);
    WriteStderr(w.str());
  } catch (const std::exception& e) {
    onErr(e.what());
  } catch (...) {
    onErr("unknown exception in the log sink");
  }
}

void LogAttrs(std::string_view tmpl, Attrs attrs) noexcept {
  try {
    std::string mesg = Substitute(tmpl, &attrs);
    LogItem item(sys::RealClock().Now(), std::move(mesg), std::move(attrs));
    Deliver(item);
  } catch (const std::exception& e) {
    onErr(e.what());
  } catch (...) {
    onErr("unknown exception while logging");
  }
}

void onErr(std::string_view text) noexcept {
  try {
    std::string out = "ERROR: kelog: ";
    out += text;
    out += '\n';
    for (const std::string& f : CurrentFrames()) {
      out += "   ";
      out += f;
      out += '\n';
    }
    WriteStderr(out);
  } catch (...) {
    WriteStderr("ERROR: kelog: ");
    WriteStderr(text);
    WriteStderr("\n");
  }
}

}  // namespace detail
}  // namespace kelog
