import { describe, expect, it } from 'vitest';
import { changedFields, coordError } from './edit.js';

describe('coordError', () => {
  const cases = [
    ['longitude', '', ''],
    ['longitude', '  ', ''],
    ['longitude', '118.7965', ''],
    ['longitude', '-180', ''],
    ['longitude', '180.0001', '经度应在 -180 到 180 之间'],
    ['latitude', '90', ''],
    ['latitude', '-90.5', '纬度应在 -90 到 90 之间'],
    ['latitude', '31.98N', '纬度必须是数字'],
    ['longitude', '1e2', '经度必须是数字'],
    ['latitude', '.5', ''],
  ];
  for (const [axis, value, want] of cases) {
    it(`${axis} "${value}"`, () => {
      expect(coordError(value, axis)).toBe(want);
    });
  }
});

describe('changedFields', () => {
  const original = { name: '溪边红外相机', longitude: '118.7800', latitude: 31.98 };
  const cases = [
    { name: 'nothing changed', edited: { name: '溪边红外相机', longitude: '118.7800', latitude: '31.98' }, want: {} },
    { name: 'surrounding blanks are not a change', edited: { name: ' 溪边红外相机 ', longitude: '118.7800', latitude: '31.98' }, want: {} },
    { name: 'rename only', edited: { name: '溪边', longitude: '118.7800', latitude: '31.98' }, want: { name: '溪边' } },
    { name: 'cleared position is sent as empty', edited: { name: '溪边红外相机', longitude: '', latitude: '31.99' }, want: { longitude: '', latitude: '31.99' } },
  ];
  for (const c of cases) {
    it(c.name, () => {
      expect(changedFields(original, c.edited)).toEqual(c.want);
    });
  }
  it('treats a missing original value as empty', () => {
    expect(changedFields({ name: null }, { name: '', longitude: '1', latitude: '' })).toEqual({ longitude: '1' });
  });
});
