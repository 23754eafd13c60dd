// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from 'vitest';
import AlertList from './AlertList.vue';
import AlertBell from '../components/AlertBell.vue';
import { openAlerts } from '../alerts.js';
import { flush, mountPage, unmountPage } from '../testing/mount_page.js';

// An API double over a list of alerts: filters by state, acknowledges by id, counts open ones.
function fakeApi(alerts) {
  const calls = [];
  return {
    calls,
    async get(path, params) {
      calls.push({ method: 'GET', path, params });
      if (params.count) return { code: 200, data: { open: alerts.filter((a) => a.state === 'open').length }, message: 'ok' };
      const states = params.state ? params.state.split(',') : null;
      const list = alerts.filter((a) => !states || states.includes(a.state));
      return { code: 200, data: { total: list.length, list }, message: 'ok' };
    },
    async post(path, params) {
      calls.push({ method: 'POST', path, params });
      const a = alerts.find((x) => x.id === params.id);
      a.state = 'acknowledged';
      a.acknowledged_by = 'ranger';
      a.acknowledged_at = '2024-05-01 09:00:00';
      return { code: 200, data: a, message: 'ok' };
    },
  };
}

afterEach(unmountPage);

const mount = (component, api) => mountPage(component, { api, path: '/device/alert' });

const sample = () => [
  { id: 2, device_kind: 'camera', zorid: '7001', name: '北坡', condition: 'camera_offline', state: 'open', opened: '2024-05-01 08:30:00', cleared: null, acknowledged_by: '', acknowledged_at: null },
  { id: 1, device_kind: 'sensor', zorid: '9', name: 's', condition: 'sensor_offline', state: 'cleared', opened: '2024-05-01 07:00:00', cleared: '2024-05-01 08:00:00', acknowledged_by: '', acknowledged_at: null },
];

describe('AlertList', { timeout: 30000 }, () => {
  it('opens on the open alerts and acknowledges one, refreshing the list and the bell', async () => {
    const api = fakeApi(sample());
    const el = await mount(AlertList, api);
    expect(api.calls[0]).toMatchObject({ path: '/api/ui/alert', params: { state: 'open', page: 1, limit: 10 } });
    const rows = el.querySelectorAll('.el-table__body [data-test=alert-condition]');
    expect([...rows].map((r) => r.textContent)).toEqual(['相机离线']);

    el.querySelector('.el-table__body [data-test=alert-ack]').click();
    await flush();
    const post = api.calls.find((c) => c.method === 'POST');
    expect(post).toEqual({ method: 'POST', path: '/api/ui/alert', params: { id: 2 } });
    // The acknowledged alert leaves the open list, and the bell is asked again.
    expect(el.querySelectorAll('.el-table__body [data-test=alert-ack]')).toHaveLength(0);
    expect(api.calls.some((c) => c.params.count)).toBe(true);
    expect(openAlerts.count).toBe(0);
  });
});

describe('AlertBell', { timeout: 30000 }, () => {
  it('shows the open count and links to the alert list', async () => {
    const api = fakeApi(sample());
    const el = await mount(AlertBell, api);
    expect(openAlerts.count).toBe(1);
    expect(el.querySelector('[data-test=alert-count] sup')?.textContent.trim()).toBe('1');
    expect(el.querySelector('a[data-test=alert-bell]').getAttribute('href')).toBe('/device/alert');
  });
});
