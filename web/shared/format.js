// Time and number texts shown on the pages, in the browser's local time like the service's own
// texts (year-month-day hour:minute:second).

function pad(n, width = 2) {
  return String(n).padStart(width, '0');
}

// Local date-time text of a Date, "2024-05-01 08:30:00".
export function formatDate(d) {
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ` +
    `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

// Unix milliseconds (number, BigInt or decimal text) to the local date-time text; '-' when the
// value is missing or not a time.
export function formatMillis(ms) {
  if (ms === null || ms === undefined || ms === '') return '-';
  const n = Number(ms);
  if (!Number.isFinite(n) || n <= 0) return '-';
  return formatDate(new Date(n));
}

// The service writes database times as RFC 3339 texts with the zone offset
// ("2024-05-01T08:30:00.123+08:00"); shown as local date-time text. Texts already in the
// display form, or that do not parse, are returned unchanged.
export function formatServerTime(text) {
  if (!text) return '-';
  const s = String(text);
  if (!/^\d{4}-\d{2}-\d{2}T/.test(s)) return s;
  const d = new Date(s);
  return Number.isNaN(d.getTime()) ? s : formatDate(d);
}

// A byte count as a short text with a binary unit: 5242880 -> "5.0 MB".
export function formatBytes(bytes) {
  if (!Number.isFinite(bytes) || bytes < 0) return '';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let v = bytes;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u += 1;
  }
  return u === 0 ? `${v} B` : `${v.toFixed(1)} ${units[u]}`;
}
