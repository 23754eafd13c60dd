// Labels and derived texts of device, request and download states.
import { formatBytes } from './format.js';

// Device health (`status` of the device list): 1 normal, 0 offline or stale, 2 low battery or
// storage. The service labels both 0 and 2 "异常"; the hint says which it is.
export const HEALTH_TAG = Object.freeze({ 1: 'success', 0: 'danger', 2: 'warning' });

const LOW_POWER_PERCENT = 10;
const LOW_DISK_GB = 1; // 1048576 in the camera's unit, shown as 1 G

// Percentage of a power text such as "86%"; null for "-", '' or anything else.
export function powerPercent(text) {
  const m = /^\s*(-?\d+(?:\.\d+)?)\s*%\s*$/.exec(String(text ?? ''));
  return m ? Number(m[1]) : null;
}

// Free and total gigabytes of a disk text such as "0.50G/2.00G"; null when it is "-" or empty.
export function diskGigabytes(text) {
  const m = /^\s*(-?\d+(?:\.\d+)?)G\s*\/\s*(-?\d+(?:\.\d+)?)G\s*$/i.exec(String(text ?? ''));
  return m ? { free: Number(m[1]), total: Number(m[2]) } : null;
}

// Short hint next to a device's status label: why it is "异常".
// `partner` rows (cameras of partner platforms) are stale rather than offline.
export function healthHint(row, { partner = false } = {}) {
  const status = Number(row?.status);
  if (status === 0) return partner ? '超过24小时未更新' : '离线';
  if (status !== 2) return '';
  const hints = [];
  const power = powerPercent(row.power);
  if (power !== null && power < LOW_POWER_PERCENT) hints.push('电量低');
  const disk = diskGigabytes(row.disk);
  if (disk && disk.free < LOW_DISK_GB) hints.push('存储不足');
  return hints.length ? hints.join('、') : '电量或存储不足';
}

// A partner camera row carries its hardware identifier (text) as `zorid`; own devices carry the
// numeric identifier (a number, or a BigInt for very large ones).
export function isPartnerRow(row) {
  return typeof row?.zorid === 'string';
}

// On-demand state of a resource's HD image or video (`hd_state`, `video_state`, `cont_status`).
export const RESOURCE_STATE_LABELS = Object.freeze({
  0: '无资源',
  1: '排队中',
  2: '获取中',
  3: '获取完成',
  4: '获取失败',
  5: '',
});

export const REQUEST_KIND = Object.freeze({ hd: 1, video: 2 });
const KIND_NOUN = { 1: '高清图', 2: '小视频' };

// What the photo card offers for one kind (`kind` 1 HD image, 2 video) in state `state`:
// null hides the control (-1: cannot be requested for this photo; 5: cancelled);
// otherwise {text, action, tag}, with action 'request' (new request), 'retry' (after a failure)
// or null (nothing to do, the text only reports the state).
export function demandControl(kind, state) {
  const s = Number(state);
  const noun = KIND_NOUN[kind] || '资源';
  switch (s) {
    case 0:
      return { text: `获取${noun}`, action: 'request', tag: '' };
    case 1:
      return { text: `${noun}排队中`, action: null, tag: 'info' };
    case 2:
      return { text: `${noun}获取中`, action: null, tag: 'warning' };
    case 3:
      return { text: `${noun}已获取`, action: null, tag: 'success' };
    case 4:
      return { text: `${noun}获取失败，重试`, action: 'retry', tag: 'danger' };
    default:
      return null;
  }
}

// `cstate` values of the on-demand endpoint.
export const CSTATE = Object.freeze({ cancel: 1, retry: 2, remove: 3 });

// Actions offered for one row of the request list, by its `cont_status`. Cancel and delete do
// the same in the service; open requests offer "撤销", finished ones "删除". For a photo that has
// both meta numbers the service marks the kind cancelled, after which the photo offers no new
// request, hence the warnings.
export function queueActions(contStatus) {
  const s = Number(contStatus);
  if (s === 1 || s === 2) return [{ text: '撤销', cstate: CSTATE.cancel, confirm: '撤销后该照片可能无法再次点播，确定撤销该请求吗？' }];
  if (s === 4) {
    return [
      { text: '重试', cstate: CSTATE.retry, confirm: '' },
      { text: '删除', cstate: CSTATE.remove, confirm: '删除后该照片可能无法再次点播，确定删除该请求吗？' },
    ];
  }
  return [{ text: '删除', cstate: CSTATE.remove, confirm: '确定删除该请求吗？' }];
}

export const QUEUE_STATE_TAG = Object.freeze({ 0: 'info', 1: 'info', 2: 'warning', 3: 'success', 4: 'danger', 5: 'info' });

// Filter of the request list (`s_type`).
export const QUEUE_FILTERS = Object.freeze([
  { label: '全部', value: 0 },
  { label: '未获取', value: 1 },
  { label: '已获取', value: 2 },
]);

// Resource kinds of the camera detail (`r_type`) and the count member of each.
export const RESOURCE_KINDS = Object.freeze([
  { label: '全部', value: '全部', count: 'total' },
  { label: '标清图', value: '标清图', count: 'photo_t' },
  { label: '高清图', value: '高清图', count: 'hd_photo_t' },
  { label: '小视频', value: '小视频', count: 'video_t' },
]);

export function isVideo(resource) {
  return resource?.r_type_label === '小视频';
}

// Download list states (`status`): 0 not started, 1 packing, 2 packed, 3 expired.
export const DOWNLOAD_TAG = Object.freeze({ 0: 'info', 1: 'warning', 2: 'success', 3: 'info' });

export function downloadPending(row) {
  const s = Number(row?.status);
  return s === 0 || s === 1;
}

// The service appends the archive size in GiB to the label of a packed archive
// ("打包完成(0.004883G)"). Splits it into the state text and a readable size in bytes.
export function splitDownloadLabel(label) {
  const text = String(label ?? '');
  const m = /^(.*)\(\s*(\d+(?:\.\d+)?)G\)$/.exec(text);
  if (!m) return { text, bytes: null };
  return { text: m[1], bytes: Math.round(Number(m[2]) * 1024 ** 3) };
}

// Readable archive size for the download list. The service's label has a resolution of 1e-6 GiB
// (about 1 KB), so a size that rounds to zero is shown as below 1 KB; '-' when no size is known.
export function downloadSizeText(bytes) {
  if (bytes === null || bytes === undefined) return '-';
  if (bytes < 1024) return '<1 KB';
  return formatBytes(bytes);
}

// Sensor online flag of the sensor list (`status`).
export function sensorOnline(status) {
  return Number(status) === 1 ? { text: '在线', tag: 'success' } : { text: '离线', tag: 'info' };
}
