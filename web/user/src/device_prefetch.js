// The first page of the station and camera lists is asked for as soon as the route is entered,
// in parallel with the page's code.
import { prefetch, takePrefetched } from '@shared/prefetch.js';

export const FIRST_PAGE_LIMIT = 10;

function key(category, page, limit) {
  return `device:${category}:${page}:${limit}`;
}

export function prefetchDevices(api, category) {
  prefetch(key(category, 1, FIRST_PAGE_LIMIT), () => api.get('/api/ui/device', { category, page: 1, limit: FIRST_PAGE_LIMIT }));
}

// The prefetched reply for an unfiltered page, or null.
export function takeDevices(category, page, limit) {
  return takePrefetched(key(category, page, limit));
}
