// Development mock of the ranvel service: the JSON API the consoles call, the built consoles
// under /web/ and /admin/ (index page for unknown paths), download archives under
// /api/resource/, and a stand-in file server under /fs/ that draws placeholder photos.
// For development and the browser tests only; it keeps everything in memory.
//
// usage: node mock/server.mjs [--port 8780] [--host 127.0.0.1] [--delay MS] [--progress MS]
//        [--web-root DIR] [--admin-root DIR] (built consoles; default web/user/dist, web/admin/dist)
//        credentials from --user/--pass or RANVEL_USER/RANVEL_PASS; without a password a random
//        one is made up and printed.
import { createServer } from 'node:http';
import { randomBytes } from 'node:crypto';
import { createReadStream, statSync } from 'node:fs';
import { join, normalize } from 'node:path';
import { parseArgs } from 'node:util';
import { crc32 } from 'node:zlib';
import { encodePng } from '../tools/make_icons.mjs';
import { buildData } from './data.mjs';
import { createMockApi, envelopeText } from './api.mjs';

const { values: opts } = parseArgs({
  options: {
    port: { type: 'string', default: process.env.MOCK_PORT || '8780' },
    host: { type: 'string', default: '127.0.0.1' },
    delay: { type: 'string', default: '0' },
    progress: { type: 'string', default: '20000' },
    user: { type: 'string', default: process.env.RANVEL_USER || 'ranger' },
    pass: { type: 'string', default: process.env.RANVEL_PASS || '' },
    'web-root': { type: 'string', default: '' },
    'admin-root': { type: 'string', default: '' },
  },
});

const port = Number(opts.port);
const delayMs = Number(opts.delay);
const pass = opts.pass || randomBytes(9).toString('base64url');
const here = new URL('.', import.meta.url).pathname;
const roots = {
  '/web/': opts['web-root'] || join(here, '../user/dist'),
  '/admin/': opts['admin-root'] || join(here, '../admin/dist'),
};

// ---- request arguments: cookies, then the body, then the query string (later sources win) ----
function cookies(header) {
  const out = new Map();
  for (const part of (header || '').split(';')) {
    const eq = part.indexOf('=');
    if (eq > 0) out.set(part.slice(0, eq).trim(), [decodeURIComponent(part.slice(eq + 1).trim())]);
  }
  return out;
}

async function readBody(req) {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  return Buffer.concat(chunks).toString('utf8');
}

async function gatherArgs(req, url) {
  const args = cookies(req.headers.cookie);
  if (['POST', 'PUT', 'PATCH'].includes(req.method)) {
    const type = (req.headers['content-type'] || '').split(';')[0].trim().toLowerCase();
    const body = await readBody(req);
    if (type === 'application/x-www-form-urlencoded') {
      const form = new URLSearchParams(body);
      for (const k of new Set(form.keys())) args.set(k, form.getAll(k));
    } else if (type === 'application/json' && body.trim()) {
      for (const [k, v] of Object.entries(JSON.parse(body))) args.set(k, [typeof v === 'string' ? v : JSON.stringify(v)]);
    }
  }
  // As the service: the query's `t` first, then an "Authorization: Bearer" header, then the
  // body's, then the cookie.
  const bearer = /^bearer\s+(.+)$/i.exec((req.headers.authorization || '').trim());
  if (bearer) args.set('t', [bearer[1].trim()]);
  for (const k of new Set(url.searchParams.keys())) args.set(k, url.searchParams.getAll(k));
  return args;
}

// ---- a minimal ZIP writer (stored entries) for the mock archives ----
function zip(entries) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const [name, text] of entries) {
    const nameBuf = Buffer.from(name, 'utf8');
    const data = Buffer.from(text, 'utf8');
    const crc = crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(0x0800, 6); // UTF-8 names
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(nameBuf.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt16LE(0x0800, 8);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(nameBuf.length, 28);
    central.writeUInt32LE(offset, 42);
    locals.push(local, nameBuf, data);
    centrals.push(central, nameBuf);
    offset += 30 + nameBuf.length + data.length;
  }
  const dir = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(dir.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, dir, end]);
}

// ---- placeholder photos: a night-vision style scene drawn from the file name ----
const imageCache = new Map();
function hash(text) {
  let h = 2166136261;
  for (const ch of Buffer.from(text)) h = Math.imul(h ^ ch, 16777619) >>> 0;
  return h;
}
function photo(name, width) {
  const key = `${name}@${width}`;
  if (imageCache.has(key)) return imageCache.get(key);
  const height = Math.round((width * 3) / 4);
  const h = hash(name);
  const night = h % 3 === 0;
  const px = new Uint8Array(width * height * 4);
  const trees = [0.12, 0.33, 0.71, 0.88].map((x, i) => x + (((h >> (i * 3)) & 7) - 3) / 100);
  const ax = 0.3 + ((h >> 8) % 40) / 100;
  const ay = 0.62 + ((h >> 12) % 10) / 100;
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const u = x / width;
      const v = y / height;
      let g = v < 0.55 ? 150 - v * 80 : 95 + (v - 0.55) * 60;
      if (trees.some((t) => Math.abs(u - t) < 0.025 + v * 0.01) && v < 0.8) g *= 0.45;
      const dx = (u - ax) / 0.13;
      const dy = (v - ay) / 0.07;
      if (dx * dx + dy * dy < 1) g = 60;
      if (((x * 7 + y * 13) ^ h) % 11 === 0) g += 6;
      if (v > 0.93) g = 20;
      const i = (y * width + x) * 4;
      if (night) {
        px[i] = g * 0.9;
        px[i + 1] = g * 0.9;
        px[i + 2] = g * 0.9;
      } else {
        px[i] = g * 0.62;
        px[i + 1] = g * 0.85;
        px[i + 2] = g * 0.55;
      }
      px[i + 3] = 255;
    }
  }
  const png = encodePng(width, height, px);
  imageCache.set(key, png);
  return png;
}

