import { describe, expect, it } from 'vitest';
import { consolePath, previewUrl, safeRedirect, serviceLink, thumbUrl } from './links.js';

describe('serviceLink', () => {
  const origin = 'http://10.0.0.5:8080';
  const cases = [
    ['http://127.0.0.1:80/api/resource/红外相机-20240501083000.zip', `${origin}/api/resource/红外相机-20240501083000.zip`],
    ['http:///api/resource/红外相机数据42.zip', `${origin}/api/resource/红外相机数据42.zip`],
    ['http://ranvel.local/api/resource/', ''],
    ['https://elsewhere.example/file.zip', 'https://elsewhere.example/file.zip'],
    ['', ''],
  ];
  for (const [link, want] of cases) {
    it(link || '(empty)', () => {
      expect(serviceLink(link, origin)).toBe(want);
    });
  }
});

describe('resized copies', () => {
  it('append the suffix to the whole file name', () => {
    expect(thumbUrl('http://fs:8080/a.jpg')).toBe('http://fs:8080/a.jpg_200x0');
    expect(previewUrl('http://fs:8080/a.jpg')).toBe('http://fs:8080/a.jpg_800x0');
    expect(thumbUrl('')).toBe('');
  });
});

describe('consolePath', () => {
  const cases = [
    [{ pathname: '/web/device/station', search: '' }, '/web/', '/device/station'],
    [{ pathname: '/web/device/camera/2001', search: '?name=x' }, '/web/', '/device/camera/2001?name=x'],
    [{ pathname: '/web/', search: '' }, '/web/', '/'],
    [{ pathname: '/web', search: '' }, '/web/', '/'],
    [{ pathname: '/website/x', search: '' }, '/web/', '/website/x'],
    [{ pathname: '/admin/other', search: '' }, '/admin/', '/other'],
  ];
  for (const [location, base, want] of cases) {
    it(`${location.pathname}${location.search} under ${base}`, () => {
      expect(consolePath(location, base)).toBe(want);
    });
  }
});

describe('safeRedirect', () => {
  const cases = [
    ['/device/camera/2001?name=x', '/device/camera/2001?name=x'],
    ['/', '/'],
    ['//evil.example/x', '/'],
    ['/\\evil.example', '/'],
    ['https://evil.example/', '/'],
    ['device/camera', '/'],
    [undefined, '/'],
    [['/a', '/b'], '/'],
  ];
  for (const [value, want] of cases) {
    it(`${JSON.stringify(value)} -> ${want}`, () => {
      expect(safeRedirect(value)).toBe(want);
    });
  }
});
