// Checks the built page: the exact content security policy, no inline
// script, every file the document names present.
import { readFileSync, existsSync, readdirSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

export const POLICY =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self'; connect-src 'self'; frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'";

export function checkDist(dist) {
  const problems = [];
  const html = readFileSync(join(dist, 'index.html'), 'utf8');
  const metas = [...html.matchAll(/<meta\s+http-equiv="Content-Security-Policy"\s+content="([^"]*)"/g)];
  if (metas.length !== 1) problems.push('index.html must carry exactly one policy');
  else if (metas[0][1] !== POLICY) problems.push('policy differs: ' + metas[0][1]);
  for (const m of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)) {
    if (!/\bsrc=/.test(m[1])) problems.push('inline script in index.html');
    if (m[2].trim() !== '') problems.push('script element with content in index.html');
  }
  if (/\son[a-z]+\s*=/i.test(html)) problems.push('inline event handler in index.html');
  for (const m of html.matchAll(/(?:src|href)="\.?\/?([^"]+)"/g)) {
    if (!existsSync(join(dist, m[1]))) problems.push('missing file ' + m[1]);
  }
  for (const f of ['boot.js', 'fonts/manrope-cyr.woff2', 'fonts/manrope-lat.woff2', 'fonts/sora-lat.woff2']) {
    if (!existsSync(join(dist, f))) problems.push('missing file ' + f);
  }
  const assets = existsSync(join(dist, 'assets')) ? readdirSync(join(dist, 'assets')) : [];
  if (!assets.some((f) => f.endsWith('.js'))) problems.push('no page script under assets/');
  if (!assets.some((f) => f.endsWith('.css'))) problems.push('no stylesheet under assets/');
  // The preview back end is a script of its own that only a dynamic import
  // names: the application leaves it out (frontend/embed).
  if (!assets.some((f) => /^preview-.*\.js$/.test(f))) problems.push('no preview script assets/preview-*.js');
  for (const f of assets.filter((n) => n.endsWith('.js'))) {
    const text = readFileSync(join(dist, 'assets', f), 'utf8');
    if (/(?:from|import)\s*"\.\/preview-/.test(text)) problems.push(f + ' imports the preview statically');
  }
  return problems;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const dist = join(dirname(fileURLToPath(import.meta.url)), '..', 'dist');
  const problems = checkDist(dist);
  if (problems.length) {
    console.error('built page check failed:\n  ' + problems.join('\n  '));
    process.exit(1);
  }
  console.log('built page check: ok');
}
