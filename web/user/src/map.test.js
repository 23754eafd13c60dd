import { describe, expect, it } from 'vitest';
import {
  devicesBounds,
  filterDevices,
  graticuleLines,
  graticuleStep,
  markerStyle,
  popupHtml,
  tileLayer,
} from './map.js';

const cam = { kind: 'camera', zorid: '7001', name: '北坡', health: 'alert', conditions: ['camera_offline', 'battery_low'], updated: '2024-05-01 08:30:00', longitude: 116.5, latitude: 39.9 };
const station = { kind: 'station', zorid: '3', name: 'B站', health: 'ok', conditions: [], updated: '2024-05-01 08:00:00', longitude: 116.2, latitude: 40.1 };
const sensor = { kind: 'sensor', zorid: '9', name: 's', health: 'ok', conditions: [], updated: '2024-05-01 08:00:00', longitude: 116.4, latitude: 39.8 };

describe('markers', () => {
  it('colours by health whatever the kind', () => {
    expect(markerStyle(cam).fillColor).toBe('#d9363e');
    expect(markerStyle(station).fillColor).toBe('#2e8b57');
    expect(markerStyle({ ...sensor, health: 'unknown' }).fillColor).toBe('#d9363e');
    expect(markerStyle(station).radius).toBeGreaterThan(markerStyle(sensor).radius);
  });
  it.each([
    [{}, ['7001', '3', '9']],
    [{ kinds: ['camera', 'sensor'] }, ['7001', '9']],
    [{ health: ['ok'] }, ['3', '9']],
    [{ kinds: ['camera'], health: ['ok'] }, []],
  ])('filters %j', (f, want) => {
    expect(filterDevices([cam, station, sensor], f).map((d) => d.zorid)).toEqual(want);
  });
});

describe('popup', () => {
  it('names the conditions and links to the device page', () => {
    const html = popupHtml(cam, '/web/');
    expect(html).toContain('相机离线、电量低');
    expect(html).toContain('href="/web/device/camera/7001"');
    expect(html).toContain('2024-05-01 08:30:00');
    expect(popupHtml(sensor)).toContain('href="/web/device/sensor?zorid=9"');
  });
  it('escapes device texts', () => {
    const html = popupHtml({ ...station, name: '<img src=x onerror=alert(1)>' });
    expect(html).not.toContain('<img');
    expect(html).toContain('&lt;img src=x onerror=alert(1)&gt;');
  });
});

describe('tiles and graticule', () => {
  it('draws tiles only for a configured template', () => {
    expect(tileLayer({ url: '', attribution: 'x' })).toBe(null);
    expect(tileLayer(null)).toBe(null);
    expect(tileLayer({ url: 'https://t/{z}/{x}/{y}.png', attribution: '© t' })).toEqual({
      url: 'https://t/{z}/{x}/{y}.png',
      options: { attribution: '© t', maxZoom: 19 },
    });
  });
  it.each([
    [180, 30],
    [40, 10],
    [1, 0.2],
    [0.3, 0.05],
  ])('span %d° gets lines every %d°', (span, step) => {
    expect(graticuleStep(span)).toBe(step);
  });
  it('lays lines on multiples of the step inside the box, clipped to the poles', () => {
    const lines = graticuleLines({ south: 39.75, west: 116.1, north: 40.3, east: 116.6 }, 0.2);
    expect(lines.filter((l) => l.kind === 'lat').map((l) => l.value)).toEqual([39.8, 40, 40.2]);
    expect(lines.filter((l) => l.kind === 'lon').map((l) => l.value)).toEqual([116.2, 116.4, 116.6]);
    const polar = graticuleLines({ south: 80, west: 0, north: 120, east: 10 }, 5);
    expect(Math.max(...polar.filter((l) => l.kind === 'lat').map((l) => l.value))).toBe(90);
  });
  it('bounds the devices', () => {
    expect(devicesBounds([cam, station, sensor])).toEqual([[39.8, 116.2], [40.1, 116.5]]);
    expect(devicesBounds([])).toBe(null);
  });
});
