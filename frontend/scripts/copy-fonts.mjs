// Copies the page fonts (woff2) and their licences from the installed font
// packages into public/fonts, from where the build takes them.
import { mkdirSync, copyFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const mod = (p) => join(root, 'node_modules', p);
const out = join(root, 'public', 'fonts');
mkdirSync(out, { recursive: true });

const files = [
  ['@fontsource-variable/manrope/files/manrope-cyrillic-wght-normal.woff2', 'manrope-cyr.woff2'],
  ['@fontsource-variable/manrope/files/manrope-latin-wght-normal.woff2', 'manrope-lat.woff2'],
  ['@fontsource-variable/sora/files/sora-latin-wght-normal.woff2', 'sora-lat.woff2'],
  ['@fontsource-variable/manrope/LICENSE', 'LICENSE-Manrope.txt'],
  ['@fontsource-variable/sora/LICENSE', 'LICENSE-Sora.txt'],
];
for (const [from, to] of files) copyFileSync(mod(from), join(out, to));
