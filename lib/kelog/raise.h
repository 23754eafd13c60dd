// Raise and catch: Assert raises a failure (throws), Catch ends a unit of work by taking any
// failure raised inside it, passing it through a handler and logging what remains with the
// call stack of the raise.
//
//   kelog::Catch(nullptr, {"basename", "on_demand", "file", __FILE__}, [&] {
//     std::error_code ec = Step();
//     kelog::Assert(ec);
//     kelog::Assert(n > 0, {"bad count %d", n});
//   });
#pragma once

#include <concepts>
#include <exception>
#include <functional>
#include <system_error>
#include <type_traits>

#include "kelog/error.h"
#include "kelog/value.h"

namespace kelog {

namespace detail {
[[noreturn]] void AssertFailed(const KV& context);
}  // namespace detail

// No value: nothing happens.
inline void Assert(std::nullptr_t) {}

// Boolean: false raises kelog::Error "assertion failed", or, when a context is given, the
// text Sprintf(context[0], context[1...]). A context whose first item is not text raises
// kelog::Error "kelog.Assert: format is <type>, not string". Only a real bool is accepted
// (no pointers or integers), so the "expect <error> or <bool>, got <%T>" failure of a
// dynamically typed Assert cannot arise: other kinds do not compile.
template <class B>
  requires std::same_as<B, bool>
void Assert(B ok, const KV& context = {}) {
  if (!ok) detail::AssertFailed(context);
}

// An error code: raises kelog::Error with ec.message() when ec is set. Context is ignored.
void Assert(const std::error_code& ec, const KV& context = {});

// An error: rethrows it unchanged when set. Context is ignored.
void Assert(const std::exception_ptr& err, const KV& context = {});

// The handler of Catch: none; a function from error to error, called with the failure (or
// with a null exception_ptr when the unit ended normally) whose result replaces it (null
// suppresses it); or a pointer to an error variable that receives the failure when there is
// one. Any other kind does not compile, so "kelog.Catch: invalid handler <%T>" cannot arise.
class CatchHandler {
 public:
  using Func = std::function<std::exception_ptr(std::exception_ptr)>;

  CatchHandler() = default;
  CatchHandler(std::nullptr_t) {}
  CatchHandler(std::exception_ptr* target) : target_(target) {}
  template <class F>
    requires std::is_invocable_r_v<std::exception_ptr, F&, std::exception_ptr>
  CatchHandler(F f) : func_(std::move(f)) {}

  // Applies the handler; returns the error that remains.
  std::exception_ptr Apply(std::exception_ptr err) const;

 private:
  Func func_;
  std::exception_ptr* target_ = nullptr;
};

// Runs unit and ends it: a failure it raises stops here. The failure becomes an error (a
// std::exception as itself, a thrown const char* or std::string as a kelog::Error with that
// text, anything else as a kelog::Error with its default text form), the handler is applied,
// and if an error remains one record is logged: message = the error text, attributes = pairs
// plus "callstack" with the frames of the raise point for a kelog::Error (for any other
// exception, the frames of the Catch call, as C++ keeps no throw-point stack). An expected
// failure (kelog::Error made with kExpected) is logged without "callstack".
// Exceptions thrown by a handler function propagate; nothing else does. A forced unwind
// (thread cancellation) is not caught.
void Catch(const CatchHandler& handler, const KV& pairs, const std::function<void()>& unit);
// The same without a handler.
void Catch(const KV& pairs, const std::function<void()>& unit);

// The text of an error, and its frames (see Catch). A null error gives "" and no frames.
std::string ErrorText(const std::exception_ptr& err);
std::vector<std::string> ErrorFrames(const std::exception_ptr& err);

}  // namespace kelog
