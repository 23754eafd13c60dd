// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from 'vitest';
import DeviceList from './DeviceList.vue';
import { flush, mountPage, unmountPage } from '../testing/mount_page.js';

// An API double: answers GET list requests from `pages`, records every call.
function fakeApi(list, alerts = []) {
  const calls = [];
  return {
    calls,
    async get(path, params) {
      calls.push({ method: 'GET', path, params });
      if (path === '/api/ui/alert') return { code: 200, data: { total: alerts.length, list: alerts }, message: 'ok' };
      if (params.slabel) return { code: 200, data: [{ label: '正常', val: '1' }, { label: '异常', val: '0' }], message: 'ok' };
      return { code: 200, data: { total: list.length, list }, message: 'ok' };
    },
    async post(path, params) {
      calls.push({ method: 'POST', path, params });
      return { code: 200, data: null, message: 'ok' };
    },
  };
}

afterEach(unmountPage);

async function mount(category, list, alerts = []) {
  const api = fakeApi(list, alerts);
  const el = await mountPage(DeviceList, { api, props: { category }, path: '/device/camera' });
  return { api, el };
}

const own = { zorid: 2001, name: '溪边', longitude: '118.7800', latitude: '31.9800', power: '86%', disk: '25.00G/30.00G', status: 1, status_lable: '正常', updated_date: '2024-05-01 08:30:00' };
const partner = { zorid: '861300000000000', name: '合作相机-01', longitude: '118.9', latitude: '32.05', status: 0, status_lable: '异常', updated_date: '2024-04-29 08:30:00' };

// Mounting Element Plus pages is slow on a busy machine.
describe('DeviceList', { timeout: 30000 }, () => {
  it('asks for the first page of its category and offers editing for own devices only', async () => {
    const { api, el } = await mount('camera', [own, partner]);
    const list = api.calls.find((c) => c.method === 'GET' && !c.params.slabel);
    expect(list.params).toMatchObject({ category: 'camera', page: 1, limit: 10 });
    expect(list.params.status).toBeUndefined();
    // (el-table also renders each column's template once, hidden, outside its body.)
    expect(el.querySelectorAll('.el-table__body [data-test=open-camera]')).toHaveLength(2);
    expect(el.querySelectorAll('.el-table__body [data-test=edit]')).toHaveLength(1);
  });

  it('shows the open alert conditions on the own rows they concern', async () => {
    const alerts = [
      { zorid: '2001', condition: 'battery_low', state: 'open' },
      { zorid: '861300000000000', condition: 'camera_offline', state: 'open' }, // a partner's imei: not an own row
    ];
    const { api, el } = await mount('camera', [own, partner], alerts);
    const asked = api.calls.find((c) => c.path === '/api/ui/alert');
    expect(asked.params).toMatchObject({ kind: 'camera', state: 'open,acknowledged' });
    const tags = [...el.querySelectorAll('.el-table__body [data-test=row-condition]')].map((t) => t.textContent.trim());
    expect(tags).toEqual(['电量低']);
  });

  const editCases = [
    { name: 'sends only the changed alias', input: { 'edit-name': '溪边新址' }, posted: { category: 'camera', zorid: 2001, name: '溪边新址' } },
    { name: 'refuses a longitude out of range', input: { 'edit-longitude': '200' }, posted: null, error: '经度应在 -180 到 180 之间' },
    { name: 'posts nothing when nothing changed', input: {}, posted: null },
  ];
  for (const c of editCases) {
    it(`inline edit ${c.name}`, async () => {
      const { api, el } = await mount('camera', [own, partner]);
      el.querySelector('.el-table__body [data-test=edit]').click();
      await flush();
      for (const [field, value] of Object.entries(c.input)) {
        const input = el.querySelector(`.el-table__body input[data-test=${field}]`);
        input.value = value;
        input.dispatchEvent(new Event('input'));
      }
      await flush();
      el.querySelector('.el-table__body [data-test=edit-save]').click();
      await flush();
      const posts = api.calls.filter((call) => call.method === 'POST');
      if (c.posted) {
        expect(posts).toHaveLength(1);
        expect(posts[0].path).toBe('/api/ui/device');
        expect(posts[0].params).toEqual(c.posted);
      } else {
        expect(posts).toHaveLength(0);
      }
      if (c.error) expect(el.textContent).toContain(c.error);
    });
  }
});
