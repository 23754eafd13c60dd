// The API endpoints of the development mock: the replies, codes and messages the consoles rely
// on, over the in-memory data of data.mjs. It imitates the service closely enough to develop and
// screenshot the pages; it is not a second implementation of it.
import { randomBytes, randomUUID } from 'node:crypto';
import { localText, rfc3339 } from './data.mjs';

const HOUR = 3600 * 1000;
const TOKEN_TTL_MS = 7200 * 1000;
const CAMERA_OFFLINE_MS = 172800000;
const STATION_OFFLINE_MS = 180000000;

const STATE_LABELS = { 0: '无资源', 1: '排队中', 2: '获取中', 3: '获取完成', 4: '获取失败', 5: '' };
const KIND_LABELS = { 0: '未知', 1: '高清图', 2: '小视频' };
const DEVICE_LABELS = [
  { label: '正常', val: '1' },
  { label: '异常', val: '0' },
];

// ---- replies ----

// An envelope reply. Thrown by handlers and written by the dispatcher.
export class Reply {
  constructor(code, data = null, message = '') {
    this.code = code;
    this.data = data;
    this.message = message;
  }
}
const ok = (data = null, message = 'ok') => new Reply(200, data, message);

// JSON as the service writes it: four-blank indent, newline at the end, <, > and & escaped,
// BigInt identifiers as plain numbers.
export function envelopeText(reply) {
  const marked = JSON.stringify(
    { code: reply.code, data: reply.data, message: reply.message },
    (_k, v) => (typeof v === 'bigint' ? `\u0000big:${v}` : v),
    4,
  );
  return (
    marked
      .replace(/"\\u0000big:(-?\d+)"/g, '$1')
      .replace(/</g, '\\u003c')
      .replace(/>/g, '\\u003e')
      .replace(/&/g, '\\u0026') + '\n'
  );
}

// ---- arguments ----

// First value of `name`, or undefined when the request did not carry it.
function arg(args, name) {
  const v = args.get(name);
  return v === undefined ? undefined : v[0];
}
function given(args, name) {
  return args.has(name);
}
function intArg(args, name, dflt) {
  const v = arg(args, name);
  if (v === undefined || v === '') return dflt;
  const n = Number.parseInt(v, 10);
  return Number.isNaN(n) ? dflt : n;
}
function paging(args) {
  const page = intArg(args, 'page', 1);
  const limit = intArg(args, 'limit', 10);
  return { page, limit, offset: limit * (page - 1) };
}

// ---- the mock service ----

