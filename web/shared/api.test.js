import { afterEach, describe, expect, it, vi } from 'vitest';
import { ApiError, createApi, encodeParams, errorText } from './api.js';

// A fetch double that answers every call with one canned response and records the calls.
function fakeFetch({ status = 200, body = '{"code":200,"data":null,"message":"ok"}' } = {}) {
  const calls = [];
  const fn = async (url, init) => {
    calls.push({ url, init });
    return { status, text: async () => body };
  };
  fn.calls = calls;
  return fn;
}

function fakeSession(token = 'abc123') {
  return {
    token,
    cleared: 0,
    clear() {
      this.token = '';
      this.cleared += 1;
    },
  };
}

describe('request encoding', () => {
  it('GET puts the arguments in the query string and the token in the Authorization header', async () => {
    const fetchImpl = fakeFetch();
    const api = createApi({ session: fakeSession('tok'), fetchImpl });
    await api.get('/api/ui/device', { category: 'camera', status: undefined, zorid: null, page: 2, s: ['1', '2'] });
    const { url, init } = fetchImpl.calls[0];
    expect(init.method).toBe('GET');
    expect(init.body).toBeUndefined();
    const q = new URL(url, 'http://x').searchParams;
    expect(q.get('category')).toBe('camera');
    expect(q.get('page')).toBe('2');
    expect(q.getAll('s')).toEqual(['1', '2']);
    expect(q.has('t')).toBe(false);
    expect(url).not.toContain('tok');
    expect(init.headers.Authorization).toBe('Bearer tok');
    expect(q.has('status')).toBe(false);
    expect(q.has('zorid')).toBe(false);
  });

  it('POST sends a url-encoded body and the token in the Authorization header', async () => {
    const fetchImpl = fakeFetch();
    const api = createApi({ session: fakeSession('tok'), fetchImpl });
    await api.post('/api/ui/device', { category: 'camera', zorid: 12345678901234567890n, name: '溪边 & 林' });
    const { url, init } = fetchImpl.calls[0];
    expect(url).toBe('/api/ui/device');
    expect(init.headers['Content-Type']).toMatch(/^application\/x-www-form-urlencoded/);
    const form = new URLSearchParams(init.body);
    expect(form.get('zorid')).toBe('12345678901234567890');
    expect(form.get('name')).toBe('溪边 & 林');
    expect(form.has('t')).toBe(false);
    expect(init.headers.Authorization).toBe('Bearer tok');
  });

  it('DELETE carries its arguments in the query string', async () => {
    const fetchImpl = fakeFetch();
    const api = createApi({ session: fakeSession('tok'), fetchImpl });
    await api.del('/api/ui/vidcam', { id: 7 });
    const { url, init } = fetchImpl.calls[0];
    expect(init.method).toBe('DELETE');
    expect(init.body).toBeUndefined();
    expect(new URL(url, 'http://x').searchParams.get('id')).toBe('7');
  });

  it('login sends user, pass and app without a token and returns the reply data', async () => {
    const fetchImpl = fakeFetch({
      body: '{"code":200,"data":{"name":"护林员","login":"ranger","token":"ff00","expire":1},"message":"OK"}',
    });
    const api = createApi({ session: fakeSession('old'), fetchImpl });
    const data = await api.login('ranger', 'p&ss', 'web');
    expect(data.token).toBe('ff00');
    const form = new URLSearchParams(fetchImpl.calls[0].init.body);
    expect([form.get('user'), form.get('pass'), form.get('app'), form.has('t')]).toEqual(['ranger', 'p&ss', 'web', false]);
    expect(fetchImpl.calls[0].init.headers.Authorization).toBeUndefined();
  });

  it('encodeParams keeps empty texts, which the service treats as given', () => {
    expect(encodeParams({ name: '', id: 0 }).toString()).toBe('name=&id=0');
  });
});

