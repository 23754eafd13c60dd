// The stored states of camera resources (resource.status, ext_resource.status). Written only
// by ingest, which expires resources; devices and ondemand read them with these names. Kept
// here, apart from ingest, because ingest itself calls into ondemand: the states must not make
// ondemand (or devices) depend on ingest.
#pragma once

#include <cstdint>

namespace common {

// resource.status and ext_resource.status.
enum class ResourceStatus : int64_t {
  kNormal = 0,
  kDeleted = 1,  // expired: its files are deleted
};

constexpr int64_t ToInt(ResourceStatus s) { return static_cast<int64_t>(s); }

}  // namespace common