export function createMockApi({ data, user, pass, name = '护林员', addr, fserveAddr, progressMs = 20000, now = () => Date.now() }) {
  const tokens = new Map(); // token -> expiry (ms)

  function checkToken(args) {
    const t = arg(args, 't') || '';
    const exp = tokens.get(t);
    if (!exp || exp < now()) {
      tokens.delete(t);
      throw new Reply(401, '0', '用户token失效');
    }
  }

  function findDevice(zorid) {
    return data.devices.find((d) => String(d.zorid) === String(zorid));
  }

  // ---- /api/login ----
  function login(method, args) {
    const missing = ['pass', 'user'].filter((k) => !given(args, k)).map((k) => `missing '${k}'`);
    if (missing.length) throw new Reply(400, missing, '调用参数错误');
    if (method !== 'POST') throw new Reply(405, null, 'Method Not Allowed');
    if (!user || !pass || arg(args, 'user') !== user || arg(args, 'pass') !== pass) throw new Reply(403, null, '无效的用户名或密码');
    const app = arg(args, 'app') || '';
    if (!['admin', 'web', '*'].includes(app)) throw new Reply(-1, `unknown app '${app}'`, 'internal server error');
    const token = randomBytes(16).toString('hex');
    tokens.set(token, now() + TOKEN_TTL_MS);
    throw new Reply(200, { name, login: arg(args, 'user'), token, expire: now() + 2592000 * 1000 }, 'OK');
  }

  // ---- /api/ui/menu ----
  function menu(method, args) {
    if (!given(args, 't')) throw new Reply(400, ["missing 't'"], '调用参数错误');
    checkToken(args);
    if (arg(args, 'app') === 'admin') {
      throw ok(
        [
          { title: '基础配置', url: '/basics' },
          { title: '第三方配置', url: '/other' },
          { title: '摄像头配置', url: '/vidcam' },
        ],
        'OK',
      );
    }
    throw ok(
      [
        { icon: 'icon_1.png', title: '基站', url: '/device/station' },
        { icon: 'icon_2.png', title: '红外相机', url: '/device/camera' },
        { icon: 'icon_3.png', title: '环境传感器', url: '/device/sensor' },
        { icon: 'icon_5.png', title: '摄像头', url: '/device/cam' },
        { icon: 'icon_4.png', title: '下载列表', url: '/device/download' },
      ],
      'OK',
    );
  }

  // ---- /api/ui/device ----
  function zoridMatcher(value) {
    if (!value) return () => true;
    if (value.includes('%')) {
      const re = new RegExp(`^${value.split('%').map((p) => p.replace(/[.*+?^${}()|[\]\\_]/g, '\\$&')).join('.*')}$`);
      return (z) => re.test(String(z));
    }
    return (z) => String(z) === value;
  }

  function deviceRow(d, category) {
    const t = now();
    const row = {
      disk: undefined,
      latitude: d.props.latitude ?? '',
      longitude: d.props.longitude ?? '',
      name: d.props.name ?? '',
      power: undefined,
      status: 1,
      status_lable: '正常',
      updated: d.updated,
      updated_date: localText(d.updated),
      zorid: d.zorid,
    };
    if (category === 'station') {
      if (t - d.updated > STATION_OFFLINE_MS) Object.assign(row, { status: 0, status_lable: '异常' });
    } else {
      row.power = '-';
      row.disk = '-';
      if (d.props.power != null) {
        const n = Number.parseInt(d.props.power, 10) || 0;
        row.power = `${n}%`;
        if (n < 10) Object.assign(row, { status: 2, status_lable: '异常' });
      }
      if (d.props.diskCap != null && d.props.diskUsed != null) {
        const cap = Number(d.props.diskCap) || 0;
        const free = cap - (Number(d.props.diskUsed) || 0);
        row.disk = `${(free / 1024 / 1024).toFixed(2)}G/${(cap / 1024 / 1024).toFixed(2)}G`;
        if (free < 1048576) Object.assign(row, { status: 2, status_lable: '异常' });
      }
      if (t - d.updated > CAMERA_OFFLINE_MS) Object.assign(row, { status: 0, status_lable: '异常' });
    }
    for (const k of Object.keys(row)) if (row[k] === undefined) delete row[k];
    return row;
  }

  function deviceHealthy(d, category) {
    const t = now();
    if (category === 'station') return !(t - d.updated > STATION_OFFLINE_MS);
    const power = Number.parseInt(d.props.power, 10) || 0;
    const free = (Number(d.props.diskCap) || 0) - (Number(d.props.diskUsed) || 0);
    return !(t - d.updated > CAMERA_OFFLINE_MS || power < 10 || free < 1048576);
  }

  function partnerRows(statusArg) {
    const limitText = localText(now() - 24 * HOUR);
    return data.partners
      .filter((p) => p.status === 0)
      .filter((p) => {
        const stale = localText(p.updated) < limitText;
        if (statusArg === '0') return stale;
        if (statusArg === '1') return !stale;
        return true;
      })
      .map((p) => {
        const stale = localText(p.updated) < limitText;
        const row = {
          zorid: p.imei,
          name: p.ident,
          longitude: p.lon,
          latitude: p.lat,
          updated_date: localText(p.updated),
          updated: p.updated - (p.updated % 1000),
          status: stale ? 0 : 1,
          status_lable: stale ? '异常' : '正常',
        };
        if (p.log) {
          row.disk = `${(p.log.free_space / 1000).toFixed(2)}G/${(p.log.capacity / 1000).toFixed(2)}G`;
          row.power = `${p.log.battery}%`;
        }
        return row;
      });
  }

  function deviceList(args) {
    const category = arg(args, 'category') || '';
    const { page, limit, offset } = paging(args);
    const match = zoridMatcher(arg(args, 'zorid') || '');
    const statusArg = arg(args, 'status') || '';
    const statusParts = statusArg ? statusArg.split(',') : [];
    let rows = data.devices.filter((d) => d.props.type === category && match(d.zorid));
    if (statusParts.length === 1 && (category === 'station' || category === 'camera')) {
      const wantHealthy = statusParts[0] !== '0';
      rows = rows.filter((d) => deviceHealthy(d, category) === wantHealthy);
    }
    rows.sort((a, b) => b.created - a.created);
    const D = rows.length;
    const list = ['station', 'camera'].includes(category) ? rows.slice(offset, offset + limit).map((d) => deviceRow(d, category)) : [];
    let total = D;
    if (category === 'camera') {
      const partners = partnerRows(statusArg);
      total += partners.length;
      if (list.length < limit) {
        const V = Math.floor(D / limit);
        const X = D % limit;
        const [poff, pcount] = page - V === 1 ? [0, limit - X] : [limit * (page - V - 1) - X, limit];
        if (poff >= 0) list.push(...partners.slice(poff, poff + pcount));
      }
    }
    return { total, list };
  }

  function device(method, args, ctx) {
    checkToken(args);
    const category = arg(args, 'category') || '';
    if (method === 'GET') {
      if (given(args, 'slabel')) throw ok(['station', 'camera', 'sensor'].includes(category) ? DEVICE_LABELS : null);
      const result = deviceList(args);
      if (given(args, 'export')) {
        const name = `红外相机数据${Math.floor(Math.random() * 100)}.zip`;
        data.archives.set(name, ctx.zip([['红外相机.csv', csv(result.list)]]));
        throw ok(`http://${addr}/api/resource/${name}`);
      }
      throw ok(result);
    }
    if (method === 'POST') {
      if (!given(args, 'zorid')) throw new Reply(400, null, '缺少设备zorid参数');
      const d = findDevice(arg(args, 'zorid'));
      if (!d) throw new Reply(-1, 'sql: no rows in result set', 'internal server error');
      for (const k of ['name', 'longitude', 'latitude']) if (given(args, k)) d.props[k] = arg(args, k);
      throw ok();
    }
    if (method === 'DELETE') throw new Reply(0, null, '');
    throw new Reply(405, null, 'Method Not Allowed');
  }

  function csv(rows) {
    const cols = ['zorid', 'name', 'power', 'disk', 'longitude', 'latitude', 'updated_date', 'status_lable'];
    return [cols.join(','), ...rows.map((r) => cols.map((c) => String(r[c] ?? '')).join(','))].join('\n') + '\n';
  }

  // ---- /api/ui/ircam ----
  function resourceStates(r, kind) {
    const s = data.sync.get(r.id);
    let hd = s ? s.hd_state : 0;
    let video = s ? s.video_state : 0;
    const cam = findDevice(r.zorid);
    const habitatDate = cam ? String(cam.props.habitat || '').split('-')[2] : undefined;
    if (habitatDate !== undefined && habitatDate === r.place_date) {
      hd = r.hd_meta_no && hd !== 5 ? hd : -1;
      video = r.video_meta_no && r.file_type === 10 ? video : -1;
    } else {
      hd = -1;
      video = -1;
    }
    if (kind === '高清图' || kind === '小视频') {
      hd = -1;
      video = -1;
    }
    return { hd, video };
  }

  function resourceRow(r, kind) {
    const { hd, video } = resourceStates(r, kind);
    return {
      id: r.id,
      url: fserveAddr + r.id,
      zorid: r.zorid,
      file_type: r.file_type,
      r_type_label: r.r_type_label,
      shoot_ts: r.shoot_ts * 1000,
      hd_meta_no: r.hd_meta_no,
      video_meta_no: r.video_meta_no,
      hd_state: hd,
      video_state: video,
    };
  }

  function ircam(method, args) {
    checkToken(args);
    if (method !== 'GET') throw new Reply(405, null, 'Method Not Allowed');
    const v = arg(args, 'zorid') || '';
    if (given(args, 'export')) {
      const partner = v && data.partners.some((p) => p.imei === v);
      data.downloads.push({
        id: randomUUID(),
        zorid: partner ? 0 : Number.parseInt(v, 10) || 0,
        imei: partner ? v : '',
        type: 1,
        status: 0,
        filename: '',
        created: now(),
        updated: now(),
      });
      throw ok();
    }
    if (arg(args, 'media') === 's') {
      const { page, limit, offset } = paging(args);
      const kind = given(args, 'r_type') ? arg(args, 'r_type') : undefined;
      let own = data.resources.filter((r) => r.status === 0 && (!v || String(r.zorid) === v));
      if (kind !== undefined && kind !== '全部') own = own.filter((r) => r.r_type_label === kind);
      own.sort((a, b) => b.shoot_ts - a.shoot_ts);
      const count = (rows, label) => rows.filter((r) => r.r_type_label === label).length;
      const Po = count(own, '标清图');
      const Ho = count(own, '高清图');
      const Vo = count(own, '小视频');
      const list = own.slice(offset, offset + limit).map((r) => resourceRow(r, kind));
      let He = 0;
      let Ve = 0;
      if (kind === '全部' || kind === '高清图' || kind === '小视频') {
        let ext = data.partnerResources.filter((r) => r.status === 0 && (!v || r.imei === v));
        if (kind !== '全部') ext = ext.filter((r) => r.r_type_label === kind);
        ext.sort((a, b) => b.shoot_ts - a.shoot_ts);
        He = count(ext, '高清图');
        Ve = count(ext, '小视频');
        const O = kind === '全部' ? Po + Ho + Vo : kind === '高清图' ? Ho : Vo;
        if (list.length < limit) {
          const V = Math.floor(O / limit);
          const X = O % limit;
          const [poff, pcount] = page - V === 1 ? [0, limit - X] : [limit * (page - V - 1) - X, limit];
          if (poff >= 0) {
            for (const r of ext.slice(poff, poff + pcount)) {
              list.push({
                id: r.id,
                url: fserveAddr + r.id,
                zorid: r.imei,
                file_type: r.file_type,
                r_type_label: r.r_type_label,
                shoot_ts: r.shoot_ts * 1000,
                hd_meta_no: r.hd_meta_no,
                video_meta_no: r.video_meta_no,
                hd_state: -1,
                video_state: -1,
              });
            }
          }
        }
      }
      const photo_t = Po;
      const hd_photo_t = Ho + He;
      const video_t = Vo + Ve;
      throw ok({ total: photo_t + hd_photo_t + video_t, photo_t, hd_photo_t, video_t, list });
    }
    const category = arg(args, 'category') || '';
    const list = [];
    let s = 0;
    for (const d of [...data.devices].filter((d) => d.props.type === category).sort((a, b) => b.created - a.created)) {
      list.push({ s: ++s, zorid: d.zorid, name: d.props.name ?? '-' });
    }
    for (const p of [...data.partners].sort((a, b) => b.created - a.created)) list.push({ s: ++s, zorid: p.imei, name: p.ident });
    throw ok({ total: list.length, list });
  }

  // ---- /api/ui/dibble/sow ----

  // Moves the mock's own new requests along so their progress can be watched: queued, then
  // sent (order stored at the station), then received, each after `progressMs`.
  function advanceRequests() {
    const t = now();
    for (const q of data.queue) {
      if (!q.simulated) continue;
      const s = data.sync.get(q.id);
      if (!s) continue;
      const key = q.type === 1 ? 'hd_state' : 'video_state';
      const age = t - q.created;
      if (s[key] === 1 && q.status === 0 && age >= progressMs) {
        s[key] = 2;
        Object.assign(q, { status: 2, order_issued: 1, updated: t });
      } else if (s[key] === 2 && age >= 3 * progressMs) {
        s[key] = 3;
        Object.assign(q, { order_issued: 2, updated: t });
      }
    }
  }

  function progressText(q, state) {
    if (state === 1) {
      const n = data.queue.filter((o) => o.status === 0 && o.created < q.created).length;
      return `(您前面还有${n}个等待点播,预计${n === 0 ? '明天' : `${n}天后`}触发)`;
    }
    if (state === 2) {
      if (q.order_issued === 1) return '(点播指令已经下发，等待相机获取指令)';
      if (q.order_issued === 2) return '(相机指令获取成功,等待相机回传,预计8小时内回传成功)';
      return '';
    }
    if (state === 4) {
      const cam = findDevice(q.zorid);
      return cam && cam.props.uploadChannel === 'nb' ? '(当前相机信号弱,传输失败,建议重新部署相机)' : '(基站繁忙,传输失败,请重新点播)';
    }
    return '';
  }

  function sow(method, args) {
    checkToken(args);
    advanceRequests();
    if (method === 'GET') {
      if (given(args, 'rnum')) {
        let n = 0;
        for (const s of data.sync.values()) n += [1, 2].includes(s.hd_state) + [1, 2].includes(s.video_state);
        throw ok(n);
      }
      const sType = intArg(args, 's_type', 0);
      const { limit, offset } = paging(args);
      const stateOf = (q) => {
        const s = data.sync.get(q.id);
        if (!s) return undefined;
        return q.type === 1 ? s.hd_state : s.video_state;
      };
      let rows = data.queue.filter((q) => {
        if (sType !== 1 && sType !== 2) return true;
        const st = stateOf(q);
        if (st === undefined) return false;
        return sType === 1 ? st !== 3 : st === 3;
      });
      rows = [...rows].sort((a, b) => b.updated - a.updated);
      const list = rows.slice(offset, offset + limit).map((q) => {
        const st = stateOf(q);
        const cam = findDevice(q.zorid);
        const known = q.type === 1 || q.type === 2;
        return {
          name: cam && cam.props.name ? cam.props.name : '-',
          id: q.id,
          biotope: q.biotope,
          camera_no: q.camera_no,
          meta_no: q.meta_no,
          zorid: q.zorid,
          url: fserveAddr + q.id,
          type: q.type,
          type_label: KIND_LABELS[q.type] ?? '未知',
          status: q.status,
          status_label: known ? STATE_LABELS[st ?? 0] ?? '' : '未知',
          cont_status: known ? st ?? 0 : 0,
          order_issued: q.order_issued,
          retry_time: q.retry_time,
          msg: progressText(q, st),
          created: rfc3339(q.created),
        };
      });
      throw ok({ total: rows.length, list });
    }
    if (method !== 'POST') throw new Reply(405, null, 'Method Not Allowed');

    const id = arg(args, 'id') || '';
    const type = intArg(args, 'type', 0);
    const res = data.resources.find((r) => r.id === id && r.status === 0);
    const cam = res && findDevice(res.zorid);
    if (!res || !cam || cam.props.uploadChannel == null || cam.props.habitat == null) throw new Reply(403, null, '当前资源信息不存在');
    const sync = data.sync.get(id);
    const cstate = given(args, 'cstate') ? intArg(args, 'cstate', 0) : undefined;
    if (cstate !== undefined && cstate !== 1 && cstate !== 3) {
      if (cam.props.habitat !== res.biotope) {
        if (sync && sync.hd_meta_no && sync.video_meta_no) sync[type === 1 ? 'hd_state' : 'video_state'] = 0;
        else data.sync.delete(id);
        data.queue = data.queue.filter((q) => !(q.id === id && q.type === type));
        throw new Reply(403, null, '当前相机已被回收，无法进行点播');
      }
      if (now() - cam.updated > CAMERA_OFFLINE_MS) throw new Reply(403, null, '当前相机已失联，无法进行点播！');
      if (cam.props.uploadChannel === 'nb') throw new Reply(403, null, '当前相机信号弱，无法进行点播，请隔天再试！');
    }
    if (cstate !== undefined) {
      if (cstate === 1 || cstate === 3) {
        if (res.hd_meta_no && res.video_meta_no) {
          if (sync && type === 1) sync.hd_state = 5;
          if (sync && type === 2) sync.video_state = 5;
        } else {
          data.sync.delete(id);
        }
        data.queue = data.queue.filter((q) => q.id !== id);
        throw ok();
      }
      if (cstate === 2) {
        if (sync && type === 1) sync.hd_state = 1;
        if (sync && type === 2) sync.video_state = 1;
        const q = data.queue.find((o) => o.id === id && o.type === type);
        if (q) Object.assign(q, { status: 1, order_issued: 0, retry_time: Math.floor(now() / 1000), created: now(), updated: now() });
        throw ok();
      }
      throw new Reply(403, null, '操作状态不合法');
    }
    if (type === 1 && sync && sync.hd_meta_no) throw new Reply(403, null, '当前高清图已经点播过');
    if (type === 2 && sync && sync.video_meta_no) throw new Reply(403, null, '当前小视频已经点播过');
    if (type !== 1 && type !== 2) throw new Reply(403, null, '点播资源类型错误');
    if (data.queue.some((q) => q.id === id)) {
      throw new Reply(-1, `Error 1062 (23000): Duplicate entry '${id}' for key 'PRIMARY'`, 'internal server error');
    }
    if (sync) {
      if (type === 1) Object.assign(sync, { hd_meta_no: res.hd_meta_no, hd_state: 1 });
      else Object.assign(sync, { video_meta_no: res.hd_meta_no, video_state: 1 });
    } else {
      data.sync.set(id, {
        hd_meta_no: res.hd_meta_no,
        video_meta_no: res.video_meta_no,
        hd_state: type === 1 ? 1 : 0,
        video_state: type === 2 ? 1 : 0,
      });
    }
    data.queue.push({
      id,
      biotope: res.biotope,
      camera_no: res.biotope.split('-')[1],
      meta_no: res.hd_meta_no,
      zorid: String(res.zorid),
      type,
      status: 0,
      order_issued: 0,
      retry_time: 0,
      msg: '',
      created: now(),
      updated: now(),
      simulated: true,
    });
    throw ok(null, '点播成功');
  }

  // ---- /api/ui/sensor ----
  function sensor(method, args) {
    checkToken(args);
    const TYPES = ['air-sensor', 'soil-sensor', 'wq-sensor'];
    if (method === 'POST') {
      if (!given(args, 'zorid')) throw new Reply(400, null, '缺少zorid参数');
      const s = data.sensors.find((x) => String(x.zorid) === arg(args, 'zorid'));
      if (!s) throw new Reply(403, null, '当前设备信息不存在');
      for (const k of ['name', 'longitude', 'latitude']) if (given(args, k)) s[k] = arg(args, k);
      throw ok();
    }
    if (method !== 'GET') throw new Reply(0, 'data', 'ok');
    if (given(args, 'labels')) {
      throw ok([
        { label: '气象', val: 'air-sensor' },
        { label: '土壤', val: 'soil-sensor' },
        { label: '水质', val: 'wq-sensor' },
      ]);
    }
    const { limit, offset } = paging(args);
    if (given(args, 'export')) {
      if (given(args, 'zorid')) {
        data.downloads.push({ id: randomUUID(), zorid: Number(arg(args, 'zorid')) || 0, imei: '', type: 2, status: 0, filename: '', created: now(), updated: now() });
      }
      throw ok();
    }
    if (given(args, 'zorid') && given(args, 'detail')) {
      const s = data.sensors.find((x) => String(x.zorid) === arg(args, 'zorid'));
      if (!s) throw new Reply(403, null, '详情信息不存在');
      const logs = data.sensorLogs.get(s.zorid) || [];
      const labels = new Set();
      const list = logs.slice(offset, offset + limit).map((l) => {
        for (const k of Object.keys(l.props)) labels.add(k);
        return { created: localText(l.created), ...l.props };
      });
      const title = [{ label: '更新时间', val: 'created' }, ...[...labels].map((k) => ({ label: k, val: k }))];
      throw ok({ title, total: logs.length, list });
    }
    const type = arg(args, 'type') || '';
    const match = zoridMatcher(arg(args, 'zorid') || '');
    const status = (arg(args, 'status') || '').split(',').filter((x) => x !== '');
    let rows = data.sensors.filter((s) => s.type === type && match(s.zorid));
    if (status.length === 1) {
      const limitTime = now() - 7200 * 1000;
      rows = rows.filter((s) => (status[0] === '0' ? s.updated < limitTime : s.updated > limitTime));
    }
    rows.sort((a, b) => b.created - a.created);
    const title = [
      { label: 'zorid', val: 'zorid' },
      { label: '别名', val: 'name' },
      { label: '经度', val: 'longitude' },
      { label: '纬度', val: 'latitude' },
    ];
    const seen = new Set(title.map((h) => h.val));
    const list = rows.slice(offset, offset + limit).map((s) => {
      if (!TYPES.includes(s.type)) return null;
      for (const k of Object.keys(s.props).sort()) {
        if (!seen.has(k)) {
          seen.add(k);
          title.push({ label: k, val: k });
        }
      }
      return {
        zorid: s.zorid,
        name: s.name ?? '',
        longitude: s.longitude ?? '',
        latitude: s.latitude ?? '',
        ...s.props,
        updated: localText(s.updated),
        status: now() - s.updated <= 7200 * 1000 ? 1 : 0,
      };
    }).filter(Boolean);
    title.push({ label: '状态', val: 'status' }, { label: '更新时间', val: 'updated' });
    throw ok({ title, total: rows.length, list });
  }

  // ---- /api/ui/download ----

  // Packs the mock's waiting requests: "packing" a few seconds after the request, "packed" a few
  // seconds later.
  function advanceDownloads(ctx) {
    const t = now();
    for (const d of data.downloads) {
      if (d.status === 0 && t - d.created >= 3000) Object.assign(d, { status: 1, updated: t });
      if (d.status === 1 && t - d.created >= 6000) {
        const stamp = localText(t).replace(/[-: ]/g, '');
        const filename = `${d.type === 1 ? '红外相机-' : '环境传感器-'}${stamp}.zip`;
        const bytes = ctx.zip([['说明.txt', `ranvel mock archive ${filename}\n`]]);
        data.archives.set(filename, bytes);
        Object.assign(d, { status: 2, filename, size: bytes.length, updated: t });
      }
    }
  }

  function download(method, args, ctx) {
    checkToken(args);
    if (method === 'POST') throw new Reply(0, null, '');
    if (method !== 'GET') throw new Reply(0, 'data', 'ok');
    advanceDownloads(ctx);
    const { limit, offset } = paging(args);
    const rows = [...data.downloads].sort((a, b) => b.created - a.created);
    const list = rows.slice(offset, offset + limit).map((d) => {
      let label = { 0: '未进行', 1: '打包中', 2: '打包完成', 3: '已过期' }[d.status] ?? '未进行';
      if (d.status === 2 && d.filename && (d.size || data.archives.has(d.filename))) {
        const size = d.size || data.archives.get(d.filename).length;
        label = `${label}(${(size * 2 ** -30).toFixed(6)}G)`;
      }
      return {
        created: rfc3339(d.created),
        stype: d.type === 1 ? '红外相机' : d.type === 2 ? '环境传感器' : '未知',
        status: d.status,
        status_label: label,
        url: `http://${addr}/api/resource/${d.filename || ''}`,
      };
    });
    throw ok({ total: rows.length, list });
  }

  // ---- /api/ui/vidcam ----
  function vidcam(method, args) {
    checkToken(args);
    if (method === 'GET') {
      if (given(args, 'slabel')) throw ok(DEVICE_LABELS);
      const { limit, offset } = paging(args);
      const name = given(args, 'name') ? arg(args, 'name') : undefined;
      const rows = data.vidcams.filter((c) => name === undefined || c.name === name).sort((a, b) => b.created - a.created);
      throw ok({
        total: rows.length,
        list: rows.slice(offset, offset + limit).map((c) => ({
          id: c.id,
          name: c.name,
          ip: c.ip,
          longitude: c.longitude,
          latitude: c.latitude,
          ident: c.ident,
          status: c.status,
          status_lable: '离线',
        })),
      });
    }
    if (method === 'POST') {
      const ip = arg(args, 'ip') || '';
      if (!given(args, 'id') && data.vidcams.some((c) => c.ip === ip)) throw new Reply(403, null, 'ip地址不能添加重复');
      if (!data.vidcams.some((c) => c.ip === ip)) {
        data.vidcams.push({
          id: data.nextVidcamId++,
          zorid: 0,
          name: arg(args, 'name') || '',
          ip,
          longitude: arg(args, 'longitude') || '',
          latitude: arg(args, 'latitude') || '',
          ident: arg(args, 'ident') || '',
          pwd: arg(args, 'pwd') || '',
          status: 0,
          created: now(),
        });
      }
      throw ok();
    }
    if (method === 'DELETE') {
      if (given(args, 'id')) data.vidcams = data.vidcams.filter((c) => String(c.id) !== arg(args, 'id'));
      throw ok();
    }
    throw new Reply(405, null, 'Method Not Allowed');
  }

  // ---- settings ----
  async function probe(text) {
    const url = /^https?:\/\//.test(text) ? text : `http://${text}`;
    try {
      const res = await fetch(url, { signal: AbortSignal.timeout(1000), redirect: 'follow' });
      await res.body?.cancel();
      return { url, ok: res.status === 200 };
    } catch {
      return { url, ok: false };
    }
  }

  const OPENAPI_KEYS = ['station_hb', 'ircam_hb', 'ircam_data', 'iot_hb', 'iot_data'];

  async function openapi(method, args) {
    checkToken(args);
    if (method === 'GET') throw ok(data.openapi || Object.fromEntries(OPENAPI_KEYS.map((k) => [k, ''])));
    if (method !== 'POST') throw new Reply(405, null, 'Method Not Allowed');
    const results = {};
    let good = true;
    await Promise.all(
      OPENAPI_KEYS.map(async (k) => {
        const v = arg(args, k) || '';
        if (!v) {
          Object.assign(results, { [k]: '', [`${k}_val`]: '', [`${k}_err`]: 1 });
          return;
        }
        const p = await probe(v.trim());
        Object.assign(results, { [k]: v, [`${k}_val`]: p.url, [`${k}_err`]: p.ok ? 1 : 0 });
        if (!p.ok) good = false;
      }),
    );
    if (!good) throw new Reply(503, results, 'error');
    data.openapi = Object.fromEntries(OPENAPI_KEYS.map((k) => [k, results[`${k}_val`]]));
    throw ok();
  }

  async function basic(method, args) {
    checkToken(args);
    if (method === 'GET') throw ok(data.basic ? { status: 1, ...data.basic } : { name: '', addr: '', status: 0 });
    if (method !== 'POST') throw new Reply(405, null, 'Method Not Allowed');
    const addrArg = (arg(args, 'addr') || '').trim();
    if (addrArg) {
      const p = await probe(addrArg);
      if (!p.ok) throw new Reply(503, { name: arg(args, 'name') || '', addr: p.url, addr_err: 0 }, 'error');
    }
    data.basic = { name: arg(args, 'name') || '', addr: addrArg, status: intArg(args, 'status', 0) };
    throw ok();
  }

  // ---- /api/ui/alert and /api/ui/map: alerts follow the devices' health at each request ----
  const acks = new Map(); // alert key -> {by, at}
  const alertIds = new Map(); // alert key -> id
  function conditionsOf(kind, d) {
    const t = now();
    if (kind === 'station') return t - d.updated > STATION_OFFLINE_MS ? ['station_offline'] : [];
    if (kind === 'sensor') return t - d.updated > 7200 * 1000 ? ['sensor_offline'] : [];
    const out = [];
    if (t - d.updated > CAMERA_OFFLINE_MS) out.push('camera_offline');
    if (d.props.power != null && (Number.parseInt(d.props.power, 10) || 0) < 10) out.push('battery_low');
    if (d.props.diskCap != null && d.props.diskUsed != null && (Number(d.props.diskCap) || 0) - (Number(d.props.diskUsed) || 0) < 1048576) out.push('storage_low');
    return out;
  }
  function watched() {
    const own = data.devices
      .filter((d) => d.props.type === 'station' || d.props.type === 'camera')
      .map((d) => ({ kind: d.props.type, zorid: String(d.zorid), name: String(d.props.name ?? ''), lon: d.props.longitude, lat: d.props.latitude, updated: d.updated, conditions: conditionsOf(d.props.type, d) }));
    const sensors = data.sensors.map((s) => ({ kind: 'sensor', zorid: String(s.zorid), name: s.name, lon: s.longitude, lat: s.latitude, updated: s.updated, conditions: conditionsOf('sensor', s) }));
    return [...own, ...sensors];
  }
  function currentAlerts() {
    const list = [];
    for (const d of watched()) {
      for (const c of d.conditions) {
        const key = `${d.kind}:${d.zorid}:${c}`;
        if (!alertIds.has(key)) alertIds.set(key, alertIds.size + 1);
        const ack = acks.get(key);
        list.push({
          id: alertIds.get(key), device_kind: d.kind, zorid: d.zorid, name: d.name, condition: c,
          state: ack ? 'acknowledged' : 'open', opened: localText(d.updated), cleared: null,
          acknowledged_by: ack ? ack.by : '', acknowledged_at: ack ? ack.at : null, key,
        });
      }
    }
    return list.sort((a, b) => b.id - a.id);
  }
  const strip = ({ key: _k, ...a }) => a;
  function alert(method, args) {
    checkToken(args);
    if (method === 'POST') {
      if (!given(args, 'id') || !arg(args, 'id')) throw new Reply(400, null, '缺少告警id参数');
      const a = currentAlerts().find((x) => String(x.id) === arg(args, 'id'));
      if (!a) throw new Reply(403, null, '告警不存在');
      if (!acks.has(a.key)) acks.set(a.key, { by: user, at: localText(now()) });
      throw ok(strip(currentAlerts().find((x) => x.key === a.key)));
    }
    if (method !== 'GET') throw new Reply(405, null, 'Method Not Allowed');
    if (given(args, 'count')) throw ok({ open: currentAlerts().filter((a) => a.state === 'open').length });
    const pick = (name) => (arg(args, name) || '').split(',').filter(Boolean);
    const [states, conds, kinds] = [pick('state'), pick('condition'), pick('kind')];
    const match = zoridMatcher(arg(args, 'zorid') || '');
    const rows = currentAlerts().filter(
      (a) => (!states.length || states.includes(a.state)) && (!conds.length || conds.includes(a.condition)) && (!kinds.length || kinds.includes(a.device_kind)) && (!arg(args, 'zorid') || match(a.zorid)),
    );
    const { limit, offset } = paging(args);
    throw ok({ total: rows.length, list: rows.slice(offset, offset + limit).map(strip) });
  }
  function map(method, args) {
    checkToken(args);
    if (method !== 'GET') throw new Reply(405, null, 'Method Not Allowed');
    const placed = [];
    const unplaced = [];
    for (const d of watched()) {
      const lon = Number(d.lon);
      const lat = Number(d.lat);
      const item = { kind: d.kind, zorid: d.zorid, name: d.name, updated: localText(d.updated), health: d.conditions.length ? 'alert' : 'ok', conditions: d.conditions };
      if (d.lon !== '' && d.lat !== '' && Number.isFinite(lon) && Number.isFinite(lat) && !(lon === 0 && lat === 0)) placed.push({ ...item, longitude: lon, latitude: lat });
      else unplaced.push(item);
    }
    throw ok({ tiles: { url: '', attribution: '' }, placed, unplaced });
  }

  const routes = {
    '/api/ui/alert': alert,
    '/api/ui/map': map,
    '/api/login': login,
    '/api/ui/menu': menu,
    '/api/ui/device': device,
    '/api/ui/ircam': ircam,
    '/api/ui/dibble/sow': sow,
    '/api/ui/sensor': sensor,
    '/api/ui/download': download,
    '/api/ui/vidcam': vidcam,
    '/api/ui/settings/basic': basic,
    '/api/ui/settings/openapi': openapi,
  };

  // Runs the endpoint of `path`; resolves to the Reply to write, or null for an unknown path.
  async function handle(path, method, args, ctx) {
    const fn = routes[path.replace(/\/$/, '')];
    if (!fn) return null;
    try {
      await fn(method, args, ctx);
      return new Reply(0, null, '');
    } catch (e) {
      if (e instanceof Reply) return e;
      return new Reply(-1, String(e?.message || e), 'internal server error');
    }
  }

  return { handle };
}
