/*
 * Maps each Value kind to the fixed name used in messages, with one case per Kind enumerator.
 */
#include "sqlet/value.h"

namespace sqlet {

const char* KindName(Value::Kind k) {
  switch (k) {
    case Value::Kind::kNull: return "null";
    case Value::Kind::kInt: return "int64";
    case Value::Kind::kUint: return "uint64";
    case Value::Kind::kDouble: return "double";
    case Value::Kind::kBool: return "bool";
    case Value::Kind::kText: return "text";
    case Value::Kind::kBytes: return "bytes";
    case Value::Kind::kTime: return "time";
  }
  // Reached only for a number outside the enumeration, such as one cast from an integer.
  return "?";
}

}  // namespace sqlet
