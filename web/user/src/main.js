import { startConsole } from '@shared/console.js';
import HeaderExtras from './components/HeaderExtras.vue';
import { prefetchDevices } from './device_prefetch.js';

// Pages under the routes of the menu; each is loaded when first opened.
const routes = (api) => [
  {
    path: 'device/station',
    component: () => import('./views/DeviceList.vue'),
    props: { category: 'station' },
    meta: { title: '基站' },
    beforeEnter: () => prefetchDevices(api, 'station'),
  },
  {
    path: 'device/camera',
    component: () => import('./views/DeviceList.vue'),
    props: { category: 'camera' },
    meta: { title: '红外相机' },
    beforeEnter: () => prefetchDevices(api, 'camera'),
  },
  { path: 'device/camera/:zorid', component: () => import('./views/CameraDetail.vue'), props: true, meta: { title: '相机资源' } },
  { path: 'device/ondemand', component: () => import('./views/OnDemandList.vue'), meta: { title: '点播任务' } },
  { path: 'device/sensor', component: () => import('./views/SensorList.vue'), meta: { title: '环境传感器' } },
  { path: 'device/cam', component: () => import('./views/VideoCameraList.vue'), meta: { title: '摄像头' } },
  { path: 'device/download', component: () => import('./views/DownloadList.vue'), meta: { title: '下载列表' } },
  { path: 'device/alert', component: () => import('./views/AlertList.vue'), meta: { title: '设备告警' } },
  { path: 'device/map', component: () => import('./views/DeviceMap.vue'), meta: { title: '设备地图' } },
  { path: 'device/review', component: () => import('./views/ReviewQueue.vue'), meta: { title: '物种标注' } },
  { path: 'device/report', component: () => import('./views/SurveyReport.vue'), meta: { title: '调查报告' } },
];

startConsole({ app: 'web', title: '野外监测 · 用户控制台', routes, headerExtra: HeaderExtras });
