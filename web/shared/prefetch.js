// Early start of a page's first request. A route guard starts the request while the page's code
// is still being fetched, and the page takes the reply instead of asking again, so on a slow link
// the two round trips overlap. A prefetched reply is used once, and only for the same request
// made within `maxAgeMs`.

const pending = new Map(); // key -> {promise, at}

export function prefetch(key, start, now = Date.now()) {
  const promise = start();
  promise.catch(() => {}); // the page sees the failure when it takes the reply
  pending.set(key, { promise, at: now });
  return promise;
}

// The prefetched reply for `key`, or null when there is none (or it is stale).
export function takePrefetched(key, { maxAgeMs = 5000, now = Date.now() } = {}) {
  const entry = pending.get(key);
  if (!entry) return null;
  pending.delete(key);
  return now - entry.at <= maxAgeMs ? entry.promise : null;
}
