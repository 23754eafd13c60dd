// Sample data of the development mock: base stations, IR cameras (own and partner), their
// resources and on-demand requests, sensors with a reading history, download requests and video
// cameras. Times are relative to the moment the mock starts.

const HOUR = 3600 * 1000;

function pad(n, w = 2) {
  return String(n).padStart(w, '0');
}

// Local "2024-05-01 08:30:00" text of a Date or of Unix milliseconds.
export function localText(t) {
  const d = new Date(t);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

// RFC 3339 local time with offset, as the service writes database times.
export function rfc3339(t) {
  const d = new Date(t);
  const off = -d.getTimezoneOffset();
  const sign = off >= 0 ? '+' : '-';
  const abs = Math.abs(off);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}.${pad(d.getMilliseconds(), 3)}${sign}${pad(Math.floor(abs / 60))}:${pad(abs % 60)}`;
}

function compact(t) {
  return localText(t).replace(/[-: ]/g, '');
}

// A small deterministic pseudo-random sequence (mulberry32).
function rng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const STATION_NAMES = ['保护站一号基站', '东坡基站', '北沟基站', '西岭基站', '南河口基站', '大坪基站', '石门基站', '松林基站', '鹰嘴岩基站', '龙潭基站', '草甸基站', '哨卡基站', '溪口基站', '白岩基站'];
const CAMERA_NAMES = ['溪边红外相机', '兽道口', '山脊红外相机', '竹林', '水源地', '岩洞外', '林缘样线3', '高山草甸', '倒木旁', '盐井', '冷杉林', '沟谷1号', '沟谷2号', '鞍部', '旧伐区', '溪源', '石滩', '栎树林', '崖壁下', '林窗', '老路口', '巡护道6', '巡护道7', '箭竹丛', '山顶'];

export function buildData(now = Date.now()) {
  const rand = rng(20240501);
  const devices = [];
  const partners = [];
  const resources = [];
  const partnerResources = [];
  const sync = new Map(); // resource id -> {hd_state, video_state, hd_meta_no, video_meta_no}
  const queue = []; // on-demand orders

  // ---- base stations ----
  STATION_NAMES.forEach((name, i) => {
    const hoursAgo = i === 2 ? 70 : i === 9 ? 55 : 1 + (i % 5);
    devices.push({
      zorid: 1001 + i,
      created: now - (400 - i) * 24 * HOUR,
      updated: now - hoursAgo * HOUR,
      props: { type: 'station', name, longitude: (118.78 + i * 0.011).toFixed(4), latitude: (31.97 + i * 0.006).toFixed(4) },
    });
  });

  // ---- own IR cameras; the last has an identifier beyond 2^53 ----
  CAMERA_NAMES.forEach((name, i) => {
    const zorid = i === CAMERA_NAMES.length - 1 ? 9007199254740993n : 2001 + i;
    const power = [86, 64, 7, 91, 55, 78, 100, 33][i % 8] - (i >= 8 ? 3 : 0);
    const diskCap = 31457280;
    const diskUsed = i === 3 ? 30932992 : Math.floor(diskCap * (0.1 + 0.6 * rand()));
    const hoursAgo = i === 4 || i === 17 ? 60 : 1 + (i % 9);
    devices.push({
      zorid,
      created: now - (300 - i) * 24 * HOUR,
      updated: now - hoursAgo * HOUR,
      props: {
        type: 'camera',
        name,
        longitude: (118.78 + i * 0.007).toFixed(4),
        latitude: (31.98 + i * 0.004).toFixed(4),
        power: String(power),
        diskCap: String(diskCap),
        diskUsed: String(diskUsed),
        habitat: `HB${pad(Math.floor(i / 3) + 1)}-C${pad(i + 1)}-20240315`,
        uploadChannel: i === 5 ? 'nb' : '4g',
      },
    });
  });

  // ---- partner cameras ----
  for (let i = 0; i < 8; i++) {
    partners.push({
      id: i + 1,
      imei: `8613${pad(20000000000 + i * 7919, 11)}`,
      ident: `合作相机-${pad(i + 1)}`,
      lon: (118.9 + i * 0.01).toFixed(4),
      lat: (32.05 + i * 0.005).toFixed(4),
      type: 'camera',
      status: 0,
      created: now - (100 - i) * 24 * HOUR,
      updated: now - (i === 6 ? 40 : 2 + i) * HOUR,
      log: i === 7 ? null : { battery: 40 + i * 7, capacity: 32000, free_space: 12000 + i * 1500 },
    });
  }

  // ---- resources of the own cameras ----
  for (const cam of devices.filter((d) => d.props.type === 'camera')) {
    const n = 6 + Math.floor(rand() * 24);
    const habitat = cam.props.habitat;
    const shotBase = now - 2 * HOUR;
    for (let k = 0; k < n; k++) {
      const shoot = Math.floor((shotBase - k * 5 * HOUR - Math.floor(rand() * HOUR)) / 1000);
      const id = `${String(cam.zorid).slice(-4)}-${pad(k + 1)}-${compact(shoot * 1000)}.jpg`;
      const moved = k >= n - 2; // the oldest shots predate the camera's last move
      resources.push({
        id,
        zorid: cam.zorid,
        biotope: habitat,
        file_type: k % 3 === 0 ? 10 : 1,
        r_type_label: '标清图',
        shoot_ts: shoot,
        hd_meta_no: k % 4 === 3 ? '' : `M${String(cam.zorid).slice(-4)}${pad(k)}`,
        video_meta_no: k % 3 === 0 ? `V${String(cam.zorid).slice(-4)}${pad(k)}` : '',
        place_date: moved ? '20230901' : '20240315',
        status: 0,
      });
      if (k % 7 === 2) {
        resources.push({ ...resources[resources.length - 1], id: id.replace('.jpg', '_hd.jpg'), r_type_label: '高清图', hd_meta_no: '', video_meta_no: '' });
      }
      if (k % 9 === 4) {
        resources.push({ ...resources[resources.length - 1], id: id.replace('.jpg', '.mp4'), r_type_label: '小视频', file_type: 10, hd_meta_no: '', video_meta_no: '' });
      }
    }
  }

  // ---- resources of the partner cameras (HD images and videos only) ----
  for (const p of partners.slice(0, 4)) {
    for (let k = 0; k < 5; k++) {
      const shoot = Math.floor((now - (3 + k * 7) * HOUR) / 1000);
      const video = k % 2 === 1;
      partnerResources.push({
        id: `${p.imei.slice(-5)}-${pad(k + 1)}-${compact(shoot * 1000)}${video ? '.mp4' : '.jpg'}`,
        imei: p.imei,
        file_type: video ? 10 : 1,
        r_type_label: video ? '小视频' : '高清图',
        shoot_ts: shoot,
        hd_meta_no: '',
        video_meta_no: '',
        place_date: '20240315',
        status: 0,
      });
    }
  }

  // ---- a few on-demand requests in every state ----
  const requestable = resources.filter((r) => r.r_type_label === '标清图' && r.hd_meta_no && r.place_date === '20240315');
  const seeds = [
    { res: requestable[1], type: 1, state: 3, status: 2, issued: 2, ageH: 30 },
    { res: requestable[7], type: 1, state: 2, status: 2, issued: 1, ageH: 5 },
    { res: requestable[12], type: 1, state: 1, status: 0, issued: 0, ageH: 3 },
    { res: requestable[20], type: 1, state: 4, status: 2, issued: 1, ageH: 60 },
    { res: requestable[26], type: 1, state: 1, status: 0, issued: 0, ageH: 1 },
  ];
  for (const s of seeds) {
    if (!s.res) continue;
    sync.set(s.res.id, {
      hd_meta_no: s.res.hd_meta_no,
      video_meta_no: s.res.video_meta_no,
      hd_state: s.type === 1 ? s.state : 0,
      video_state: s.type === 2 ? s.state : 0,
    });
    queue.push({
      id: s.res.id,
      biotope: s.res.biotope,
      camera_no: s.res.biotope.split('-')[1],
      meta_no: s.res.hd_meta_no,
      zorid: String(s.res.zorid),
      type: s.type,
      status: s.status,
      order_issued: s.issued,
      retry_time: 0,
      msg: '',
      created: now - s.ageH * HOUR,
      updated: now - s.ageH * HOUR,
      simulated: false, // seeded rows keep their state
    });
  }

  // ---- sensors and their history ----
  const sensorDefs = [
    { type: 'air-sensor', names: ['气象站-保护站', '气象站-山顶', '气象站-河谷'], readings: { 温度: [12, 26], 湿度: [45, 95], 气压: [880, 960], 风速: [0, 9], 风向: ['东', '东北', '北', '西南'] } },
    { type: 'soil-sensor', names: ['土壤-样地A', '土壤-样地B', '土壤-样地C', '土壤-样地D'], readings: { 土壤温度: [8, 20], 土壤湿度: [18, 45], 电导率: [80, 400], PH值: [5.2, 7.4] } },
    { type: 'wq-sensor', names: ['水质-溪口', '水质-水库'], readings: { 水温: [6, 18], 溶解氧: [6, 11], 浊度: [1, 30], PH值: [6.5, 8.2] } },
  ];
  const sensors = [];
  const sensorLogs = new Map();
  let sz = 3001;
  for (const def of sensorDefs) {
    def.names.forEach((name, i) => {
      const zorid = sz++;
      const logs = [];
      for (let h = 0; h < 72; h++) {
        const t = now - (h + (i === 1 ? 5 : 0)) * HOUR;
        const props = {};
        for (const [label, range] of Object.entries(def.readings)) {
          if (typeof range[0] === 'string') {
            props[label] = range[Math.floor(rand() * range.length)];
          } else {
            const [lo, hi] = range;
            const wave = (Math.sin((t / HOUR / 24) * 2 * Math.PI) + 1) / 2;
            props[label] = (lo + (hi - lo) * (0.7 * wave + 0.3 * rand())).toFixed(1);
          }
        }
        logs.push({ zorid, props, created: t });
      }
      sensorLogs.set(zorid, logs);
      sensors.push({
        zorid,
        name,
        type: def.type,
        longitude: (118.8 + sz * 0.003).toFixed(4),
        latitude: (31.99 + sz * 0.002).toFixed(4),
        props: { ...logs[0].props },
        created: now - (200 - sz % 100) * 24 * HOUR,
        updated: logs[0].created,
      });
    });
  }

  // ---- download requests ----
  const downloads = [
    { id: 'd1', type: 1, status: 2, filename: `红外相机-${compact(now - 26 * HOUR)}.zip`, size: 5 * 1024 * 1024, created: now - 26 * HOUR, updated: now - 26 * HOUR },
    { id: 'd2', type: 2, status: 2, filename: `环境传感器-${compact(now - 50 * HOUR)}.zip`, size: 812345, created: now - 50 * HOUR, updated: now - 50 * HOUR },
    { id: 'd3', type: 1, status: 3, filename: `红外相机-${compact(now - 9 * 24 * HOUR)}.zip`, size: 0, created: now - 9 * 24 * HOUR, updated: now - 8 * 24 * HOUR },
  ];

  const vidcams = [
    { id: 1, zorid: 0, name: '保护站大门', ip: '192.168.10.21', longitude: '118.7901', latitude: '31.9820', ident: 'admin', pwd: 'x', status: 0, created: now - 30 * 24 * HOUR },
    { id: 2, zorid: 0, name: '河道监控', ip: '192.168.10.22', longitude: '118.8012', latitude: '31.9911', ident: 'admin', pwd: 'x', status: 0, created: now - 20 * 24 * HOUR },
    { id: 3, zorid: 0, name: '防火瞭望塔', ip: '192.168.10.23', longitude: '118.8120', latitude: '32.0031', ident: 'viewer', pwd: 'x', status: 0, created: now - 10 * 24 * HOUR },
  ];

  return {
    devices,
    partners,
    resources,
    partnerResources,
    sync,
    queue,
    sensors,
    sensorLogs,
    downloads,
    vidcams,
    basic: null, // monitor settings; null until saved
    openapi: null, // partner addresses; null until saved
    archives: new Map(), // device export archives, served once
    nextVidcamId: 4,
  };
}
