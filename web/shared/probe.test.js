import { describe, expect, it } from 'vitest';
import { OPENAPI_FIELDS, probeErrors } from './probe.js';

describe('probeErrors', () => {
  const keys = OPENAPI_FIELDS.map((f) => f.key);

  it('names each address the service could not reach', () => {
    const data = {
      station_hb: 'a.example:81/hb', station_hb_val: 'http://a.example:81/hb', station_hb_err: 0,
      ircam_hb: '', ircam_hb_val: '', ircam_hb_err: 1,
      ircam_data: 'http://b/d', ircam_data_val: 'http://b/d', ircam_data_err: 1,
      iot_hb: 'https://c/x', iot_hb_val: 'https://c/x', iot_hb_err: 0,
      iot_data: '', iot_data_val: '', iot_data_err: 1,
    };
    expect(probeErrors(data, keys)).toEqual({
      station_hb: '无法访问 http://a.example:81/hb（需返回 HTTP 200）',
      iot_hb: '无法访问 https://c/x（需返回 HTTP 200）',
    });
  });

  it('reads the monitor address reply', () => {
    expect(probeErrors({ name: 'm', addr: 'http://x:9', addr_err: 0 }, ['addr'])).toEqual({ addr: '无法访问 http://x:9（需返回 HTTP 200）' });
  });

  it('finds nothing in a reply without probe results', () => {
    expect(probeErrors(null, keys)).toEqual({});
    expect(probeErrors('error', keys)).toEqual({});
  });
});
