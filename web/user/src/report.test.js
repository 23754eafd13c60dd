import { describe, expect, it } from 'vitest';
import { chartOption, reportQuery } from './report.js';

describe('reportQuery', () => {
  it('keeps only the filters given', () => {
    expect(reportQuery('rai', { zorid: ' 7001 ', deployment: '', from: '2024-05-01 00:00:00' })).toEqual({
      kind: 'rai',
      zorid: '7001',
      from: '2024-05-01 00:00:00',
    });
  });
});

describe('chartOption', () => {
  it('sums detections and trap days of a species over deployments for its RAI bar', () => {
    const o = chartOption('rai', [
      { species: 'Sus scrofa', chinese_name: '野猪', trap_days: 10.25, detections: 4 },
      { species: 'Sus scrofa', chinese_name: '野猪', trap_days: 3.04, detections: 2 },
      { species: 'Muntiacus reevesi', chinese_name: '小麂', trap_days: 0, detections: 1 },
    ]);
    expect(o.xAxis.data).toEqual(['野猪', '小麂']);
    expect(o.series[0].data).toEqual([45.15, 0]); // 600 / 13.29 = 45.147
  });

  it('lays the activity of each species over 24 hours', () => {
    const o = chartOption('activity', [
      { species: 'Sus scrofa', hour: 8, detections: 5 },
      { species: 'Sus scrofa', hour: 23, detections: 1 },
      { species: 'Lepus sinensis', hour: 2, detections: 3 },
    ]);
    expect(o.series.map((s) => s.name)).toEqual(['Sus scrofa', 'Lepus sinensis']);
    expect(o.series[0].data[8]).toBe(5);
    expect(o.series[0].data[23]).toBe(1);
    expect(o.series[1].data.reduce((a, b) => a + b, 0)).toBe(3);
    expect(o.xAxis.data).toHaveLength(24);
  });
});
