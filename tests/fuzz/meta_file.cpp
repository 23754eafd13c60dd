// A camera meta file as the upstream service drops it: decoded, then the rules derived from
// its members (body path, kind, resource identifier, habitat parts, shooting time), as the
// meta-file ingestion applies them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ingest/meta_file.h"
#include "kelog/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ingest::fmeta m;
  try {
    m = ingest::ParseMeta(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const kelog::Error&) {
    return 0;  // refused: the ingestion logs it and keeps the file
  }
  (void)ingest::BodyPath("/srv/torv/2026/06/01/abc.meta", m);
  (void)ingest::FindKind(m.DataType);
  (void)ingest::SplitHabitat(m.XHabitat);
  (void)ingest::CorrectShootTime(m.XShootTime, 1781000000);
  try {
    (void)ingest::ResourceId(m.XHabitat, m.XOriginPath);
  } catch (const kelog::Error&) {
  }
  return 0;
}
