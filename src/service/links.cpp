#include "service/links.h"

#include <string>
#include <utility>

#include "base/links.h"
#include "service/config.h"
#include "sys/file.h"

namespace service {

void InitLinks(const Config& cfg) {
  std::string key = cfg.LinkKey.empty() ? LoadOrCreateLinkKey(sys::JoinPath(cfg.MediaPath, kLinkKeyFile)) : cfg.LinkKey;
  Links() = LinkSigner(std::move(key), cfg.LinkTtl > 0 ? cfg.LinkTtl : kDefaultLinkTtlSec);
}

}  // namespace service
