// The page never inserts raw markup: hub texts (titles, notes, names) must
// reach the screen as text. This check finds every way of inserting markup
// in the page's sources; the build stops on the first finding (see the
// plugin in vite.config.js), and running this file checks src/ by itself.
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, relative, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const RULES = [
  { what: '{@html ...}', re: /\{\s*@html\b/ },
  { what: 'bind:innerHTML / bind:outerHTML', re: /\bbind:(?:inner|outer)HTML\b/ },
  { what: 'innerHTML/outerHTML assignment', re: /\b(?:inner|outer)HTML\b\s*(?:['"`]\s*\]\s*)?(?:\+|\|\||&&|\?\?)?=(?!=)/ },
  { what: 'insertAdjacentHTML', re: /\binsertAdjacentHTML\b/ },
  { what: 'document.write', re: /\bdocument\s*\.\s*write(?:ln)?\b/ },
  { what: 'createContextualFragment', re: /\bcreateContextualFragment\b/ },
];
const EXTS = /\.(?:svelte|js|mjs|ts|html)$/;

// Findings in one source text, one per line: [{ line, what }].
export function findRawMarkup(text) {
  const found = [];
  const lines = String(text).split('\n');
  lines.forEach((l, i) => {
    const r = RULES.find((x) => x.re.test(l));
    if (r) found.push({ line: i + 1, what: r.what });
  });
  return found;
}

function walk(dir, out) {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) walk(p, out);
    else if (EXTS.test(name)) out.push(p);
  }
  return out;
}

// Findings in every page source under `dir`, as "file:line: what" texts.
export function checkMarkup(dir) {
  const problems = [];
  for (const file of walk(dir, [])) {
    for (const f of findRawMarkup(readFileSync(file, 'utf8'))) problems.push(`${relative(dir, file)}:${f.line}: raw markup insertion (${f.what})`);
  }
  return problems;
}

// The build step: fails the build when any page source inserts markup.
export function noRawMarkup(dir) {
  return {
    name: 'tavrin-no-raw-markup',
    buildStart() {
      const problems = checkMarkup(dir);
      if (problems.length) this.error('the page must not insert raw markup:\n  ' + problems.join('\n  '));
    },
  };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const problems = checkMarkup(join(dirname(fileURLToPath(import.meta.url)), '..', 'src'));
  if (problems.length) {
    console.error(problems.join('\n'));
    process.exit(1);
  }
  console.log('markup check: ok');
}
