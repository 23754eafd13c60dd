/*
 * Reads page and limit from the parsed arguments, clamps each one, and derives the offset; the
 * page is capped at INT64_MAX / limit, so limit × (page − 1) cannot overflow.
 */
#include "common/paging.h"

#include <algorithm>
#include <limits>

namespace common {

PageWindow ListPage(const ruta::Result& args) {
  constexpr int64_t kMaxLimit = 100;
  PageWindow p;
  p.limit = std::clamp<int64_t>(args.FirstInteger("limit", 10), 1, kMaxLimit);
  p.page = std::clamp<int64_t>(args.FirstInteger("page", 1), 1, std::numeric_limits<int64_t>::max() / p.limit);
  p.offset = p.limit * (p.page - 1);
  return p;
}

}  // namespace common
