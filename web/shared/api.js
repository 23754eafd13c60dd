// Client of the service's JSON API.
//
// Every reply of the service is an envelope {code, data, message}. Codes 200 and 0 mean success
// (0 is what an endpoint answers when it had nothing to say, e.g. a DELETE of the device list);
// any other code is a refusal or a failure and is thrown as an ApiError carrying the envelope's
// message, which the pages show as it is. HTTP status 401 (envelope code 401) means the token is
// no longer valid: the session is cleared and `onUnauthorized` sends the user to the login page.
//
// Arguments travel as query parameters for GET and DELETE (the service reads bodies only for
// POST, PUT and PATCH) and as an application/x-www-form-urlencoded body for POST. The token goes
// in an "Authorization: Bearer" header of every call except the login, never in a URL (where
// logs, histories and Referer headers would keep it).

import { parseJson } from './json.js';

export const SUCCESS_CODES = Object.freeze([0, 200]);
export const DEFAULT_TIMEOUT_MS = 60000; // the service's own write time-out

export class ApiError extends Error {
  // kind: 'reply' (envelope code other than success), 'auth' (token invalid), 'http' (status
  // outside 2xx without an envelope), 'network', 'timeout', 'parse' (body is not an envelope).
  constructor(message, { kind = 'reply', code = null, data = null, status = 0 } = {}) {
    super(message);
    this.name = 'ApiError';
    this.kind = kind;
    this.code = code;
    this.data = data;
    this.status = status;
  }
}

// The text a page shows for a failed call.
export function errorText(err) {
  if (err instanceof ApiError) {
    if (err.kind === 'reply') {
      if (err.code === -1) return `服务器内部错误：${err.message || 'internal server error'}`;
      return err.message || `请求失败（代码 ${err.code}）`;
    }
    return err.message;
  }
  return err && err.message ? `页面错误：${err.message}` : '未知错误';
}

// Encodes call arguments: undefined and null are left out, arrays repeat the key, every other
// value is sent as its text (BigInt identifiers included).
export function encodeParams(params) {
  const search = new URLSearchParams();
  for (const [key, value] of Object.entries(params || {})) {
    if (value === undefined || value === null) continue;
    if (Array.isArray(value)) {
      for (const v of value) search.append(key, String(v));
    } else {
      search.append(key, String(value));
    }
  }
  return search;
}

// Checks that `body` is an envelope; throws 'parse' otherwise.
function asEnvelope(body, status) {
  if (body === null || typeof body !== 'object' || Array.isArray(body) || !('code' in body)) {
    throw new ApiError('服务器返回的数据格式不正确', { kind: 'parse', status });
  }
  return { code: Number(body.code), data: body.data ?? null, message: body.message ?? '' };
}

// Creates the client. `session` provides `token` and `clear()`; `onUnauthorized` runs after a 401
// has cleared it. `fetchImpl` and `timeoutMs` are injectable for tests.
export function createApi({
  session,
  onUnauthorized = () => {},
  fetchImpl = (...args) => globalThis.fetch(...args),
  timeoutMs = DEFAULT_TIMEOUT_MS,
  base = '',
} = {}) {
  async function call(method, path, params = {}, { auth = true } = {}) {
    const args = encodeParams(params);
    let url = base + path;
    const init = { method, headers: { Accept: 'application/json' }, credentials: 'same-origin' };
    if (auth) init.headers.Authorization = `Bearer ${session?.token || ''}`;
    if (method === 'POST') {
      init.headers['Content-Type'] = 'application/x-www-form-urlencoded;charset=UTF-8';
      init.body = args.toString();
    } else {
      const q = args.toString();
      if (q) url += (url.includes('?') ? '&' : '?') + q;
    }

    const abort = new AbortController();
    init.signal = abort.signal;
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      abort.abort();
    }, timeoutMs);

    let res;
    let text;
    try {
      res = await fetchImpl(url, init);
      text = await res.text();
    } catch (e) {
      if (timedOut) throw new ApiError('请求超时，请检查网络后重试', { kind: 'timeout' });
      throw new ApiError('无法连接服务器，请检查网络', { kind: 'network', data: String(e?.message || e) });
    } finally {
      clearTimeout(timer);
    }

    let body;
    try {
      body = parseJson(text);
    } catch {
      body = undefined;
    }

    if (res.status === 401 || (body && typeof body === 'object' && Number(body.code) === 401)) {
      if (auth) {
        session?.clear();
        onUnauthorized();
      }
      const message = (body && body.message) || '登录已失效，请重新登录';
      throw new ApiError(message, { kind: 'auth', code: 401, data: body?.data ?? null, status: 401 });
    }
    if (res.status < 200 || res.status > 299) {
      const message = body && typeof body === 'object' && body.message
        ? body.message
        : `服务器错误（HTTP ${res.status}）`;
      throw new ApiError(message, { kind: 'http', status: res.status, code: body?.code ?? null });
    }
    if (body === undefined) {
      throw new ApiError('服务器返回的数据无法解析', { kind: 'parse', status: res.status });
    }
    const envelope = asEnvelope(body, res.status);
    if (!SUCCESS_CODES.includes(envelope.code)) {
      throw new ApiError(envelope.message, { kind: 'reply', code: envelope.code, data: envelope.data, status: res.status });
    }
    return envelope;
  }

  return {
    get: (path, params, opts) => call('GET', path, params, opts),
    post: (path, params, opts) => call('POST', path, params, opts),
    del: (path, params, opts) => call('DELETE', path, params, opts),
    // POST /api/login; `app` is "web" or "admin". Returns the reply data {name, login, token,
    // expire, role}.
    async login(user, pass, app) {
      const reply = await call('POST', '/api/login', { user, pass, app }, { auth: false });
      return reply.data;
    },
  };
}
