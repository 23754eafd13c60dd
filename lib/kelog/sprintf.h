// Go-style formatting of a value list (fmt.Sprintf), for messages whose formats come from the
// service's Go heritage and for Assert's context.
#pragma once

#include <string>
#include <string_view>

#include "kelog/value.h"

namespace kelog {

// Formats args by the format text as Go's fmt.Sprintf does:
//   verbs   %v %s %d %q %x %X %t %f %F %e %E %g %G %b %o %O %c %U %T and %% (no operand);
//   flags   '-' '+' '#' ' ' '0', width and precision as digits or '*' (taken from an int arg);
//   faults  a verb that does not fit the operand gives "%!d(string=x)", a missing operand
//           "%!s(MISSING)", left-over operands "%!(EXTRA int=1, string=x)", a lone trailing '%'
//           "%!(NOVERB)", a bad '*' operand "%!(BADWIDTH)" / "%!(BADPREC)".
// Operands behave as their Go counterparts: kelog::Bytes as []byte, durations as time.Duration
// (String() for %v %s %q %x %X, nanoseconds for the integer verbs), errors and other values by
// their text for %v %s %q %x %X, Hex8..Hex64 and Uintptr as plain unsigned integers,
// references by the value they refer to (resolved now). %T gives Value::TypeName().
// Not supported: explicit argument indexes ("%[2]d" prints as a bad verb '['), %p and %w.
// Never throws except std::bad_alloc (an exception from a reference is written as the operand's
// text "%!v(PANIC=...)").
std::string Sprintf(std::string_view format, const KV& args);

}  // namespace kelog
