// The login session of a console.
//
// The access token lives in memory for API calls and in the cookie `t` (path "/",
// SameSite=Strict) so that plain links to /api/resource/... and a page reload still carry it.
// The display name is kept in sessionStorage; it is not a secret and only labels the header.
// Both consoles share the cookie: the service accepts any token for any page.

export const TOKEN_COOKIE = 't';
const NAME_KEY = 'ranvel.name';
const ROLE_KEY = 'ranvel.role';

// Value of cookie `name` in a document.cookie text, or '' when it is not set.
export function readCookie(cookieText, name) {
  for (const part of (cookieText || '').split(';')) {
    const eq = part.indexOf('=');
    if (eq < 0) continue;
    if (part.slice(0, eq).trim() !== name) continue;
    const raw = part.slice(eq + 1).trim();
    try {
      return decodeURIComponent(raw);
    } catch {
      return raw;
    }
  }
  return '';
}

// The Set-Cookie style text that stores `value` under `name` for the whole site. A session
// cookie: the service forgets tokens after two hours anyway, so keeping it past the browser's
// life buys nothing. `secure` adds the Secure flag (pages served over HTTPS).
export function tokenCookie(name, value, { secure = false } = {}) {
  let text = `${name}=${encodeURIComponent(value)}; Path=/; SameSite=Strict`;
  if (secure) text += '; Secure';
  return text;
}

// The text that removes the cookie again.
export function expiredCookie(name) {
  return `${name}=; Path=/; Max-Age=0; SameSite=Strict`;
}

function safeStorage(storage) {
  // Storage can throw (privacy modes); the name is cosmetic, so failures are ignored.
  return {
    get(key) {
      try {
        return storage?.getItem(key) || '';
      } catch {
        return '';
      }
    },
    set(key, value) {
      try {
        if (value) storage?.setItem(key, value);
        else storage?.removeItem(key);
      } catch {
        /* cosmetic value only */
      }
    },
  };
}

// Creates the session of one page. `doc` is the document whose cookies hold the token and
// `storage` the sessionStorage for the display name; both are injectable for tests.
// Not shared between pages; all calls run on the page's single thread.
export function createSession({
  doc = globalThis.document,
  storage = globalThis.sessionStorage,
  secure = globalThis.location?.protocol === 'https:',
} = {}) {
  const store = safeStorage(storage);
  let token = doc ? readCookie(doc.cookie, TOKEN_COOKIE) : '';
  let name = token ? store.get(NAME_KEY) : '';
  let role = token ? store.get(ROLE_KEY) : '';

  return {
    get token() {
      return token;
    },
    get name() {
      return name;
    },
    // The login's role ("viewer", "ranger", "admin"); '' when unknown. Only labels the page and
    // hides what the role cannot do: the service decides.
    get role() {
      return role;
    },
    // Stores a new login: `token` from the login reply, `name` the display name, `newRole` its role.
    start(newToken, displayName, newRole = '') {
      token = String(newToken || '');
      name = String(displayName || '');
      role = String(newRole || '');
      if (doc) doc.cookie = tokenCookie(TOKEN_COOKIE, token, { secure });
      store.set(NAME_KEY, name);
      store.set(ROLE_KEY, role);
    },
    // Forgets the token (logout, or the service said it is no longer valid).
    clear() {
      token = '';
      name = '';
      role = '';
      if (doc) doc.cookie = expiredCookie(TOKEN_COOKIE);
      store.set(NAME_KEY, '');
      store.set(ROLE_KEY, '');
    },
  };
}
