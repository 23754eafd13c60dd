// Writes a gzip copy (name.gz, maximum compression, same modification time) beside each
// .html, .js, .css and .svg file of both built consoles (web/<console>/dist). The service sends
// the copy to browsers that accept gzip; a copy older than its file is ignored there, so a
// stale one never hides a newer build.
//
// usage: node tools/gzip_dist.mjs
import { readdirSync, readFileSync, renameSync, statSync, utimesSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';

const root = new URL('..', import.meta.url).pathname;
const kinds = ['.html', '.js', '.css', '.svg'];

function files(dir) {
  return readdirSync(dir).flatMap((name) => {
    const p = join(dir, name);
    return statSync(p).isDirectory() ? files(p) : [p];
  });
}

for (const console_ of ['user', 'admin']) {
  const dist = join(root, console_, 'dist');
  let count = 0;
  for (const f of files(dist)) {
    if (!kinds.some((k) => f.endsWith(k))) continue;
    const st = statSync(f);
    const tmp = `${f}.gz.tmp`;
    writeFileSync(tmp, gzipSync(readFileSync(f), { level: 9 }));
    utimesSync(tmp, st.atime, st.mtime);
    renameSync(tmp, `${f}.gz`);
    count += 1;
  }
  console.log(`${console_}: ${count} gzip copies`);
}
