/*
 * Runs the raise-and-catch side of kelog. Assert turns a false condition, a set error code or a
 * set exception pointer into a thrown failure. Catch runs a unit of work and turns whatever it
 * throws into an exception_ptr through CurrentAsError. It then passes that pointer through the
 * CatchHandler, and anything left over is built into one LogItem and handed to detail::Deliver.
 * Failures while building or delivering that record go to detail::onErr, so after the handler has
 * run, Catch itself never throws.
 */
#include "kelog/raise.h"

#include <cxxabi.h>

#include "kelog/base.h"
#include "kelog/bind.h"
#include "kelog/sprintf.h"
#include "sys/clock.h"

namespace kelog {

namespace detail {
// The first context item is the format and the rest are its arguments. An empty context gives the
// fixed text "assertion failed". A non-text first item is reported by its type name instead of
// being formatted.
void AssertFailed(const KV& context) {
  if (context.empty()) throw Error("assertion failed");
  if (context[0].kind() != Value::Kind::kText)
    throw Error("kelog.Assert: format is " + context[0].TypeName() + ", not string");
  // The arguments are copied past the format so Sprintf sees them from index 0. For {"bad %d of
  // %s", 3, "x"} it gets format "bad %d of %s" and args {3, "x"}.
  KV args(context.begin() + 1, context.end());
  throw Error(Sprintf(context[0].text(), args));
}
}  // namespace detail

void Assert(const std::error_code& ec, const KV&) {
  if (ec) throw Error(ec.message());
}

void Assert(const std::exception_ptr& err, const KV&) {
  if (err) std::rethrow_exception(err);
}

// A function handler takes precedence and is called even when err is null, which happens when the
// unit ended normally. A target variable is written only for a real failure, so a clean run leaves
// an earlier stored error in place.
std::exception_ptr CatchHandler::Apply(std::exception_ptr err) const {
  if (func_) return func_(std::move(err));
  if (target_ != nullptr && err) *target_ = err;
  return err;
}

namespace {
// The failure in flight as an error: std::exceptions as they are, everything else wrapped in
// a kelog::Error carrying its text. Must be called inside a catch block.
std::exception_ptr CurrentAsError() {
  // Rethrowing the exception in flight lets the catch clauses sort it by type. Calling this
  // outside a catch block has no exception to rethrow.
  try {
    throw;
  } catch (const std::exception&) {
    // A std::exception is returned as the current exception itself, so a caller that rethrows it
    // still sees its original type.
    return std::current_exception();
  } catch (const char* s) {
    // A null const char* becomes an empty text rather than being dereferenced.
    return std::make_exception_ptr(Error(s ? s : ""));
  } catch (const std::string& s) {
    return std::make_exception_ptr(Error(s));
  } catch (std::string_view s) {
    return std::make_exception_ptr(Error(std::string(s)));
  } catch (bool v) {
    return std::make_exception_ptr(Error(Value(v).DefaultText()));
  } catch (int v) {
    return std::make_exception_ptr(Error(Value(v).DefaultText()));
  } catch (long v) {
    return std::make_exception_ptr(Error(Value(v).DefaultText()));
  } catch (long long v) {
    return std::make_exception_ptr(Error(Value(v).DefaultText()));
  } catch (unsigned v) {
    return std::make_exception_ptr(Error(Value(v).DefaultText()));
  } catch (unsigned long v) {
    return std::make_exception_ptr(Error(Value(v).DefaultText()));
  } catch (unsigned long long v) {
    return std::make_exception_ptr(Error(Value(v).DefaultText()));
  } catch (double v) {
    return std::make_exception_ptr(Error(Value(v).DefaultText()));
  } catch (...) {
    // Any other type is described by Value's text for the exception pointer. The tests show this
    // as "exception of type <name>".
    return std::make_exception_ptr(Error(Value(std::current_exception()).text()));
  }
}
}  // namespace

std::string ErrorText(const std::exception_ptr& err) {
  if (!err) return "";
  return Value(err).text();
}

// A kelog::Error supplies the frames recorded where it was raised. Any other error gets
// CurrentFrames, which is the stack at the time of this call, so inside Catch it is the frames of
// the Catch call.
std::vector<std::string> ErrorFrames(const std::exception_ptr& err) {
  if (!err) return {};
  try {
    std::rethrow_exception(err);
  } catch (const Error& e) {
    return e.Frames();
  } catch (...) {
    return CurrentFrames();
  }
}

void Catch(const CatchHandler& handler, const KV& pairs, const std::function<void()>& unit) {
  std::exception_ptr err;
  try {
    if (unit) unit();
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must finish unwinding
  } catch (...) {
    err = CurrentAsError();
  }
  // The handler runs on every outcome, including a clean run with a null err. This lets a function
  // handler create an error from nothing, or drop one by returning null.
  err = handler.Apply(std::move(err));
  if (!err) return;
  try {
    // Building and delivering the record sit in their own try block, so a throw from binding the
    // pairs or from the sink is reported through onErr and does not escape Catch.
    Attrs attrs;
    BindPairs(pairs, &attrs);
    std::vector<std::string> frames = ErrorFrames(err);
    // The callstack attribute is added only when frames exist, so an expected kelog::Error, which
    // has none, is logged without it. insert_or_assign replaces any "callstack" pair the caller
    // passed in.
    if (!frames.empty()) attrs.insert_or_assign(std::string(kCallstackKey), Lines{std::move(frames)});
    LogItem item(sys::RealClock().Now(), ErrorText(err), std::move(attrs));
    detail::Deliver(item);
  } catch (const std::exception& e) {
    detail::onErr(e.what());
  } catch (...) {
    detail::onErr("unknown exception while logging a failure");
  }
}

void Catch(const KV& pairs, const std::function<void()>& unit) { Catch(CatchHandler(), pairs, unit); }

}  // namespace kelog
