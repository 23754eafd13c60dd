// Derived data of the sensor pages: table columns from the reply's headings and chart series
// from a reading history.

export const SENSOR_TYPES_FALLBACK = Object.freeze([
  { label: '气象', val: 'air-sensor' },
  { label: '土壤', val: 'soil-sensor' },
  { label: '水质', val: 'wq-sensor' },
]);

// Members of a history row that are not readings.
const HISTORY_FIXED = new Set(['created']);

// "2024-05-01 08:30:00" in local time to Unix milliseconds; NaN for anything else.
export function parseLocalDateTime(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})$/.exec(String(text ?? ''));
  if (!m) return NaN;
  const [, y, mo, d, h, mi, s] = m.map(Number);
  return new Date(y, mo - 1, d, h, mi, s).getTime();
}

// A reading value as a number: numbers as they are, texts holding a decimal number converted;
// null for anything else (units, words, empty).
export function readingNumber(value) {
  if (typeof value === 'number') return Number.isFinite(value) ? value : null;
  if (typeof value === 'bigint') return Number(value);
  if (typeof value !== 'string') return null;
  const t = value.trim();
  return /^[-+]?(\d+(\.\d*)?|\.\d+)$/.test(t) ? Number(t) : null;
}

// One line-chart series per reading of a history page: {label, points: [[ms, value], ...]} in
// time order, for every heading of `title` other than the time whose values are numeric at least
// once. The service does not fix the order of the headings; the series follow the labels' order.
export function readingSeries(title, list) {
  const labels = (title || [])
    .filter((h) => !HISTORY_FIXED.has(h.val))
    .map((h) => h.val)
    .sort();
  const rows = (list || [])
    .map((row) => ({ row, t: parseLocalDateTime(row.created) }))
    .filter((r) => Number.isFinite(r.t))
    .sort((a, b) => a.t - b.t);
  const series = [];
  for (const label of labels) {
    const points = [];
    for (const { row, t } of rows) {
      const v = readingNumber(row[label]);
      if (v !== null) points.push([t, v]);
    }
    if (points.length) series.push({ label, points });
  }
  return series;
}

// Heading order of the history table: the time first, then the readings in label order.
export function historyColumns(title) {
  const fixed = (title || []).filter((h) => HISTORY_FIXED.has(h.val));
  const rest = (title || []).filter((h) => !HISTORY_FIXED.has(h.val)).sort((a, b) => (a.val < b.val ? -1 : a.val > b.val ? 1 : 0));
  return [...fixed, ...rest];
}
