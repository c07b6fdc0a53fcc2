// Prints the size of the built page by kind: scripts, styles, fonts, other.
import { readdirSync, statSync } from 'node:fs';
import { join, dirname, extname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';
import { readFileSync } from 'node:fs';

const dist = join(dirname(fileURLToPath(import.meta.url)), '..', 'dist');
const kinds = { scripts: [0, 0], styles: [0, 0], fonts: [0, 0], other: [0, 0] };
const walk = (dir) => {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) {
      walk(p);
      continue;
    }
    const ext = extname(name);
    const kind = ext === '.js' ? 'scripts' : ext === '.css' ? 'styles' : ext === '.woff2' ? 'fonts' : 'other';
    kinds[kind][0] += statSync(p).size;
    kinds[kind][1] += gzipSync(readFileSync(p)).length;
  }
};
walk(dist);
let total = 0;
for (const [kind, [bytes, gz]] of Object.entries(kinds)) {
  total += bytes;
  console.log(`${kind.padEnd(8)} ${(bytes / 1024).toFixed(1).padStart(8)} KiB  (gzip ${(gz / 1024).toFixed(1)} KiB)`);
}
console.log(`${'total'.padEnd(8)} ${(total / 1024).toFixed(1).padStart(8)} KiB`);
