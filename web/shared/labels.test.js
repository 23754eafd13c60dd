import { describe, expect, it } from 'vitest';
import {
  CSTATE,
  demandControl,
  diskGigabytes,
  downloadSizeText,
  healthHint,
  isPartnerRow,
  powerPercent,
  queueActions,
  splitDownloadLabel,
} from './labels.js';

describe('power and disk texts', () => {
  it('reads the percentages and gigabytes the device list writes', () => {
    expect([powerPercent('86%'), powerPercent('5%'), powerPercent('-'), powerPercent(''), powerPercent(undefined)]).toEqual([86, 5, null, null, null]);
    expect(diskGigabytes('0.50G/2.00G')).toEqual({ free: 0.5, total: 2 });
    expect(diskGigabytes('25.00G/30.00G')).toEqual({ free: 25, total: 30 });
    expect(diskGigabytes('-')).toBeNull();
  });
});

describe('healthHint', () => {
  const cases = [
    { name: 'normal camera', row: { status: 1, power: '86%', disk: '25.00G/30.00G' }, want: '' },
    { name: 'offline camera, even with low battery', row: { status: 0, power: '5%', disk: '-' }, want: '离线' },
    { name: 'stale partner camera', row: { status: 0 }, partner: true, want: '超过24小时未更新' },
    { name: 'low battery', row: { status: 2, power: '7%', disk: '22.00G/30.00G' }, want: '电量低' },
    { name: 'low storage', row: { status: 2, power: '91%', disk: '0.50G/2.00G' }, want: '存储不足' },
    { name: 'both low', row: { status: 2, power: '9%', disk: '0.99G/30.00G' }, want: '电量低、存储不足' },
    { name: 'exactly 10% and 1 G are not low', row: { status: 2, power: '10%', disk: '1.00G/30.00G' }, want: '电量或存储不足' },
    { name: 'normal station (no power or disk)', row: { status: 1 }, want: '' },
  ];
  for (const c of cases) {
    it(c.name, () => {
      expect(healthHint(c.row, { partner: c.partner })).toBe(c.want);
    });
  }
});

describe('isPartnerRow', () => {
  it('tells partner cameras (text identifiers) from own devices', () => {
    expect([isPartnerRow({ zorid: '860123456789012' }), isPartnerRow({ zorid: 2001 }), isPartnerRow({ zorid: 9223372036854775807n })]).toEqual([true, false, false]);
  });
});

describe('demandControl', () => {
  const cases = [
    { kind: 1, state: -1, want: null },
    { kind: 1, state: 5, want: null },
    { kind: 1, state: 0, want: { text: '获取高清图', action: 'request' } },
    { kind: 2, state: 0, want: { text: '获取小视频', action: 'request' } },
    { kind: 1, state: 1, want: { text: '高清图排队中', action: null } },
    { kind: 2, state: 2, want: { text: '小视频获取中', action: null } },
    { kind: 1, state: 3, want: { text: '高清图已获取', action: null } },
    { kind: 1, state: 4, want: { text: '高清图获取失败，重试', action: 'retry' } },
  ];
  for (const c of cases) {
    it(`kind ${c.kind}, state ${c.state}`, () => {
      const got = demandControl(c.kind, c.state);
      if (c.want === null) expect(got).toBeNull();
      else expect({ text: got.text, action: got.action }).toEqual(c.want);
    });
  }
});

describe('queueActions', () => {
  const cases = [
    { state: 1, want: [CSTATE.cancel] },
    { state: 2, want: [CSTATE.cancel] },
    { state: 3, want: [CSTATE.remove] },
    { state: 4, want: [CSTATE.retry, CSTATE.remove] },
    { state: 0, want: [CSTATE.remove] },
  ];
  for (const c of cases) {
    it(`state ${c.state}`, () => {
      expect(queueActions(c.state).map((a) => a.cstate)).toEqual(c.want);
    });
  }
  it('asks before cancelling or deleting, not before a retry', () => {
    for (const action of [...queueActions(1), ...queueActions(4)]) {
      expect(Boolean(action.confirm)).toBe(action.cstate !== CSTATE.retry);
    }
  });
});

describe('splitDownloadLabel', () => {
  const cases = [
    ['打包完成(0.004883G)', { text: '打包完成', bytes: Math.round(0.004883 * 1024 ** 3) }],
    ['打包完成(1.500000G)', { text: '打包完成', bytes: 1610612736 }],
    ['打包完成', { text: '打包完成', bytes: null }],
    ['未进行', { text: '未进行', bytes: null }],
    ['已过期', { text: '已过期', bytes: null }],
  ];
  for (const [label, want] of cases) {
    it(label, () => {
      expect(splitDownloadLabel(label)).toEqual(want);
    });
  }
});

describe('downloadSizeText', () => {
  const cases = [
    [splitDownloadLabel('打包完成(0.004883G)').bytes, '5.0 MB'], // a 5 MiB archive,
    [splitDownloadLabel('打包完成(0.000000G)').bytes, '<1 KB'],
    [splitDownloadLabel('打包完成').bytes, '-'],
  ];
  for (const [bytes, want] of cases) {
    it(`${bytes} -> ${want}`, () => {
      expect(downloadSizeText(bytes)).toBe(want);
    });
  }
});
