import { startConsole } from '@shared/console.js';

const routes = [
  { path: 'basics', component: () => import('./views/BasicSettings.vue'), meta: { title: '基础配置' } },
  { path: 'other', component: () => import('./views/PartnerSettings.vue'), meta: { title: '第三方配置' } },
  { path: 'vidcam', component: () => import('./views/VideoCameras.vue'), meta: { title: '摄像头配置' } },
];

startConsole({ app: 'admin', title: '野外监测 · 管理控制台', routes });