describe('reply mapping', () => {
  const cases = [
    { name: 'code 200 is success', status: 200, body: '{"code":200,"data":{"total":1},"message":"ok"}', ok: { code: 200, data: { total: 1 }, message: 'ok' } },
    { name: 'code 0 (nothing to say) is success', status: 200, body: '{"code":0,"data":null,"message":""}', ok: { code: 0, data: null, message: '' } },
    {
      name: 'a refusal carries the envelope message',
      status: 200,
      body: '{"code":403,"data":null,"message":"当前资源信息不存在"}',
      err: { kind: 'reply', code: 403, text: '当前资源信息不存在' },
    },
    {
      name: 'an internal failure is shown as such',
      status: 200,
      body: '{"code":-1,"data":"Error 1146: table missing","message":"internal server error"}',
      err: { kind: 'reply', code: -1, text: '服务器内部错误：internal server error', data: 'Error 1146: table missing' },
    },
    {
      name: 'a refusal without message names its code',
      status: 200,
      body: '{"code":405,"data":null,"message":""}',
      err: { kind: 'reply', code: 405, text: '请求失败（代码 405）' },
    },
    { name: 'HTTP error without envelope', status: 502, body: '<html>Bad Gateway</html>', err: { kind: 'http', code: null, text: '服务器错误（HTTP 502）' } },
    { name: 'body that is not JSON', status: 200, body: 'Not Found', err: { kind: 'parse', code: null, text: '服务器返回的数据无法解析' } },
    { name: 'JSON that is not an envelope', status: 200, body: '[1,2]', err: { kind: 'parse', code: null, text: '服务器返回的数据格式不正确' } },
  ];

  for (const c of cases) {
    it(c.name, async () => {
      const session = fakeSession();
      const onUnauthorized = vi.fn();
      const api = createApi({ session, onUnauthorized, fetchImpl: fakeFetch({ status: c.status, body: c.body }) });
      const call = api.get('/api/ui/download', {});
      if (c.ok) {
        await expect(call).resolves.toStrictEqual(c.ok);
      } else {
        const err = await call.catch((e) => e);
        expect(err).toBeInstanceOf(ApiError);
        expect(err.kind).toBe(c.err.kind);
        expect(err.code).toBe(c.err.code);
        expect(errorText(err)).toBe(c.err.text);
        if (c.err.data !== undefined) expect(err.data).toBe(c.err.data);
      }
      // Only a 401 may end the session.
      expect(session.cleared).toBe(0);
      expect(onUnauthorized).not.toHaveBeenCalled();
    });
  }

  it('HTTP 401 clears the session and reports it once', async () => {
    const session = fakeSession();
    const onUnauthorized = vi.fn();
    const body = '{\n    "code": 401,\n    "data": "0",\n    "message": "用户token失效"\n}\n';
    const api = createApi({ session, onUnauthorized, fetchImpl: fakeFetch({ status: 401, body }) });
    const err = await api.get('/api/ui/menu', { app: 'web' }).catch((e) => e);
    expect(err.kind).toBe('auth');
    expect(errorText(err)).toBe('用户token失效');
    expect(session.token).toBe('');
    expect(session.cleared).toBe(1);
    expect(onUnauthorized).toHaveBeenCalledTimes(1);
  });

  it('a network failure is reported as such', async () => {
    const api = createApi({
      session: fakeSession(),
      fetchImpl: async () => {
        throw new TypeError('Failed to fetch');
      },
    });
    const err = await api.get('/api/ui/device', {}).catch((e) => e);
    expect(err.kind).toBe('network');
    expect(errorText(err)).toBe('无法连接服务器，请检查网络');
  });

  it('keeps wide device identifiers exact', async () => {
    const body = '{"code":200,"data":{"total":1,"list":[{"zorid":9223372036854775807}]},"message":"ok"}';
    const api = createApi({ session: fakeSession(), fetchImpl: fakeFetch({ body }) });
    const reply = await api.get('/api/ui/device', {});
    expect(reply.data.list[0].zorid).toBe(9223372036854775807n);
  });
});

describe('time-out', () => {
  afterEach(() => vi.useRealTimers());

  it('aborts a call that outlives the time-out', async () => {
    vi.useFakeTimers();
    let signal;
    const fetchImpl = (url, init) =>
      new Promise((_resolve, reject) => {
        signal = init.signal;
        init.signal.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
      });
    const api = createApi({ session: fakeSession(), fetchImpl, timeoutMs: 5000 });
    const call = api.get('/api/ui/ircam', {}).catch((e) => e);
    await vi.advanceTimersByTimeAsync(4999);
    expect(signal.aborted).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    const err = await call;
    expect(signal.aborted).toBe(true);
    expect(err.kind).toBe('timeout');
    expect(errorText(err)).toBe('请求超时，请检查网络后重试');
  });
});
