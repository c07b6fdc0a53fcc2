// The page never inserts raw markup: hub texts (titles, notes, names) must
// reach the screen as text. This check reads the syntax tree of every page
// source (scripts, and components with their templates) and finds every way
// of inserting markup: writing innerHTML, outerHTML or srcdoc (by name, by a
// computed key that may fold to one of them, through Reflect.set,
// Object.defineProperty, an object literal, setAttribute or the setter of
// the property's descriptor), the markup parsers and inserters
// (insertAdjacentHTML, setHTMLUnsafe, parseHTMLUnsafe,
// createContextualFragment, DOMParser, document.write,
// execCommand('insertHTML')), {@html ...}, bind:innerHTML, a srcdoc
// attribute, a frame of a data: address and <svelte:element> with a tag
// chosen at run time. What is called is matched, not only the callee's
// name: values and functions are followed through names bound to them (const,
// let, var, destructuring, later assignments), the global object
// (window.DOMParser), call, apply and bind. The build stops on the first
// finding (see the plugin in vite.config.js): before it, over the sources;
// after it, over each module of the built bundle except the framework's own.
// Running this file checks src/.
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, relative, dirname, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parse as parseJS } from 'acorn';
import { parse as parseSvelte } from 'svelte/compiler';

const WRITTEN = new Set(['innerHTML', 'outerHTML', 'srcdoc']);
const CALLED = new Set(['insertAdjacentHTML', 'setHTMLUnsafe', 'parseHTMLUnsafe', 'createContextualFragment']);
const EXTS = /\.(?:svelte|js|mjs)$/;
// Names of the global object: window.DOMParser is DOMParser.
const GLOBAL = new Set(['window', 'globalThis', 'self']);
// Elements that show a document of their own from an address.
const FRAMES = { iframe: 'src', frame: 'src', embed: 'src', object: 'data' };
// Bounds of the value and alias tracking: how many strings one expression may
// stand for, and how deep aliases are followed.
const MAX_VALUES = 256;
const MAX_DEPTH = 16;

const unwrap = (n) => {
  while (n && (n.type === 'ParenthesizedExpression' || n.type === 'ChainExpression')) n = n.expression;
  if (n && n.type === 'SequenceExpression') return unwrap(n.expressions[n.expressions.length - 1]);
  return n;
};

// Every way of joining one string of each set, or undefined past the bound.
function joined(sets) {
  let out = [''];
  for (const set of sets) {
    if (!set) return undefined;
    const next = [];
    for (const a of out) for (const b of set) next.push(a + b);
    if (next.length > MAX_VALUES) return undefined;
    out = next;
  }
  return new Set(out);
}

// The strings an expression may have, or undefined: literals, template
// literals, "+" of such parts, a choice between such values, and names bound
// (by const, let or var, or assigned later) to one.
function values(node, env, depth = 0) {
  node = unwrap(node);
  if (!node || depth > MAX_DEPTH) return undefined;
  switch (node.type) {
    case 'Literal':
      return typeof node.value === 'string' || typeof node.value === 'number' ? new Set([String(node.value)]) : undefined;
    case 'TemplateLiteral': {
      const parts = [];
      node.quasis.forEach((q, i) => {
        parts.push(new Set([q.value.cooked ?? '']));
        if (i < node.expressions.length) parts.push(values(node.expressions[i], env, depth + 1));
      });
      return joined(parts);
    }
    case 'BinaryExpression':
      if (node.operator !== '+') return undefined;
      return joined([values(node.left, env, depth + 1), values(node.right, env, depth + 1)]);
    case 'ConditionalExpression': {
      const a = values(node.consequent, env, depth + 1), b = values(node.alternate, env, depth + 1);
      return a && b ? new Set([...a, ...b]) : undefined;
    }
    case 'Identifier':
      return env.values.get(node.name);
    default:
      return undefined;
  }
}

const hit = (set, names) => (set ? [...set].find((v) => names.has(v)) : undefined);
const hitLower = (set, name) => (set ? [...set].some((v) => v.toLowerCase() === name) : false);

// The names a member expression's key may have.
function memberNames(node, env) {
  if (node.type !== 'MemberExpression') return undefined;
  if (!node.computed && node.property.type === 'Identifier') return new Set([node.property.name]);
  return values(node.property, env);
}