// ---- static consoles: files of known kinds, the index page for everything else ----
const TYPES = { '.js': 'text/javascript', '.css': 'text/css', '.htm': 'text/html', '.html': 'text/html', '.jpg': 'image/jpeg', '.jpeg': 'image/jpeg', '.png': 'image/png' };
function serveConsole(res, root, rest, method) {
  if (method !== 'GET' && method !== 'HEAD') {
    res.writeHead(method === 'OPTIONS' ? 200 : 405, { Allow: 'OPTIONS, GET, HEAD', 'Content-Type': 'text/plain' });
    res.end(method === 'OPTIONS' ? '' : 'read-only');
    return;
  }
  let path = normalize(`/${rest}`);
  const slash = path.lastIndexOf('/');
  const dot = path.lastIndexOf('.');
  const ext = dot > slash ? path.slice(dot).toLowerCase() : '';
  let type = TYPES[ext];
  if (!type) {
    type = 'text/html';
    path = '/index.html';
  }
  const file = join(root, path);
  try {
    statSync(file);
  } catch {
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    res.end('Not Found');
    return;
  }
  res.writeHead(200, { 'Content-Type': type });
  if (method === 'HEAD') res.end();
  else createReadStream(file).pipe(res);
}

const addr = `${opts.host}:${port}`;
const data = buildData();
const api = createMockApi({
  data,
  user: opts.user,
  pass,
  addr,
  fserveAddr: `http://${addr}/fs/`,
  progressMs: Number(opts.progress),
});

const server = createServer(async (req, res) => {
  const url = new URL(req.url, `http://${addr}`);
  const path = decodeURIComponent(url.pathname);
  try {
    if (path.startsWith('/api/resource')) {
      if (req.method !== 'GET') {
        res.writeHead(405, { 'Content-Type': 'text/plain' });
        res.end('method not allowed');
        return;
      }
      const name = url.searchParams.get('id') ?? path.slice(path.lastIndexOf('/') + 1);
      const base = name.slice(name.lastIndexOf('/') + 1);
      const bytes = data.archives.get(base);
      if (!bytes) {
        res.writeHead(404, { 'Content-Type': 'text/plain' });
        res.end('Not Found');
        return;
      }
      if (!url.searchParams.has('id') && base.includes('红外相机数据')) data.archives.delete(base);
      res.writeHead(200, {
        'Content-Type': 'application/octet-stream',
        'Content-Disposition': `attachment; filename="${encodeURIComponent(base)}"; filename*=UTF-8''${encodeURIComponent(base)}`,
      });
      res.end(bytes);
      return;
    }
    if (path.startsWith('/api/')) {
      if (req.method === 'OPTIONS') {
        res.writeHead(200, { 'Access-Control-Allow-Origin': '*' });
        res.end();
        return;
      }
      const args = await gatherArgs(req, url);
      if (delayMs > 0) await new Promise((r) => setTimeout(r, delayMs));
      const reply = await api.handle(path, req.method, args, { zip });
      if (!reply) {
        res.writeHead(404, { 'Content-Type': 'text/plain' });
        res.end('404 page not found\n');
        return;
      }
      res.writeHead(reply.code === 401 ? 401 : 200, { 'Content-Type': 'application/json' });
      res.end(envelopeText(reply));
      return;
    }
    if (path.startsWith('/fs/')) {
      const m = /^\/fs\/([^/]+?)(_200x0|_800x0|_800x600)?$/.exec(path);
      if (!m || m[1].endsWith('.mp4')) {
        res.writeHead(404, { 'Content-Type': 'text/plain' });
        res.end('Not Found');
        return;
      }
      const width = m[2] === '_200x0' ? 200 : m[2] ? 800 : 960;
      res.writeHead(200, { 'Content-Type': 'image/png', 'Cache-Control': 'max-age=3600' });
      res.end(photo(m[1], width));
      return;
    }
    for (const [prefix, root] of Object.entries(roots)) {
      if (path === prefix.slice(0, -1)) {
        res.writeHead(301, { Location: prefix });
        res.end();
        return;
      }
      if (path.startsWith(prefix)) {
        serveConsole(res, root, path.slice(prefix.length), req.method);
        return;
      }
    }
    if (path === '/') {
      res.writeHead(302, { Location: '/web/' });
      res.end();
      return;
    }
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    res.end('404 page not found\n');
  } catch (e) {
    res.writeHead(500, { 'Content-Type': 'text/plain' });
    res.end(String(e?.message || e));
  }
});

server.listen(port, opts.host, () => {
  console.log(`ranvel mock on http://${addr}/web/ and http://${addr}/admin/`);
  console.log(`login: user ${opts.user}${opts.pass ? '' : `, password ${pass}`}`);
});
