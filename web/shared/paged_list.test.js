import { describe, expect, it } from 'vitest';
import { ApiError } from './api.js';
import { usePagedList } from './paged_list.js';

// A fetchPage double whose replies the test releases by hand, in any order.
function controlledFetch() {
  const pending = [];
  const fn = (args) =>
    new Promise((resolve, reject) => {
      pending.push({ args, resolve, reject });
    });
  fn.pending = pending;
  return fn;
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe('usePagedList', () => {
  it('applies only the reply of the latest request', async () => {
    const fetchPage = controlledFetch();
    const { state, load, reset } = usePagedList(fetchPage);
    const first = load();
    const second = reset();
    expect(state.loading).toBe(true);
    fetchPage.pending[1].resolve({ total: 1, list: [{ zorid: 2 }] });
    await second;
    fetchPage.pending[0].resolve({ total: 2, list: [{ zorid: 1 }, { zorid: 3 }] });
    await first;
    expect(state.list).toEqual([{ zorid: 2 }]);
    expect(state.total).toBe(1);
    expect(state.loading).toBe(false);
  });

  it('keeps loading while a newer request is open, even if an older one fails', async () => {
    const fetchPage = controlledFetch();
    const { state, load } = usePagedList(fetchPage);
    const first = load();
    load();
    fetchPage.pending[0].reject(new ApiError('boom', { kind: 'network' }));
    await first;
    expect(state.loading).toBe(true);
    expect(state.error).toBe('');
  });

  it('moves back to the new last page when its rows are gone', async () => {
    const replies = { 3: { total: 20, list: [] }, 2: { total: 20, list: new Array(10).fill({}) } };
    const asked = [];
    const { state, setPage } = usePagedList(async ({ page }) => {
      asked.push(page);
      return replies[page];
    });
    await setPage(3);
    expect(asked).toEqual([3, 2]);
    expect(state.page).toBe(2);
    expect(state.list).toHaveLength(10);
  });

  it('passes page and limit and keeps the other reply members', async () => {
    const asked = [];
    const { state, setLimit } = usePagedList(async (args) => {
      asked.push(args);
      return { total: 37, photo_t: 20, list: [{ id: 'a.jpg' }] };
    }, { limit: 12 });
    state.page = 3;
    await setLimit(24);
    expect(asked).toEqual([{ page: 1, limit: 24 }]);
    expect(state.extra).toEqual({ photo_t: 20 });
  });

  it('shows the error of a failed load and empties the list', async () => {
    let fail = false;
    const { state, load } = usePagedList(async () => {
      if (fail) throw new ApiError('当前设备信息不存在', { kind: 'reply', code: 403 });
      return { total: 1, list: [{}] };
    });
    await load();
    fail = true;
    await load();
    await flush();
    expect(state.error).toBe('当前设备信息不存在');
    expect(state.list).toEqual([]);
    expect(state.loading).toBe(false);
  });

  it('shows nothing for a token failure, which leads to the login page', async () => {
    const { state, load } = usePagedList(async () => {
      throw new ApiError('用户token失效', { kind: 'auth', code: 401 });
    });
    await load();
    expect(state.error).toBe('');
    expect(state.loaded).toBe(true);
  });
});
