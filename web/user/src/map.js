// The logic of the device map, kept apart from Leaflet so it can be tested: marker colours by
// health, the filters, the popup text, the tile layer of the configuration, and the graticule
// drawn when there are no tiles (a site without internet).
import { conditionText, kindText } from './alerts.js';

export const HEALTH = Object.freeze([
  { val: 'ok', label: '正常', color: '#2e8b57' },
  { val: 'alert', label: '异常', color: '#d9363e' },
]);
// Marker size tells the kinds apart; the colour is the health.
const RADIUS = { station: 9, camera: 7, sensor: 6 };

export function markerStyle(device) {
  const h = HEALTH.find((e) => e.val === device.health) || HEALTH[1];
  return { radius: RADIUS[device.kind] || 6, color: '#ffffff', weight: 1.5, fillColor: h.color, fillOpacity: 0.95 };
}

// Devices whose kind and health are among the chosen ones; an empty choice keeps all.
export function filterDevices(devices, { kinds = [], health = [] } = {}) {
  return (devices || []).filter(
    (d) => (!kinds.length || kinds.includes(d.kind)) && (!health.length || health.includes(d.health)),
  );
}

const ESC = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
export const escapeHtml = (s) => String(s ?? '').replace(/[&<>"']/g, (c) => ESC[c]);

// Where a device's own page lies under the console base: a camera's resources, the sensor list
// filtered to the sensor (its history is opened there), the station list.
export function deviceLink(device, base = '/web/') {
  const z = encodeURIComponent(device.zorid);
  if (device.kind === 'camera') return `${base}device/camera/${z}`;
  if (device.kind === 'sensor') return `${base}device/sensor?zorid=${z}`;
  return `${base}device/station?zorid=${z}`;
}

// The popup of a marker, as HTML with every device text escaped.
export function popupHtml(device, base = '/web/') {
  const state = device.health === 'ok' ? '正常' : (device.conditions || []).map(conditionText).join('、') || '异常';
  const link = device.kind === 'camera' ? '查看资源' : device.kind === 'sensor' ? '查看数据' : '查看基站';
  return (
    `<div class="map-popup"><b>${escapeHtml(device.name || '(未命名)')}</b>` +
    `<div>${escapeHtml(kindText(device.kind))} · zorid ${escapeHtml(device.zorid)}</div>` +
    `<div>状态：${escapeHtml(state)}</div>` +
    `<div>最后更新：${escapeHtml(device.updated)}</div>` +
    `<a href="${escapeHtml(deviceLink(device, base))}">${link}</a></div>`
  );
}

// Leaflet tile layer arguments from the configuration, or null for no tiles.
export function tileLayer(tiles) {
  const url = String(tiles?.url ?? '').trim();
  if (!url) return null;
  return { url, options: { attribution: String(tiles?.attribution ?? ''), maxZoom: 19 } };
}

// A graticule spacing (degrees) giving a handful of lines across span degrees.
const STEPS = [30, 20, 10, 5, 2, 1, 0.5, 0.2, 0.1, 0.05, 0.02, 0.01, 0.005, 0.002, 0.001];
export function graticuleStep(span) {
  for (const s of STEPS) if (span / s >= 4) return s;
  return STEPS[STEPS.length - 1];
}

// Lines of constant latitude and longitude covering the box, each as [[lat, lon], [lat, lon]],
// at multiples of step (so they stay put while the map pans).
export function graticuleLines({ south, west, north, east }, step = graticuleStep(Math.max(north - south, east - west))) {
  const lines = [];
  const round = (v) => Math.round(v / step) * step;
  const s = Math.max(-90, south), n = Math.min(90, north);
  for (let lat = Math.ceil(s / step) * step; lat <= n + 1e-9; lat += step) {
    lines.push({ kind: 'lat', value: Number(round(lat).toFixed(6)), points: [[round(lat), west], [round(lat), east]] });
  }
  for (let lon = Math.ceil(west / step) * step; lon <= east + 1e-9; lon += step) {
    lines.push({ kind: 'lon', value: Number(round(lon).toFixed(6)), points: [[s, round(lon)], [n, round(lon)]] });
  }
  return lines;
}

// The box around the devices, or null when there are none.
export function devicesBounds(devices) {
  if (!devices?.length) return null;
  const lats = devices.map((d) => d.latitude), lons = devices.map((d) => d.longitude);
  return [[Math.min(...lats), Math.min(...lons)], [Math.max(...lats), Math.max(...lons)]];
}
