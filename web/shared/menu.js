// Navigation helpers for the menu of /api/ui/menu.

// The menu item the page at `path` belongs to: the item whose route is the path or its longest
// leading part ending at a "/" (a camera's page /device/camera/2001 belongs to /device/camera,
// not to /device/cam). Null when no item matches.
export function activeMenuItem(items, path) {
  let best = null;
  for (const item of items || []) {
    const url = String(item?.url || '');
    if (!url) continue;
    const prefix = url.endsWith('/') ? url : `${url}/`;
    if (path === url || path.startsWith(prefix)) {
      if (!best || url.length > best.url.length) best = item;
    }
  }
  return best;
}

// Address of a menu icon: icon names are files of the console's public directory.
export function iconSrc(icon, base) {
  if (!icon) return '';
  return /^(https?:)?\//.test(icon) ? icon : `${base}${icon}`;
}
