// Prints the size of the built page by kind: scripts, styles, fonts, other;
// the scripts also split into the one the document loads, the screens
// fetched when first shown and the preview back end (not in the application).
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, dirname, extname, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';

const dist = join(dirname(fileURLToPath(import.meta.url)), '..', 'dist');
const html = readFileSync(join(dist, 'index.html'), 'utf8');
const entry = new Set([...html.matchAll(/<script\b[^>]*\bsrc="\.?\/?([^"]+)"/g)].map((m) => m[1]));
const kinds = { scripts: [0, 0], styles: [0, 0], fonts: [0, 0], other: [0, 0] };
const scripts = { 'at start': [0, 0], 'screens': [0, 0], 'preview': [0, 0] };
const add = (slot, bytes, gz) => {
  slot[0] += bytes;
  slot[1] += gz;
};
const walk = (dir) => {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) {
      walk(p);
      continue;
    }
    const ext = extname(name);
    const kind = ext === '.js' ? 'scripts' : ext === '.css' ? 'styles' : ext === '.woff2' ? 'fonts' : 'other';
    const bytes = statSync(p).size;
    const gz = gzipSync(readFileSync(p)).length;
    add(kinds[kind], bytes, gz);
    if (kind === 'scripts') add(scripts[entry.has(relative(dist, p)) ? 'at start' : name.startsWith('preview-') ? 'preview' : 'screens'], bytes, gz);
  }
};
walk(dist);
const line = (label, [bytes, gz]) => console.log(`${label.padEnd(12)} ${(bytes / 1024).toFixed(1).padStart(8)} KiB  (gzip ${(gz / 1024).toFixed(1)} KiB)`);
let total = 0;
for (const [kind, v] of Object.entries(kinds)) {
  total += v[0];
  line(kind, v);
  if (kind === 'scripts') for (const [part, w] of Object.entries(scripts)) line('  ' + part, w);
}
console.log(`${'total'.padEnd(12)} ${(total / 1024).toFixed(1).padStart(8)} KiB`);
