// Mounting console pages in Vitest (happy-dom): a page gets an API double through `provide`
// and a memory router that accepts every path, as the console's own router would route it.
// Register `afterEach(unmountPage)` in each suite that mounts, so pages never leak into the
// next test.
import { createApp, nextTick } from 'vue';
import { createMemoryHistory, createRouter } from 'vue-router';

let app = null;

// Lets the page's pending requests and the renders they cause settle.
export async function flush() {
  for (let i = 0; i < 5; i++) {
    await new Promise((r) => setTimeout(r, 0));
    await nextTick();
  }
}

// Mounts `component` with `props` at route `path`, `api` provided as 'api'; returns the element
// it is mounted on, after the first requests settled. One page at a time.
export async function mountPage(component, { api, props = {}, path = '/' }) {
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/:p(.*)*', component: { render: () => null } }] });
  const el = document.createElement('div');
  document.body.appendChild(el);
  app = createApp(component, props);
  app.provide('api', api);
  app.use(router);
  await router.push(path);
  app.mount(el);
  await flush();
  return el;
}

// Unmounts the page mounted last and empties the document.
export function unmountPage() {
  app?.unmount();
  app = null;
  document.body.innerHTML = '';
}
