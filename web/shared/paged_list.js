// State of one paged list page: the current page and page size, the rows, loading and error.
//
// `fetchPage({page, limit})` asks the service for one page and resolves to the reply data, an
// object with `total` and `list` (other members, such as counts or headings, stay available as
// `extra`). On a slow link a user often changes a filter while the previous page is still
// loading; only the reply of the latest request is applied, earlier ones are dropped.

import { reactive } from 'vue';
import { ApiError, errorText } from './api.js';
import { pageToReload } from './paging.js';

export function usePagedList(fetchPage, { limit = 10 } = {}) {
  const state = reactive({
    page: 1,
    limit,
    total: 0,
    list: [],
    extra: {},
    loading: false,
    error: '',
    loaded: false, // a reply (or an error) has been received at least once
  });
  let latest = 0;

  async function load() {
    const ticket = ++latest;
    state.loading = true;
    state.error = '';
    try {
      const data = (await fetchPage({ page: state.page, limit: state.limit })) || {};
      if (ticket !== latest) return;
      const list = Array.isArray(data.list) ? data.list : [];
      const total = Number(data.total) || 0;
      const retry = pageToReload(state.page, total, state.limit, list.length);
      if (retry !== null) {
        state.page = retry;
        await load();
        return;
      }
      const { list: _l, total: _t, ...extra } = data;
      state.list = list;
      state.total = total;
      state.extra = extra;
      state.loaded = true;
    } catch (err) {
      if (ticket !== latest) return;
      state.list = [];
      state.total = 0;
      state.loaded = true;
      // A 401 has already sent the user to the login page; nothing to show here.
      state.error = err instanceof ApiError && err.kind === 'auth' ? '' : errorText(err);
    } finally {
      if (ticket === latest) state.loading = false;
    }
  }

  return {
    state,
    load,
    // Goes to page `page` and loads it.
    setPage(page) {
      state.page = Math.max(1, Number(page) || 1);
      return load();
    },
    // Changes the page size; the first page is shown again.
    setLimit(newLimit) {
      state.limit = Math.max(1, Number(newLimit) || limit);
      state.page = 1;
      return load();
    },
    // Starts again from page 1 (a filter changed).
    reset() {
      state.page = 1;
      return load();
    },
  };
}
