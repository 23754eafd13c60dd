import { describe, expect, it } from 'vitest';
import { formatBytes, formatMillis, formatServerTime } from './format.js';

// The suite runs with TZ=Asia/Shanghai (vitest.config.js).
describe('formatMillis', () => {
  const cases = [
    [1714523400000, '2024-05-01 08:30:00'],
    ['1714523400000', '2024-05-01 08:30:00'],
    [1714523400000n, '2024-05-01 08:30:00'],
    [1714492800000, '2024-05-01 00:00:00'],
    [0, '-'],
    [null, '-'],
    ['abc', '-'],
  ];
  for (const [ms, want] of cases) {
    it(`${String(ms)} -> ${want}`, () => {
      expect(formatMillis(ms)).toBe(want);
    });
  }
});

describe('formatServerTime', () => {
  const cases = [
    ['2024-05-01T08:30:00.123+08:00', '2024-05-01 08:30:00'],
    ['2024-05-01T00:30:00Z', '2024-05-01 08:30:00'],
    ['2024-04-30T20:30:00-04:00', '2024-05-01 08:30:00'],
    ['2024-05-01 08:30:00', '2024-05-01 08:30:00'],
    ['2024-13-45Tjunk', '2024-13-45Tjunk'],
    ['', '-'],
  ];
  for (const [text, want] of cases) {
    it(`${text || '(empty)'} -> ${want}`, () => {
      expect(formatServerTime(text)).toBe(want);
    });
  }
});

describe('formatBytes', () => {
  const cases = [
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [5 * 1024 * 1024, '5.0 MB'],
    [1.5 * 1024 ** 3, '1.5 GB'],
    [NaN, ''],
  ];
  for (const [bytes, want] of cases) {
    it(`${bytes} -> ${want || '(empty)'}`, () => {
      expect(formatBytes(bytes)).toBe(want);
    });
  }
});
