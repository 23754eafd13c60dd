// Count of open on-demand requests (queued or being fetched), shown as a badge in the header and
// refreshed after every request action and once a minute while the page is visible.
import { reactive } from 'vue';

export const openRequests = reactive({ count: null });

let api = null;

export function bindOnDemand(client) {
  api = client;
}

export async function refreshOpenRequests() {
  if (!api) return;
  try {
    const reply = await api.get('/api/ui/dibble/sow', { rnum: 1 });
    const n = Number(reply.data);
    openRequests.count = Number.isFinite(n) ? n : null;
  } catch {
    // The badge is a convenience; the request list itself reports failures.
    openRequests.count = null;
  }
}
