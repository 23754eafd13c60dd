import { startConsole } from '@shared/console.js';

const routes = [
  { path: 'basics', component: () => import('./views/BasicSettings.vue'), meta: { title: '基础配置' } },
  { path: 'other', component: () => import('./views/PartnerSettings.vue'), meta: { title: '第三方配置' } },
  { path: 'vidcam', component: () => import('./views/VideoCameras.vue'), meta: { title: '摄像头配置' } },
  { path: 'accounts', component: () => import('./views/Accounts.vue'), meta: { title: '账号管理' } },
  { path: 'audit', component: () => import('./views/AuditLog.vue'), meta: { title: '审计日志' } },
];

// Accounts and the audit log are pages of this console only: the service's admin menu keeps
// its three settings items.
const extraMenu = [
  { title: '账号管理', url: '/accounts' },
  { title: '审计日志', url: '/audit' },
];

startConsole({ app: 'admin', title: '野外监测 · 管理控制台', routes, extraMenu });
