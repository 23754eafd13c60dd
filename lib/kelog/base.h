// The logging calls and the process-wide state behind them: the installed sink and the
// debug switch.
//
//   kelog::Log("file[{{f}}] failed, {{error}}", {"f", name, "error", e, "basename", "on_demand"});
//
// The template's "{{name}}" placeholders are filled from the pairs (see Substitute); pairs no
// placeholder used are written as attributes; "basename" picks the log file.
// Logging never throws to its caller: a failure inside the library is reported on standard
// error (onErr) and the record is dropped.
#pragma once

#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "kelog/item.h"
#include "kelog/value.h"

namespace kelog {

// A record sink. Emit may change the record (it is the sink's to consume) and is called from
// any thread, possibly concurrently; implementations serialise as they need. Emit should not
// throw; if it does, the failure is reported by onErr and the record is lost.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void Emit(LogItem& item) = 0;
};

// Installs handler as the process-wide sink, unless error is set (then nothing changes and
// the error is dropped). A null handler uninstalls: records go to standard error again.
// Meant to be called at start-up before other threads log; safe (atomic) at any time.
void Setup(std::shared_ptr<Handler> handler, std::exception_ptr error = nullptr);
// The installed sink, or null.
std::shared_ptr<Handler> InstalledHandler();

// The debug switch (off at start): Dbg and debug loggers write only while it is on.
void Debug(bool on);
bool DebugEnabled();

// A logger function: (template, name/value list).
using LogFunc = std::function<void(std::string_view, KV)>;

// Logs one record now.
void Log(std::string_view tmpl, KV kv = {});
// Logs one record while the debug switch is on.
void Dbg(std::string_view tmpl, KV kv = {});
// The same for a braced list at the call site, read in place (the values are not copied
// into a KV first). Log("x", {"k", v}) picks these.
void Log(std::string_view tmpl, std::initializer_list<Value> kv);
void Dbg(std::string_view tmpl, std::initializer_list<Value> kv);
// A logger whose records start from base (parsed once, rendered now); call-time pairs
// override base pairs for that record only.
LogFunc NewLogger(KV base = {});
// The same, writing only while the debug switch is on (read at every call).
LogFunc NewDebugger(KV base = {});

namespace detail {
// Hands a finished record to the installed sink, or writes it to standard error. Never throws.
void Deliver(LogItem& item) noexcept;
// Builds a record from already rendered attributes (substitution included), stamps it with
// the current time and delivers it. Never throws.
void LogAttrs(std::string_view tmpl, Attrs attrs) noexcept;
// Internal error report, for failures of the sink itself: "ERROR: kelog: <text>" and one
// line "   <frame>" per stack frame of the reporting point, on standard error. Never throws.
void onErr(std::string_view text) noexcept;
}  // namespace detail

}  // namespace kelog
