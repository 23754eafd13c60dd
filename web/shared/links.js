// Addresses of files the pages link to.

// Resized copies the file server keeps beside each photo: the suffix is appended to the whole
// file name (a.jpg -> a.jpg_200x0).
export const THUMB_SUFFIX = '_200x0';
export const PREVIEW_SUFFIX = '_800x0';

export function thumbUrl(url) {
  return url ? url + THUMB_SUFFIX : '';
}

export function previewUrl(url) {
  return url ? url + PREVIEW_SUFFIX : '';
}

const RESOURCE_PATH = '/api/resource/';

// Download links of the service read "http://<addr>/api/resource/<name>", with <addr> from the
// service's configuration. The consoles are always served by that same service, so the link is
// followed on the page's own origin: a configured address that the user's laptop cannot reach
// (a loopback or internal name) then still works. Links of other shapes are returned unchanged.
export function serviceLink(link, origin) {
  if (!link) return '';
  const text = String(link);
  const at = text.indexOf(RESOURCE_PATH);
  if (at < 0) return text;
  const name = text.slice(at + RESOURCE_PATH.length);
  if (!name) return ''; // not packed yet: the link names no file
  return (origin || '') + RESOURCE_PATH + name;
}

// The console route of a browser location: its path below the console's base path ("/web/"),
// with the query string. A location outside the base is taken whole.
export function consolePath(location, base) {
  const root = String(base || '/').replace(/\/$/, '');
  const { pathname, search } = location;
  let path = pathname;
  if (root && (pathname === root || pathname.startsWith(`${root}/`))) path = pathname.slice(root.length);
  return (path || '/') + (search || '');
}

// The page to open after login: the `redirect` query value when it is a path of this console,
// else the console's root. Absolute and protocol-relative addresses ("//host/...") are refused,
// so a crafted login link cannot send the user to another site.
export function safeRedirect(value) {
  if (typeof value !== 'string' || !value.startsWith('/')) return '/';
  if (value.startsWith('//') || value.startsWith('/\\') || value.includes('\\')) return '/';
  return value;
}
