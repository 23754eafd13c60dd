// Start-up of a console: session, API client, router with the login page and the navigation
// shell, and the Chinese locale of Element Plus.
import { createApp, h, reactive } from 'vue';
import { createRouter, createWebHistory, RouterView } from 'vue-router';
import { ElConfigProvider } from 'element-plus';
import 'element-plus/es/components/config-provider/style/css';
import zhCn from 'element-plus/es/locale/lang/zh-cn';
import { createApi, errorText } from './api.js';
import { createSession } from './session.js';
import { consolePath } from './links.js';
import ConsoleShell from './components/ConsoleShell.vue';
import HomeRedirect from './components/HomeRedirect.vue';
import './styles.css';

// The navigation menu of /api/ui/menu, loaded once per login, followed by the console's own
// `extra` items (pages the service's menu does not list).
function createMenu(api, app, extra = []) {
  const menu = reactive({ items: [], loading: false, error: '', loaded: false });
  menu.load = async () => {
    menu.loading = true;
    menu.error = '';
    try {
      const reply = await api.get('/api/ui/menu', { app });
      menu.items = [...(Array.isArray(reply.data) ? reply.data : []), ...extra];
      menu.loaded = true;
    } catch (err) {
      menu.error = err.kind === 'auth' ? '' : errorText(err);
    } finally {
      menu.loading = false;
    }
  };
  menu.reset = () => {
    menu.items = [];
    menu.loaded = false;
    menu.error = '';
  };
  return menu;
}

// `app` is the application name sent at login and for the menu ("web" or "admin"); `title` the
// console's name; `routes` the pages (children of the shell, paths without a leading "/"), or a
// function of the API client that returns them; `headerExtra` an optional component shown in
// the page header; `extraMenu` items ({title, url}) shown after the service's menu.
export function startConsole({ app, title, routes, headerExtra = null, extraMenu = [] }) {
  const session = createSession();
  let router = null;
  const api = createApi({
    session,
    onUnauthorized() {
      const current = router.currentRoute.value;
      if (current.name === 'login') return;
      // Before the first navigation has finished (the menu is asked for at start-up) the page
      // the user opened is only known from the address bar.
      const redirect = current.matched.length ? current.fullPath : consolePath(window.location, import.meta.env.BASE_URL);
      router.replace({ name: 'login', query: { redirect, expired: '1' } });
    },
  });
  const menu = createMenu(api, app, extraMenu);
  // With a session from the cookie, the menu is asked for before any page code has loaded.
  if (session.token) menu.load();

  router = createRouter({
    history: createWebHistory(import.meta.env.BASE_URL),
    routes: [
      { path: '/login', name: 'login', component: () => import('./components/LoginView.vue'), meta: { public: true, title: '登录' } },
      {
        path: '/',
        component: ConsoleShell,
        children: [
          { path: '', name: 'home', component: HomeRedirect },
          ...(typeof routes === 'function' ? routes(api) : routes),
          { path: ':rest(.*)*', name: 'notfound', component: () => import('./components/NotFound.vue'), meta: { title: '页面不存在' } },
        ],
      },
    ],
  });
  router.beforeEach((to) => {
    if (to.meta.public || session.token) return true;
    const query = to.name === 'home' ? {} : { redirect: to.fullPath };
    return { name: 'login', query };
  });
  router.afterEach((to) => {
    document.title = to.meta.title ? `${to.meta.title} · ${title}` : title;
  });

  const root = createApp({
    render: () => h(ElConfigProvider, { locale: zhCn }, { default: () => h(RouterView) }),
  });
  root.provide('api', api);
  root.provide('session', session);
  root.provide('menu', menu);
  root.provide('consoleInfo', { app, title, headerExtra });
  root.use(router);
  root.mount('#app');
  return { api, session, router, menu };
}
