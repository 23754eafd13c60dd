import { describe, expect, it } from 'vitest';
import { lastPage, pageToReload, rangeText } from './paging.js';

describe('lastPage', () => {
  const cases = [
    [0, 10, 1],
    [1, 10, 1],
    [10, 10, 1],
    [11, 10, 2],
    [55, 10, 6],
    [55, 100, 1],
  ];
  for (const [total, limit, want] of cases) {
    it(`${total} rows at ${limit} per page -> ${want}`, () => {
      expect(lastPage(total, limit)).toBe(want);
    });
  }
});

describe('pageToReload', () => {
  const cases = [
    { name: 'rows on the page: keep it', args: [3, 25, 10, 5], want: null },
    { name: 'first page is never corrected', args: [1, 0, 10, 0], want: null },
    { name: 'empty list altogether: keep the page', args: [4, 0, 10, 0], want: null },
    { name: 'last row of the last page removed', args: [3, 20, 10, 0], want: 2 },
    { name: 'filter shrank the list below the page', args: [6, 12, 10, 0], want: 2 },
    { name: 'empty page inside the range is not moved', args: [2, 25, 10, 0], want: null },
  ];
  for (const c of cases) {
    it(c.name, () => {
      expect(pageToReload(...c.args)).toBe(c.want);
    });
  }
});

describe('rangeText', () => {
  it('describes the rows shown', () => {
    expect(rangeText(3, 10, 55, 10)).toBe('第 21-30 条，共 55 条');
    expect(rangeText(6, 10, 55, 5)).toBe('第 51-55 条，共 55 条');
    expect(rangeText(1, 10, 0, 0)).toBe('');
  });
});
