// The process's link signer (base/links.h) set from the configuration at start.
#pragma once

namespace service {

struct Config;

// Sets Links() from the configuration: the key `link_key` when given, else the key kept in
// <MediaPath>/.link_key, which is created (32 random bytes as hex, mode 0600) when missing;
// the validity `link_ttl` in seconds when above 0, else 24 hours. Raises when the key file can
// be neither read nor created. Called once during start-up.
void InitLinks(const Config& cfg);

}  // namespace service