function keyNames(prop, env) {
  if (prop.type !== 'Property') return undefined;
  if (!prop.computed && prop.key.type === 'Identifier') return new Set([prop.key.name]);
  return values(prop.key, env);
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

// What names stand for, anywhere in the tree (scopes are not told apart: a
// name stands for everything it is ever bound or assigned to): `values`, the
// strings; `aliases`, the expressions (a destructured name as the member it
// was taken from).
function environment(all) {
  const bindings = [];
  const bind = (id, init) => {
    if (!init) return;
    if (id.type === 'Identifier') bindings.push([id.name, init]);
    else if (id.type === 'ObjectPattern')
      for (const p of id.properties) {
        if (p.type !== 'Property') continue;
        const target = p.value.type === 'AssignmentPattern' ? p.value.left : p.value;
        bind(target, { type: 'MemberExpression', object: init, property: p.key, computed: p.computed });
      }
  };
  for (const n of all) {
    if (n.type === 'VariableDeclarator') bind(n.id, n.init);
    else if (n.type === 'AssignmentExpression' && n.operator === '=') bind(n.left, n.right);
  }
  const env = { values: new Map(), aliases: new Map() };
  for (const [name, init] of bindings) {
    if (!env.aliases.has(name)) env.aliases.set(name, []);
    env.aliases.get(name).push(init);
  }
  for (let changed = true, rounds = 0; changed && rounds < MAX_DEPTH; rounds++) {
    changed = false;
    for (const [name, init] of bindings) {
      const v = values(init, env);
      if (!v) continue;
      const had = env.values.get(name) || new Set();
      const size = had.size;
      for (const x of v) had.add(x);
      if (had.size > MAX_VALUES) continue;
      if (had.size !== size || !env.values.has(name)) {
        env.values.set(name, had);
        changed = true;
      }
    }
  }
  return env;
}

// What an expression may refer to, through aliases, bind and the global
// object: [{ path, bound }] where path is the chain of names from a global
// ("?" for a part that cannot be told) and bound the arguments bound to it.
// `within`: the names being followed already (a name bound to itself, as in
// node = node.parentNode, is followed once).
function refs(node, env, depth = 0, within = new Set()) {
  node = unwrap(node);
  const unknown = [{ path: ['?'], bound: [] }];
  if (!node || depth > MAX_DEPTH) return unknown;
  switch (node.type) {
    case 'Identifier': {
      if (GLOBAL.has(node.name)) return [{ path: [], bound: [] }];
      const inits = env.aliases.get(node.name);
      if (!inits || within.has(node.name)) return [{ path: [node.name], bound: [] }];
      const next = new Set(within).add(node.name);
      return [{ path: [node.name], bound: [] }, ...inits.flatMap((i) => refs(i, env, depth + 1, next))];
    }
    case 'ThisExpression':
      return [{ path: ['this'], bound: [] }];
    case 'MemberExpression': {
      const names = memberNames(node, env);
      const out = [];
      for (const o of refs(node.object, env, depth + 1, within))
        for (const name of names || ['?']) out.push({ path: [...o.path, name], bound: [] });
      return out;
    }
    case 'CallExpression': {
      const callee = unwrap(node.callee);
      if (callee.type === 'MemberExpression' && hit(memberNames(callee, env), new Set(['bind'])))
        return refs(callee.object, env, depth + 1, within).map((r) => ({
          path: r.path,
          bound: [...r.bound, ...node.arguments.slice(1)],
        }));
      return unknown;
    }
    default:
      return unknown;
  }
}

// The functions a call calls, each with the arguments it gets (null when
// they cannot be told): f(...), f.call(this, ...), f.apply(this, [...]),
// f.bind(this, ...)(...), and through aliases of any of them.
function callees(call, env) {
  const callee = unwrap(call.callee);
  const via = callee.type === 'MemberExpression' ? memberNames(callee, env) : undefined;
  if (hit(via, new Set(['call'])))
    return refs(callee.object, env).map((r) => ({ path: r.path, args: [...r.bound, ...call.arguments.slice(1)] }));
  if (hit(via, new Set(['apply']))) {
    const list = unwrap(call.arguments[1]);
    const args = list && list.type === 'ArrayExpression' ? list.elements : null;
    return refs(callee.object, env).map((r) => ({ path: r.path, args: args && [...r.bound, ...args] }));
  }
  return refs(callee, env).map((r) => ({ path: r.path, args: [...r.bound, ...call.arguments] }));
}

const isDocument = (path) => {
  const last = path[path.length - 1];
  if (last === 'document' || last === 'ownerDocument' || last === 'contentDocument' || last === 'Document') return true;
  return last === 'prototype' && /Document$/.test(path[path.length - 2] || '');
};

// What calling `path` with `args` does, or undefined. `bindOnly`: the
// function is only bound here, the rest of its arguments come later.
function calledFinding(path, args, env, internal, bindOnly) {
  const name = path[path.length - 1];
  const object = path.slice(0, -1);
  const arg = (i) => (args ? values(args[i], env) : undefined);
  // Arguments that cannot be told (or are still to come) count as the worst.
  const keyed = (i, names) => (!args || (bindOnly && i >= args.length) ? [...names][0] : hit(arg(i), names));
  if (CALLED.has(name)) return name;
  if ((name === 'write' || name === 'writeln') && isDocument(object)) return `document.${name}`;
  if (name === 'execCommand' && (keyed(0, new Set(['insertHTML'])) || hitLower(arg(0), 'inserthtml')))
    return "execCommand('insertHTML')";
  if ((name === 'set' && object.join('.') === 'Reflect') || name === 'defineProperty') {
    const key = keyed(1, WRITTEN);
    return key ? `${name} of ${key}` : undefined;
  }
  if (name === 'getOwnPropertyDescriptor') {
    const key = keyed(1, WRITTEN);
    return key ? `the setter of ${key}` : undefined;
  }
  if (name === '__lookupSetter__') {
    const key = keyed(0, WRITTEN);
    return key ? `the setter of ${key}` : undefined;
  }
  if (name === 'setAttribute' && (!args || (bindOnly && args.length < 1) || hitLower(arg(0), 'srcdoc'))) return 'setAttribute srcdoc';
  if (name === 'setAttributeNS' && (!args || (bindOnly && args.length < 2) || hitLower(arg(1), 'srcdoc'))) return 'setAttribute srcdoc';
  if (name === 'construct' && object.join('.') === 'Reflect' && args && refs(args[0], env).some((r) => r.path.join('.') === 'DOMParser'))
    return 'DOMParser';
  // {@html} as the framework compiles it.
  if (name === 'html' && object.length === 1 && internal.has(object[0])) return '{@html ...}';
  return undefined;
}

// What a string expression may begin with, when its whole value cannot be
// told: the known left part of a "+" or the text before a template's first hole.
function leading(node, env) {
  node = unwrap(node);
  const whole = values(node, env);
  if (whole || !node) return whole;
  if (node.type === 'BinaryExpression' && node.operator === '+') return leading(node.left, env);
  if (node.type === 'TemplateLiteral') return new Set([node.quasis[0].value.cooked ?? '']);
  return undefined;
}

// The address of a frame's attribute in markup starts with "data:".
function dataAddress(attr, env) {
  const parts = Array.isArray(attr.value) ? attr.value : attr.value && attr.value !== true ? [attr.value] : [];
  const first = parts[0];
  if (!first) return false;
  const start =
    first.type === 'Text' ? new Set([first.data]) : first.type === 'ExpressionTag' ? leading(first.expression, env) : undefined;
  return start ? [...start].some((v) => v.trim().toLowerCase().startsWith('data:')) : false;
}

// What one node does, or undefined.
function finding(n, env, internal) {
  switch (n.type) {
    case 'HtmlTag':
      return '{@html ...}';
    case 'BindDirective':
      return WRITTEN.has(n.name) ? `bind:${n.name}` : undefined;
    case 'Attribute':
      return n.name.toLowerCase() === 'srcdoc' ? 'srcdoc attribute' : undefined;
    case 'SvelteElement':
      // A tag chosen at run time may be a frame, a script or anything else.
      return values(n.tag, env) ? undefined : '<svelte:element> with a dynamic tag';
    case 'RegularElement': {
      const attr = FRAMES[n.name.toLowerCase()];
      const found = attr && n.attributes.find((a) => a.type === 'Attribute' && a.name.toLowerCase() === attr && dataAddress(a, env));
      return found ? `a data: address in <${n.name}>` : undefined;
    }
    case 'AssignmentExpression': {
      const name = hit(memberNames(n.left, env), WRITTEN);
      return name ? `${name} assignment` : undefined;
    }
    case 'Property': {
      const name = hit(keyNames(n, env), WRITTEN);
      return name ? `${name} in an object` : undefined;
    }
    case 'NewExpression':
      return refs(n.callee, env).some((r) => r.path.join('.') === 'DOMParser') ? 'DOMParser' : undefined;
    case 'CallExpression': {
      for (const c of callees(n, env)) {
        const what = calledFinding(c.path, c.args, env, internal, false);
        if (what) return what;
      }
      // A function bound here and called elsewhere, with what is bound so far.
      const callee = unwrap(n.callee);
      if (callee.type === 'MemberExpression' && hit(memberNames(callee, env), new Set(['bind'])))
        for (const r of refs(callee.object, env)) {
          const what = calledFinding(r.path, [...r.bound, ...n.arguments.slice(1)], env, internal, true);
          if (what) return what;
        }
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
  const env = environment(all);
  const internal = internals(all);
  const found = [];
  for (const n of all) {
    const what = finding(n, env, internal);
    if (what && typeof n.start === 'number') found.push({ line: lineOf(text, n.start), what, at: n.start });
  }
  found.sort((a, b) => a.at - b.at);
  // One form found twice on a line (a bound setter called at once) is one finding.
  const seen = new Set();
  return found
    .filter(({ line, what }) => !seen.has(`${line} ${what}`) && seen.add(`${line} ${what}`))
    .map(({ line, what }) => ({ line, what }));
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
