// Device alerts in the user console: the open count of the header's bell (refreshed every 30 s
// while the page is visible and after every acknowledgement), the texts of conditions, states
// and kinds, the query of the alert list, and the open conditions of the rows of a device list.
import { reactive } from 'vue';

export const BELL_REFRESH_MS = 30000;

export const CONDITIONS = Object.freeze([
  { val: 'camera_offline', label: '相机离线' },
  { val: 'battery_low', label: '电量低' },
  { val: 'storage_low', label: '存储不足' },
  { val: 'station_offline', label: '基站离线' },
  { val: 'sensor_offline', label: '传感器离线' },
]);
export const STATES = Object.freeze([
  { val: 'open', label: '未处理', tag: 'danger' },
  { val: 'acknowledged', label: '已确认', tag: 'warning' },
  { val: 'cleared', label: '已解除', tag: 'success' },
]);
export const KINDS = Object.freeze([
  { val: 'camera', label: '红外相机' },
  { val: 'station', label: '基站' },
  { val: 'sensor', label: '环境传感器' },
]);

const labelOf = (table, val) => table.find((e) => e.val === val)?.label ?? String(val ?? '');
export const conditionText = (val) => labelOf(CONDITIONS, val);
export const stateText = (val) => labelOf(STATES, val);
export const kindText = (val) => labelOf(KINDS, val);
export const stateTag = (val) => STATES.find((e) => e.val === val)?.tag ?? 'info';

// The arguments of one list request: only filters that are set, multi-value filters joined
// with commas, the zorid trimmed.
export function alertQuery(filters, page, limit) {
  const q = { page, limit };
  for (const key of ['state', 'condition', 'kind']) {
    const v = filters[key];
    const list = Array.isArray(v) ? v.filter(Boolean) : v ? [v] : [];
    if (list.length) q[key] = list.join(',');
  }
  const z = String(filters.zorid ?? '').trim();
  if (z) q.zorid = z;
  return q;
}

// Whether an alert may still be acknowledged from the list.
export const canAcknowledge = (alert) => alert?.state === 'open';

// zorid (text) -> condition names, from a list of alerts that are not cleared.
export function conditionsByZorid(alerts) {
  const out = new Map();
  for (const a of alerts || []) {
    if (a.state === 'cleared') continue;
    const key = String(a.zorid);
    if (!out.has(key)) out.set(key, []);
    if (!out.get(key).includes(a.condition)) out.get(key).push(a.condition);
  }
  return out;
}

// Open count of the bell. `count` is null until known (or after a failed refresh).
export const openAlerts = reactive({ count: null });
let api = null;

export function bindAlerts(client) {
  api = client;
}

export async function refreshOpenAlerts() {
  if (!api) return;
  try {
    const reply = await api.get('/api/ui/alert', { count: 1 });
    const n = Number(reply?.data?.open);
    openAlerts.count = Number.isFinite(n) ? n : null;
  } catch {
    // The bell is a convenience; the alert list itself reports failures.
    openAlerts.count = null;
  }
}

// Open (and acknowledged) alerts of one device kind, for marking device rows; at most 100.
export async function fetchDeviceConditions(client, kind) {
  const reply = await client.get('/api/ui/alert', { state: 'open,acknowledged', kind, page: 1, limit: 100 });
  return conditionsByZorid(reply?.data?.list);
}
