import { describe, expect, it } from 'vitest';
import { historyColumns, parseLocalDateTime, readingNumber, readingSeries } from './sensor.js';

describe('parseLocalDateTime', () => {
  it('reads the service time text as local time (Asia/Shanghai in the suite)', () => {
    expect(parseLocalDateTime('2024-05-01 08:30:00')).toBe(Date.UTC(2024, 4, 1, 0, 30, 0));
    expect(parseLocalDateTime('2024-05-01T08:30:00')).toBeNaN();
    expect(parseLocalDateTime('')).toBeNaN();
  });
});

describe('readingNumber', () => {
  const cases = [
    [23.5, 23.5],
    ['23.5', 23.5],
    [' -4 ', -4],
    ['.5', 0.5],
    ['23.5℃', null],
    ['', null],
    [null, null],
    [true, null],
  ];
  for (const [value, want] of cases) {
    it(`${JSON.stringify(value)} -> ${want}`, () => {
      expect(readingNumber(value)).toBe(want);
    });
  }
});

describe('readingSeries', () => {
  const title = [
    { label: '更新时间', val: 'created' },
    { label: '湿度', val: '湿度' },
    { label: '温度', val: '温度' },
    { label: '风向', val: '风向' },
  ];
  // Newest first, as the service lists them.
  const list = [
    { created: '2024-05-01 10:00:00', 温度: '21.5', 湿度: 60, 风向: '东北' },
    { created: '2024-05-01 09:00:00', 温度: '19.0', 湿度: '', 风向: '东' },
    { created: 'bad time', 温度: '99' },
    { created: '2024-05-01 08:00:00', 温度: 17, 湿度: 71 },
  ];

  it('builds time-ordered numeric series and drops readings that are never numbers', () => {
    const t = (h) => Date.UTC(2024, 4, 1, h - 8);
    expect(readingSeries(title, list)).toEqual([
      { label: '温度', points: [[t(8), 17], [t(9), 19], [t(10), 21.5]] },
      { label: '湿度', points: [[t(8), 71], [t(10), 60]] },
    ].sort((a, b) => (a.label < b.label ? -1 : 1)));
  });

  it('has nothing to draw for an empty page', () => {
    expect(readingSeries(title, [])).toEqual([]);
  });
});

describe('historyColumns', () => {
  it('puts the time first and the readings in label order', () => {
    const title = [{ label: 'b', val: 'b' }, { label: '更新时间', val: 'created' }, { label: 'a', val: 'a' }];
    expect(historyColumns(title).map((h) => h.val)).toEqual(['created', 'a', 'b']);
  });
});
