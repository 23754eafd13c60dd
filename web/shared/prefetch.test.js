import { describe, expect, it } from 'vitest';
import { prefetch, takePrefetched } from './prefetch.js';

describe('prefetch', () => {
  it('hands a started request to the page once', async () => {
    let calls = 0;
    prefetch('device:camera', async () => ++calls, 1000);
    const first = takePrefetched('device:camera', { now: 1500 });
    expect(await first).toBe(1);
    expect(takePrefetched('device:camera', { now: 1500 })).toBeNull();
    expect(calls).toBe(1);
  });

  it('does not hand out a reply for another request or an old one', async () => {
    prefetch('device:station', async () => 'a', 0);
    expect(takePrefetched('device:camera', { now: 10 })).toBeNull();
    expect(takePrefetched('device:station', { now: 6000 })).toBeNull();
  });

  it('passes a failure on to the page that takes it', async () => {
    prefetch('k', async () => {
      throw new Error('offline');
    }, 0);
    await expect(takePrefetched('k', { now: 1 })).rejects.toThrow('offline');
  });
});
