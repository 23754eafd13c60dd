// Settings of the device alerts and of the map, read once at start-up from the configuration
// file and handed to the alert workers and endpoints. Nothing here reads the file later.
//
//   alerts:
//     quiet_period: 1800        # seconds; a condition back within it reopens its alert
//     interval: 60              # seconds between two alert passes
//     webhooks:
//       - url: http://ops.example/hook
//         secret: s3cret          # optional; signs each delivery (X-Ranvel-Signature, -V2)
//       - http://other.example/hook   # a bare URL: no signature
//   map:
//     tiles:
//       url: https://tile.example/{z}/{x}/{y}.png   # empty: plain background
//       attribution: "© tile makers"
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "http/outbound.h"

namespace alerts {

struct Webhook {
  std::string url;
  std::string secret;  // secret: never logged or returned; empty: bodies are not signed
};

struct MapTiles {
  std::string url;  // URL template with {z} {x} {y} (and optionally {s}); empty: no tiles
  std::string attribution;
};

struct Settings {
  std::chrono::seconds quiet_period{1800};
  std::chrono::seconds interval{60};
  std::vector<Webhook> webhooks;
  MapTiles tiles;
  // The addresses webhooks may reach: from the section `outbound`, set by start-up.
  http::OutboundRule outbound;

  // The webhook of url, or nullptr when url is not (or no longer) configured.
  const Webhook* Find(const std::string& url) const;
};

// The sections `alerts` and `map` of a configuration text; missing keys keep their defaults.
// Raises kelog::Error on YAML that does not parse, a value of the wrong kind, a negative
// period, an interval below 1 s, or a webhook without a http(s) URL.
Settings ParseSettings(const std::string& yaml_text);

// ParseSettings of the configuration file at path; the defaults when path is not a regular
// file (the service may run without a configuration file).
Settings ReadSettings(const std::string& path);

}  // namespace alerts
