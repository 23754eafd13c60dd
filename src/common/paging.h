// The page window of a list request, shared by every list endpoint.
#pragma once

#include <cstdint>

#include "ruta/parser.h"

namespace common {

// Always a window the database accepts. A `page` the page check rejects (below 1) is taken as
// 1, a `limit` the limit check rejects is clamped into 1..100; one that is not an integer at all
// counts as its default (page 1, limit 10). A page so far out that its offset would not fit in
// 64 bits is held where it still fits (past every row: an empty page).
struct PageWindow {
  int64_t page = 1;
  int64_t limit = 10;
  int64_t offset = 0;  // limit × (page − 1)
};

// The window of the parsed `page` and `limit` arguments.
PageWindow ListPage(const ruta::Result& args);

}  // namespace common
