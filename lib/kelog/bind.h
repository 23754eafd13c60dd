// Reading name/value lists into attributes and substituting placeholders.
#pragma once

#include <string>
#include <string_view>

#include "kelog/item.h"
#include "kelog/value.h"

namespace kelog {

// Reads kv in pairs from the front into *attrs:
//   - a text name stores Render(value) under that name, replacing an earlier value;
//   - a trailing name without a value is ignored;
//   - a name that is not text ends the reading: the name itself, unconverted, is stored
//     under "!BADKEY" and the pairs after it are dropped.
void BindPairs(const KV& kv, Attrs* attrs);
// The same over [begin, end).
void BindPairs(const Value* begin, const Value* end, Attrs* attrs);

// Builds the message from tmpl. Each "{{name}}" (name: one or more ASCII letters, digits or
// underscores) is handled in template order: a text attribute of that name replaces every
// occurrence of the whole placeholder in the message, a list of lines does so joined with LF,
// bytes as lowercase hex; any other or missing value leaves it unchanged. Either way the
// attribute of that name is then removed from *attrs.
std::string Substitute(std::string_view tmpl, Attrs* attrs);

}  // namespace kelog
