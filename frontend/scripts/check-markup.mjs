// The page never inserts raw markup: hub texts (titles, notes, names) must
// reach the screen as text. This check reads the syntax tree of every page
// source (scripts, and components with their templates) and finds every way
// of inserting markup: writing innerHTML, outerHTML or srcdoc (by name, by a
// computed key that folds to one of them, through Reflect.set,
// Object.defineProperty, an object literal or setAttribute), the markup
// parsers and inserters (insertAdjacentHTML, setHTMLUnsafe, parseHTMLUnsafe,
// createContextualFragment, DOMParser, document.write,
// execCommand('insertHTML')), {@html ...}, bind:innerHTML and a srcdoc
// attribute. The build stops on the first finding (see the plugin in
// vite.config.js): before it, over the sources; after it, over each module of
// the built bundle except the framework's own. Running this file checks src/.
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, relative, dirname, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parse as parseJS } from 'acorn';
import { parse as parseSvelte } from 'svelte/compiler';

const WRITTEN = new Set(['innerHTML', 'outerHTML', 'srcdoc']);
const CALLED = new Set(['insertAdjacentHTML', 'setHTMLUnsafe', 'parseHTMLUnsafe', 'createContextualFragment']);
const EXTS = /\.(?:svelte|js|mjs)$/;

// The string a key expression always has, or undefined: literals, template
// literals without holes, "+" of such parts, and names bound by const to one.
function constant(node, consts) {
  if (!node) return undefined;
  switch (node.type) {
    case 'Literal':
      return typeof node.value === 'string' || typeof node.value === 'number' ? String(node.value) : undefined;
    case 'TemplateLiteral':
      if (node.expressions.length) {
        const parts = node.expressions.map((e) => constant(e, consts));
        if (parts.some((p) => p === undefined)) return undefined;
        return node.quasis.map((q, i) => q.value.cooked + (parts[i] ?? '')).join('');
      }
      return node.quasis[0].value.cooked;
    case 'BinaryExpression': {
      if (node.operator !== '+') return undefined;
      const l = constant(node.left, consts), r = constant(node.right, consts);
      return l === undefined || r === undefined ? undefined : l + r;
    }
    case 'Identifier':
      return consts.get(node.name);
    case 'ParenthesizedExpression':
      return constant(node.expression, consts);
    default:
      return undefined;
  }
}

function memberName(node, consts) {
  if (node.type !== 'MemberExpression') return undefined;
  if (!node.computed && node.property.type === 'Identifier') return node.property.name;
  return constant(node.property, consts);
}

function keyName(prop, consts) {
  if (prop.type !== 'Property') return undefined;
  if (!prop.computed && prop.key.type === 'Identifier') return prop.key.name;
  return constant(prop.key, consts);
}

// Every node of a tree, parents before children.
function* nodes(root) {
  const stack = [root];
  while (stack.length) {
    const n = stack.pop();
    if (!n || typeof n !== 'object') continue;
    if (Array.isArray(n)) {
      for (let i = n.length - 1; i >= 0; i--) stack.push(n[i]);
      continue;
    }
    if (typeof n.type === 'string') yield n;
    for (const k of Object.keys(n)) {
      if (k === 'loc' || k === 'parent' || k === 'metadata') continue;
      const v = n[k];
      if (v && typeof v === 'object') stack.push(v);
    }
  }
}

// Names bound by const to a constant string, anywhere in the tree.
function constants(all) {
  const decls = [];
  for (const n of all)
    if (n.type === 'VariableDeclaration' && n.kind === 'const')
      for (const d of n.declarations) if (d.id.type === 'Identifier' && d.init) decls.push(d);
  const consts = new Map();
  for (let changed = true; changed; ) {
    changed = false;
    for (const d of decls) {
      if (consts.has(d.id.name)) continue;
      const v = constant(d.init, consts);
      if (v !== undefined) {
        consts.set(d.id.name, v);
        changed = true;
      }
    }
  }
  return consts;
}

const calleeName = (call, consts) =>
  call.callee.type === 'Identifier' ? call.callee.name : memberName(call.callee, consts);
const objectName = (call) => {
  const o = call.callee.type === 'MemberExpression' ? call.callee.object : null;
  if (!o) return undefined;
  if (o.type === 'Identifier') return o.name;
  if (o.type === 'MemberExpression' && !o.computed) return o.property.name;
  return undefined;
};

