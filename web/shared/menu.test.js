import { describe, expect, it } from 'vitest';
import { activeMenuItem, iconSrc } from './menu.js';

const items = [
  { title: '基站', url: '/device/station', icon: 'icon_1.png' },
  { title: '红外相机', url: '/device/camera', icon: 'icon_2.png' },
  { title: '摄像头', url: '/device/cam', icon: 'icon_5.png' },
  { title: '下载列表', url: '/device/download', icon: 'icon_4.png' },
];

describe('activeMenuItem', () => {
  const cases = [
    ['/device/station', '基站'],
    ['/device/camera', '红外相机'],
    ['/device/camera/2001', '红外相机'],
    ['/device/cam', '摄像头'],
    ['/device/camx', null],
    ['/device/ondemand', null],
    ['/', null],
  ];
  for (const [path, want] of cases) {
    it(`${path} -> ${want}`, () => {
      expect(activeMenuItem(items, path)?.title ?? null).toBe(want);
    });
  }
});

describe('iconSrc', () => {
  it('serves icon names from the console base', () => {
    expect(iconSrc('icon_1.png', '/web/')).toBe('/web/icon_1.png');
    expect(iconSrc('/static/x.png', '/web/')).toBe('/static/x.png');
    expect(iconSrc('', '/web/')).toBe('');
  });
});
