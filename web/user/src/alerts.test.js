import { describe, expect, it } from 'vitest';
import {
  alertQuery,
  bindAlerts,
  canAcknowledge,
  conditionText,
  conditionsByZorid,
  fetchDeviceConditions,
  openAlerts,
  refreshOpenAlerts,
  stateTag,
} from './alerts.js';

describe('alertQuery', () => {
  it.each([
    [{}, { page: 1, limit: 10 }],
    [{ state: ['open', 'acknowledged'], kind: 'camera' }, { page: 1, limit: 10, state: 'open,acknowledged', kind: 'camera' }],
    [{ state: [], condition: '', zorid: '  ' }, { page: 1, limit: 10 }],
    [{ condition: ['battery_low', ''], zorid: ' 7001 ' }, { page: 1, limit: 10, condition: 'battery_low', zorid: '7001' }],
  ])('%j', (filters, want) => {
    expect(alertQuery(filters, 1, 10)).toEqual(want);
  });
});

describe('texts', () => {
  it('names the conditions and falls back to the raw value', () => {
    expect(conditionText('storage_low')).toBe('存储不足');
    expect(conditionText('new_thing')).toBe('new_thing');
    expect(stateTag('open')).toBe('danger');
    expect(stateTag('odd')).toBe('info');
  });
  it('offers acknowledging only open alerts', () => {
    expect([{ state: 'open' }, { state: 'acknowledged' }, { state: 'cleared' }].map(canAcknowledge)).toEqual([true, false, false]);
  });
});

describe('conditionsByZorid', () => {
  it('groups uncleared conditions by zorid text, once each', () => {
    const m = conditionsByZorid([
      { zorid: '9007199254740993', condition: 'camera_offline', state: 'open' },
      { zorid: '9007199254740993', condition: 'battery_low', state: 'acknowledged' },
      { zorid: '9007199254740993', condition: 'battery_low', state: 'open' },
      { zorid: '12', condition: 'storage_low', state: 'cleared' },
    ]);
    expect([...m.entries()]).toEqual([['9007199254740993', ['camera_offline', 'battery_low']]]);
  });
});

describe('open count', () => {
  it('reads data.open and forgets the count when the request fails', async () => {
    const calls = [];
    let fail = false;
    bindAlerts({
      async get(path, params) {
        calls.push({ path, params });
        if (fail) throw new Error('down');
        return { code: 200, data: { open: 3 } };
      },
    });
    await refreshOpenAlerts();
    expect(openAlerts.count).toBe(3);
    expect(calls[0]).toEqual({ path: '/api/ui/alert', params: { count: 1 } });
    fail = true;
    await refreshOpenAlerts();
    expect(openAlerts.count).toBe(null);
  });
  it('asks for the uncleared alerts of one kind to mark device rows', async () => {
    const calls = [];
    const m = await fetchDeviceConditions(
      {
        async get(path, params) {
          calls.push(params);
          return { data: { total: 1, list: [{ zorid: '5', condition: 'camera_offline', state: 'open' }] } };
        },
      },
      'camera',
    );
    expect(calls[0]).toMatchObject({ state: 'open,acknowledged', kind: 'camera' });
    expect(m.get('5')).toEqual(['camera_offline']);
  });
});