// What one node does, or undefined.
function finding(n, consts, internal) {
  switch (n.type) {
    case 'HtmlTag':
      return '{@html ...}';
    case 'BindDirective':
      return WRITTEN.has(n.name) ? `bind:${n.name}` : undefined;
    case 'Attribute':
      return n.name.toLowerCase() === 'srcdoc' ? 'srcdoc attribute' : undefined;
    case 'AssignmentExpression': {
      const name = memberName(n.left, consts);
      return WRITTEN.has(name) ? `${name} assignment` : undefined;
    }
    case 'Property': {
      const name = keyName(n, consts);
      return WRITTEN.has(name) ? `${name} in an object` : undefined;
    }
    case 'NewExpression':
      return n.callee.type === 'Identifier' && n.callee.name === 'DOMParser' ? 'DOMParser' : undefined;
    case 'CallExpression': {
      const name = calleeName(n, consts);
      const arg = (i) => constant(n.arguments[i], consts);
      if (CALLED.has(name)) return name;
      if ((name === 'write' || name === 'writeln') && objectName(n) === 'document') return `document.${name}`;
      if (name === 'execCommand' && (arg(0) || '').toLowerCase() === 'inserthtml') return "execCommand('insertHTML')";
      if ((name === 'set' && objectName(n) === 'Reflect') || name === 'defineProperty') {
        return WRITTEN.has(arg(1)) ? `${name} of ${arg(1)}` : undefined;
      }
      if (name === 'setAttribute' && (arg(0) || '').toLowerCase() === 'srcdoc') return 'setAttribute srcdoc';
      if (name === 'setAttributeNS' && (arg(1) || '').toLowerCase() === 'srcdoc') return 'setAttribute srcdoc';
      // {@html} as the framework compiles it.
      if (name === 'html' && internal.has(objectName(n))) return '{@html ...}';
      return undefined;
    }
    default:
      return undefined;
  }
}

// The names under which a module imports the framework's internals.
function internals(all) {
  const names = new Set();
  for (const n of all) {
    if (n.type !== 'ImportDeclaration' || !String(n.source.value).startsWith('svelte/internal')) continue;
    for (const s of n.specifiers) names.add(s.local.name);
  }
  return names;
}

function lineOf(text, offset) {
  let line = 1;
  for (let i = 0; i < offset && i < text.length; i++) if (text.charCodeAt(i) === 10) line++;
  return line;
}

// Findings in one source text, in source order: [{ line, what }]. `kind` is
// "svelte" for a component, anything else for a script.
export function findRawMarkup(text, kind = 'js') {
  text = String(text);
  let root;
  try {
    root =
      kind === 'svelte'
        ? parseSvelte(text, { modern: true })
        : parseJS(text, { ecmaVersion: 'latest', sourceType: 'module', allowHashBang: true });
  } catch (e) {
    return [{ line: e.loc ? e.loc.line : 1, what: 'source that does not parse' }];
  }
  const all = [...nodes(root)];
  const consts = constants(all);
  const internal = internals(all);
  const found = [];
  for (const n of all) {
    const what = finding(n, consts, internal);
    if (what && typeof n.start === 'number') found.push({ line: lineOf(text, n.start), what, at: n.start });
  }
  found.sort((a, b) => a.at - b.at);
  return found.map(({ line, what }) => ({ line, what }));
}

function walk(dir, out) {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) walk(p, out);
    else if (EXTS.test(name)) out.push(p);
  }
  return out;
}

const kindOf = (file) => (file.endsWith('.svelte') ? 'svelte' : 'js');

// Findings in every page source under `dir`, as "file:line: what" texts.
export function checkMarkup(dir) {
  const problems = [];
  for (const file of walk(dir, [])) {
    for (const f of findRawMarkup(readFileSync(file, 'utf8'), kindOf(file)))
      problems.push(`${relative(dir, file)}:${f.line}: raw markup insertion (${f.what})`);
  }
  return problems;
}

// The framework's own modules, which build its templates from markup.
export const isFramework = (id) => id.split(sep).join('/').includes('/node_modules/svelte/');

// Findings in the modules of a built bundle ({ id: { code } }), the
// framework's own left out.
export function checkBundle(modules) {
  const problems = [];
  for (const [id, m] of Object.entries(modules)) {
    if (isFramework(id) || !m || !m.code) continue;
    for (const f of findRawMarkup(m.code, 'js')) problems.push(`${id} (built):${f.line}: raw markup insertion (${f.what})`);
  }
  return problems;
}

// The build step: fails the build when a page source or a module of the
// built page inserts markup.
export function noRawMarkup(dir) {
  return {
    name: 'tavrin-no-raw-markup',
    buildStart() {
      const problems = checkMarkup(dir);
      if (problems.length) this.error('the page must not insert raw markup:\n  ' + problems.join('\n  '));
    },
    generateBundle(_, bundle) {
      const problems = [];
      for (const chunk of Object.values(bundle)) if (chunk.type === 'chunk') problems.push(...checkBundle(chunk.modules));
      if (problems.length) this.error('the built page must not insert raw markup:\n  ' + problems.join('\n  '));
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
