// Field errors of the settings forms. When the service cannot reach an address it refuses to save
// and answers code 503 with, per field k, "k_val" (the address it tried, with "http://" added
// when the user gave none) and "k_err" (1 reachable or empty, 0 failed).

export function probeMessage(tried) {
  return tried ? `无法访问 ${tried}（需返回 HTTP 200）` : '地址无法访问（需返回 HTTP 200）';
}

// {key: message} for every key of `keys` whose probe failed in `data`. The monitor settings
// reply has no "_val" member: its `addr` itself is the address tried.
export function probeErrors(data, keys) {
  const errors = {};
  if (!data || typeof data !== 'object') return errors;
  for (const key of keys) {
    if (Number(data[`${key}_err`]) !== 0 || data[`${key}_err`] === undefined) continue;
    errors[key] = probeMessage(data[`${key}_val`] ?? data[key]);
  }
  return errors;
}

// The partner platform addresses, in the order the service stores them.
export const OPENAPI_FIELDS = Object.freeze([
  { key: 'station_hb', label: '基站心跳地址' },
  { key: 'ircam_hb', label: '红外心跳地址' },
  { key: 'ircam_data', label: '红外资源地址' },
  { key: 'iot_hb', label: '传感器心跳地址' },
  { key: 'iot_data', label: '传感器资源地址' },
]);
