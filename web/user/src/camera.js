// Derived data of the camera resource page.
import { RESOURCE_KINDS } from '@shared/labels.js';

// Counts shown on the kind buttons. The service counts only the kinds that pass the current
// filter, so a reply for one kind has zero for the others; the counts of the last reply for
// "全部" are kept and only the selected kind's count is taken from a filtered reply.
// Returns {全部: n, 标清图: n, 高清图: n, 小视频: n} with null for unknown counts.
export function kindCounts(reply, kind, previous) {
  const out = {};
  for (const k of RESOURCE_KINDS) out[k.value] = previous?.[k.value] ?? null;
  if (!reply) return out;
  if (kind === '全部') {
    for (const k of RESOURCE_KINDS) out[k.value] = Number(reply[k.count]) || 0;
  } else {
    out[kind] = Number(reply.total) || 0;
  }
  return out;
}

// The two on-demand kinds a photo card may offer, with the state the service gave for each.
export function demandStates(resource) {
  return [
    { kind: 1, state: resource?.hd_state ?? -1 },
    { kind: 2, state: resource?.video_state ?? -1 },
  ];
}
