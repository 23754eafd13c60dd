// Draws the five menu icons of the user console (icon_1.png ... icon_5.png) as small RGBA PNG
// files, with no image library: each icon is a list of filled shapes rendered with 4x4
// supersampling and written with node:zlib.
//
// usage: node tools/make_icons.mjs OUTPUT_DIR
import { deflateSync } from 'node:zlib';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const SIZE = 64;
const SUB = 4;

// ---- shapes: predicates over (x, y) in pixel units ----
const rrect = (x0, y0, x1, y1, r) => (x, y) => {
  const cx = Math.min(Math.max(x, x0 + r), x1 - r);
  const cy = Math.min(Math.max(y, y0 + r), y1 - r);
  return x >= x0 && x <= x1 && y >= y0 && y <= y1 && (x - cx) ** 2 + (y - cy) ** 2 <= r * r;
};
const circle = (cx, cy, r) => (x, y) => (x - cx) ** 2 + (y - cy) ** 2 <= r * r;
const ring = (cx, cy, r, w) => (x, y) => Math.abs(Math.hypot(x - cx, y - cy) - r) <= w / 2;
const segment = (ax, ay, bx, by, w) => (x, y) => {
  const dx = bx - ax;
  const dy = by - ay;
  const t = Math.max(0, Math.min(1, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)));
  return Math.hypot(x - (ax + t * dx), y - (ay + t * dy)) <= w / 2;
};
const triangle = (ax, ay, bx, by, cx, cy) => (x, y) => {
  const s1 = (bx - ax) * (y - ay) - (by - ay) * (x - ax);
  const s2 = (cx - bx) * (y - by) - (cy - by) * (x - bx);
  const s3 = (ax - cx) * (y - cy) - (ay - cy) * (x - cx);
  return (s1 >= 0 && s2 >= 0 && s3 >= 0) || (s1 <= 0 && s2 <= 0 && s3 <= 0);
};
// An arc of radius r and width w around (cx, cy) between angles a0..a1 (degrees, 0 = right,
// counter-clockwise with y pointing up on screen).
const arc = (cx, cy, r, w, a0, a1) => (x, y) => {
  if (Math.abs(Math.hypot(x - cx, y - cy) - r) > w / 2) return false;
  let a = (Math.atan2(cy - y, x - cx) * 180) / Math.PI;
  if (a < a0) a += 360;
  return a >= a0 && a <= a1;
};
const union = (...shapes) => (x, y) => shapes.some((s) => s(x, y));

const WHITE = [255, 255, 255];
const background = (rgb) => ({ shape: rrect(2, 2, 62, 62, 14), rgb });

const ICONS = {
  // 基站: a mast with radio waves.
  'icon_1.png': (bg) => [
    background(bg),
    { shape: union(segment(32, 22, 23, 52, 4), segment(32, 22, 41, 52, 4), segment(26, 42, 38, 42, 3), segment(20, 52, 44, 52, 4)), rgb: WHITE },
    { shape: circle(32, 19, 4.5), rgb: WHITE },
    { shape: union(arc(32, 19, 10, 3, 140, 220), arc(32, 19, 10, 3, -40, 40), arc(32, 19, 16.5, 3, 145, 215), arc(32, 19, 16.5, 3, -35, 35)), rgb: WHITE },
  ],
  // 红外相机: a trail camera with its lens and infrared window.
  'icon_2.png': (bg) => [
    background(bg),
    { shape: rrect(17, 12, 47, 53, 6), rgb: WHITE },
    { shape: circle(32, 27, 8.5), rgb: bg },
    { shape: circle(32, 27, 4.5), rgb: WHITE },
    { shape: rrect(23, 40, 41, 46, 2.5), rgb: bg },
    { shape: union(circle(27, 43, 1.4), circle(32, 43, 1.4), circle(37, 43, 1.4)), rgb: [255, 120, 110] },
  ],
  // 环境传感器: a thermometer with a scale.
  'icon_3.png': (bg) => [
    background(bg),
    { shape: union(rrect(26, 10, 38, 44, 6), circle(32, 45, 9)), rgb: WHITE },
    { shape: union(rrect(30, 20, 34, 44, 2), circle(32, 45, 5)), rgb: bg },
    { shape: union(segment(42, 16, 48, 16, 2.5), segment(42, 24, 48, 24, 2.5), segment(42, 32, 48, 32, 2.5)), rgb: WHITE },
  ],
  // 下载列表: an arrow into a tray.
  'icon_4.png': (bg) => [
    background(bg),
    { shape: union(rrect(28.5, 11, 35.5, 34, 1.5), triangle(19, 31, 45, 31, 32, 45)), rgb: WHITE },
    { shape: union(segment(16, 42, 16, 51, 4.5), segment(16, 51, 48, 51, 4.5), segment(48, 51, 48, 42, 4.5)), rgb: WHITE },
  ],
  // 摄像头: a video camera on a mount.
  'icon_5.png': (bg) => [
    background(bg),
    { shape: union(rrect(11, 20, 40, 40, 4), triangle(39, 30, 53, 21, 53, 39)), rgb: WHITE },
    { shape: circle(19, 27, 2.6), rgb: bg },
    { shape: union(rrect(22, 39, 28, 50, 1), rrect(15, 48, 35, 53, 2)), rgb: WHITE },
  ],
};

const PALETTE = {
  'icon_1.png': [47, 111, 79],
  'icon_2.png': [60, 125, 68],
  'icon_3.png': [42, 122, 140],
  'icon_4.png': [74, 104, 138],
  'icon_5.png': [107, 91, 149],
};

function render(layers) {
  const px = new Uint8Array(SIZE * SIZE * 4);
  for (let y = 0; y < SIZE; y++) {
    for (let x = 0; x < SIZE; x++) {
      let r = 0;
      let g = 0;
      let b = 0;
      let a = 0;
      for (let sy = 0; sy < SUB; sy++) {
        for (let sx = 0; sx < SUB; sx++) {
          const fx = x + (sx + 0.5) / SUB;
          const fy = y + (sy + 0.5) / SUB;
          let colour = null;
          for (const layer of layers) if (layer.shape(fx, fy)) colour = layer.rgb;
          if (colour) {
            r += colour[0];
            g += colour[1];
            b += colour[2];
            a += 1;
          }
        }
      }
      const i = (y * SIZE + x) * 4;
      if (a > 0) {
        px[i] = Math.round(r / a);
        px[i + 1] = Math.round(g / a);
        px[i + 2] = Math.round(b / a);
        px[i + 3] = Math.round((255 * a) / (SUB * SUB));
      }
    }
  }
  return px;
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const byte of buf) c = CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

// Encodes RGBA pixels of a width x height image as PNG bytes.
export function encodePng(width, height, rgba) {
  const raw = Buffer.alloc(height * (width * 4 + 1));
  for (let y = 0; y < height; y++) {
    raw[y * (width * 4 + 1)] = 0; // filter: none
    Buffer.from(rgba.buffer, rgba.byteOffset + y * width * 4, width * 4).copy(raw, y * (width * 4 + 1) + 1);
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 6, 0, 0, 0], 8); // 8-bit RGBA
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const out = process.argv[2];
  if (!out) {
    console.error('usage: node tools/make_icons.mjs OUTPUT_DIR');
    process.exit(2);
  }
  mkdirSync(out, { recursive: true });
  for (const [name, draw] of Object.entries(ICONS)) {
    const png = encodePng(SIZE, SIZE, render(draw(PALETTE[name])));
    writeFileSync(join(out, name), png);
    console.log(`${join(out, name)} ${png.length} bytes`);
  }
}
