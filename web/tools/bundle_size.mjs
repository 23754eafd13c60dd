// Sums the gzip sizes of the built JavaScript and CSS of each console (web/<console>/dist),
// every chunk included, lazily loaded ones too.
//
// usage: node tools/bundle_size.mjs [LIMIT_KB]   exits 1 when a console exceeds LIMIT_KB
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';

const limitKb = Number(process.argv[2] || 0);
const root = new URL('..', import.meta.url).pathname;

function files(dir) {
  return readdirSync(dir).flatMap((name) => {
    const p = join(dir, name);
    return statSync(p).isDirectory() ? files(p) : [p];
  });
}

let over = false;
for (const console_ of ['user', 'admin']) {
  const dist = join(root, console_, 'dist');
  let raw = 0;
  let gz = 0;
  const sums = { js: 0, css: 0 };
  for (const f of files(dist)) {
    const ext = f.endsWith('.js') ? 'js' : f.endsWith('.css') ? 'css' : null;
    if (!ext) continue;
    const bytes = readFileSync(f);
    const g = gzipSync(bytes, { level: 9 }).length;
    raw += bytes.length;
    gz += g;
    sums[ext] += g;
  }
  const kb = (n) => (n / 1024).toFixed(1);
  console.log(`${console_}: JS+CSS ${kb(raw)} KB, gzip ${kb(gz)} KB (js ${kb(sums.js)} KB, css ${kb(sums.css)} KB)`);
  if (limitKb && gz > limitKb * 1024) over = true;
}
process.exit(over ? 1 : 0);
