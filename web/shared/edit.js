// Checks and diffs of the device edit forms (alias and position).

const NUMBER = /^[-+]?(\d+(\.\d*)?|\.\d+)$/;

// Error text for a longitude or latitude entered by the user, '' when it is acceptable.
// Empty is allowed (position unknown); otherwise a decimal number within range.
export function coordError(value, axis) {
  const text = String(value ?? '').trim();
  if (!text) return '';
  const label = axis === 'longitude' ? '经度' : '纬度';
  if (!NUMBER.test(text)) return `${label}必须是数字`;
  const limit = axis === 'longitude' ? 180 : 90;
  const n = Number(text);
  if (n < -limit || n > limit) return `${label}应在 -${limit} 到 ${limit} 之间`;
  return '';
}

// The members of `edited` among `keys` whose trimmed text differs from `original`. Only these
// are sent, so an edit never overwrites a value the user did not touch.
export function changedFields(original, edited, keys = ['name', 'longitude', 'latitude']) {
  const out = {};
  for (const key of keys) {
    const before = original?.[key] === null || original?.[key] === undefined ? '' : String(original[key]);
    const after = String(edited?.[key] ?? '').trim();
    if (after !== before.trim()) out[key] = after;
  }
  return out;
}
