/*
 * Installs the process-wide link signer at start-up from the configured key and validity.
 */
#include "service/links.h"

#include <string>
#include <utility>

#include "base/links.h"
#include "service/config.h"
#include "sys/file.h"

namespace service {

void InitLinks(const Config& cfg) {
  std::string key = cfg.LinkKey.empty() ? base::LoadOrCreateLinkKey(sys::JoinPath(cfg.MediaPath, base::kLinkKeyFile)) : cfg.LinkKey;
  // A TTL of 0 or below falls back to the default.
  base::Links() = base::LinkSigner(std::move(key), cfg.LinkTtl > 0 ? cfg.LinkTtl : base::kDefaultLinkTtlSec);
}

}  // namespace service
