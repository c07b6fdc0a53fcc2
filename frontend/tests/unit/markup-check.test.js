import { describe, expect, test } from 'vitest';
import { mkdtempSync, writeFileSync, mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { findRawMarkup, checkMarkup, checkBundle, noRawMarkup } from '../../scripts/check-markup.mjs';

// Each form, in a script, found on the line it begins (the first unless given).
const CAUGHT = [
  ['innerHTML =', 'el.innerHTML = title;'],
  ['innerHTML +=', 'el.innerHTML += title;'],
  ['outerHTML =', 'el.outerHTML=title'],
  ["['innerHTML'] =", "el['innerHTML'] = title;"],
  ['innerHTML ||=', 'el.innerHTML ||= title;'],
  ['innerHTML with = on the next line', 'el.innerHTML\n  = text;'],
  ["['inner'+'HTML'] =", "node['inner'+'HTML'] = v;"],
  ['a template literal key', 'node[`inner${"HTML"}`] = v;'],
  ['a key held in a const', "const k = 'outer' + 'HTML';\nnode[k] = v;", 2],
  ['Reflect.set', "Reflect.set(el, 'innerHTML', v);"],
  ['Object.assign', 'Object.assign(el, { innerHTML: v });'],
  ['Object.assign with a computed key', "Object.assign(el, { ['inner' + 'HTML']: v });"],
  ['Object.defineProperty', "Object.defineProperty(el, 'innerHTML', { value: v });"],
  ['srcdoc =', 'frame.srcdoc = page;'],
  ["setAttribute('srcdoc')", "frame.setAttribute('srcdoc', page);"],
  ['setHTMLUnsafe', 'el.setHTMLUnsafe(note);'],
  ['parseHTMLUnsafe', 'Document.parseHTMLUnsafe(note);'],
  ['DOMParser', "new DOMParser().parseFromString(note, 'text/html');"],
  ["execCommand('insertHTML')", "document.execCommand('insertHTML', false, note);"],
  ['insertAdjacentHTML', "el.insertAdjacentHTML('beforeend', note);"],
  ['document.write', 'document.write(name);'],
  ['document.writeln', 'document . writeln(name);'],
  ['createContextualFragment', 'range.createContextualFragment(html);'],
  ['{@html} as compiled', "import * as $ from 'svelte/internal/client';\n$.html(node, () => note);", 2],
  ['a key held in a let', "let k = 'innerHTML';\nnode[k] = v;", 2],
  ['a key held in a var', "var k = 'outer';\nk = k + 'HTML';\nnode[k] = v;", 3],
  ['a key chosen between two', "const k = wide ? 'innerText' : 'innerHTML';\nnode[k] = v;", 2],
  ['Reflect.set with a key in a let', "let key = 'srcdoc';\nReflect.set(frame, key, page);", 2],
  ['a setter through call', "el.insertAdjacentHTML.call(el, 'beforeend', note);"],
  ['a setter through apply', "Element.prototype.setHTMLUnsafe.apply(el, [note]);"],
  ['a setter through bind', "const put = el.insertAdjacentHTML.bind(el, 'beforeend');", 1],
  ['a bound setter called at once', "el.setAttribute.bind(el, 'srcdoc')(page);"],
  ['Reflect.set through call', "Reflect.set.call(null, el, 'innerHTML', v);"],
  ['Reflect.set through apply', "Reflect.set.apply(null, [el, 'outerHTML', v]);"],
  ['defineProperty through an alias', "const def = Object.defineProperty;\ndef(el, 'innerHTML', { value: v });", 2],
  ['setAttribute through call', "el.setAttribute.call(el, 'srcdoc', page);"],
  ['an alias of document', 'const d = document;\nd.write(name);', 2],
  ['an alias of window.document', 'let doc = window.document;\ndoc.writeln(name);', 2],
  ['write taken from document', 'const { write } = document;\nwrite(name);', 2],
  ['write of the prototype', 'Document.prototype.write.call(document, name);'],
  ['write of a frame', 'frame.contentDocument.write(name);'],
  ['new window.DOMParser', "new window.DOMParser().parseFromString(note, 'text/html');"],
  ['new globalThis.DOMParser', 'const p = new globalThis.DOMParser();'],
  ['an alias of DOMParser', 'const P = window.DOMParser;\nnew P();', 2],
  ['Reflect.construct of DOMParser', 'Reflect.construct(DOMParser, []);'],
  ['the setter of a property descriptor', "Object.getOwnPropertyDescriptor(Element.prototype, 'innerHTML').set.call(el, note);"],
  ['the setter through Reflect', "const d = Reflect.getOwnPropertyDescriptor(Element.prototype, 'outerHTML');", 1],
  ['__lookupSetter__', "el.__lookupSetter__('innerHTML').call(el, note);"],
];
// Each form in a component, template or script, found on its line.
const CAUGHT_SVELTE = [
  ['{@html}', '<p>{@html stream.title}</p>'],
  ['{ @html } with blanks', '<p>{ @html note}</p>'],
  ['bind:innerHTML', '<div contenteditable bind:innerHTML={x}></div>'],
  ['a srcdoc attribute', '<iframe title="t" srcdoc={page}></iframe>'],
  ['innerHTML in a handler', '<button onclick={() => (el.innerHTML = note)}>x</button>'],
  ['<svelte:element> with a dynamic tag', '<svelte:element this={x}>{note}</svelte:element>'],
  ['a data: iframe', '<iframe title="t" src="data:text/html,<p>x</p>"></iframe>'],
  ['a data: iframe with blanks and capitals', '<iframe title="t" src="  DATA:text/html,{x}"></iframe>'],
  ['a data: iframe from an expression', '<iframe title="t" src={"data:text/html," + x}></iframe>'],
  ['a data: object', '<object title="t" data="data:text/html,x"></object>'],
];
const PASSED = [
  ['reading innerHTML', 'if (el.innerHTML === "") done();'],
  ['textContent', 'el.textContent = title;'],
  ['innerText', 'el.innerText = title;'],
  ['a key that folds to another name', "node['inner' + 'Text'] = v;"],
  ['a computed key that is not constant', 'node[key] = v;'],
  ['Reflect.set of another key', "Reflect.set(el, 'title', v);"],
  ['Object.assign of other keys', 'Object.assign(el, { title: v, innerText: w });'],
  ["execCommand('copy')", "document.execCommand('copy');"],
  ['a write that is not the document', 'stream.write(chunk);'],
  ['setAttribute of another name', "frame.setAttribute('title', t);"],
  ['a word in a string', "const s = 'innerHTML setHTMLUnsafe DOMParser srcdoc';"],
  ['html of another object', 'format.html(node);'],
  ['a let key reassigned to a harmless name', "let k = 'innerText';\nk = 'title';\nnode[k] = v;"],
  ['a key in a let that is not constant', 'let k = pick();\nnode[k] = v;'],
  ['call of a harmless method', "el.setAttribute.call(el, 'title', t);"],
  ['apply of a harmless method', 'Math.max.apply(null, [1, 2]);'],
  ['bind of a harmless method', "const show = el.setAttribute.bind(el, 'title');"],
  ['Reflect.set of another key through call', "Reflect.set.call(null, el, 'title', v);"],
  ['an alias of something else written to', 'const s = stream;\ns.write(chunk);'],
  ['document read, write of another object', 'const d = document;\nlog.write(d.title);'],
  ['new window.URL', "new window.URL('https://example.org');"],
  ['a descriptor of another property', "Object.getOwnPropertyDescriptor(el, 'title');"],
  ['defineProperty of another key', "Object.defineProperty(el, 'title', { set(v) {} });"],
];
const PASSED_SVELTE = [
  ['a text binding', '<p>{stream.title}</p>'],
  ['a word in a text', '<p>innerHTML srcdoc {"@html"}</p>'],
  ['bind:value', '<input bind:value={x} />'],
  ['<svelte:element> with a fixed tag', '<svelte:element this="section">{note}</svelte:element>'],
  ['an iframe of an https address', '<iframe title="t" src="https://example.org/embed/1"></iframe>'],
  ['an iframe of an address from data', '<iframe title="t" src={stream.data}></iframe>'],
  ['an image of a data: address', '<img alt="" src="data:image/png;base64,AAAA" />'],
];

describe('raw markup check', () => {
  test.each(CAUGHT)('catches %s', (_, src, line = 1) => {
    expect(findRawMarkup('const a = 1;\n' + src).map((f) => f.line)).toEqual([line + 1]);
  });
  test.each(CAUGHT_SVELTE)('catches %s in a component', (_, src) => {
    const found = findRawMarkup('<script>\n  let x = $state(1);\n</script>\n' + src, 'svelte');
    expect(found.map((f) => f.line)).toEqual([4]);
  });
  test('catches it in a component script', () => {
    expect(findRawMarkup('<p>{x}</p>\n<script>\n  el.innerHTML = x;\n</script>', 'svelte')).toEqual([
      { line: 3, what: 'innerHTML assignment' },
    ]);
  });
  test.each(PASSED)('lets %s pass', (_, src) => {
    expect(findRawMarkup(src)).toEqual([]);
  });
  test.each(PASSED_SVELTE)('lets %s pass in a component', (_, src) => {
    expect(findRawMarkup(src, 'svelte')).toEqual([]);
  });

  test('the built bundle: modules other than the framework are checked', () => {
    const modules = {
      '/p/node_modules/svelte/src/internal/client/dom/template.js': { code: 'elem.innerHTML = html;' },
      '/p/src/components/Card.svelte': { code: 'export const x = 1;' },
      '/p/src/lib/note.js': { code: 'const k = "inner" + "HTML";\nel[k] = note;' },
    };
    expect(checkBundle(modules)).toEqual(['/p/src/lib/note.js (built):2: raw markup insertion (innerHTML assignment)']);
    const plugin = noRawMarkup(mkdtempSync(join(tmpdir(), 'markup-')));
    const ctx = { error: (m) => { throw new Error(m); } };
    const bundle = { 'assets/index.js': { type: 'chunk', modules }, 'assets/index.css': { type: 'asset' } };
    expect(() => plugin.generateBundle.call(ctx, {}, bundle)).toThrow(/src\/lib\/note\.js \(built\):2/);
    delete modules['/p/src/lib/note.js'];
    expect(() => plugin.generateBundle.call(ctx, {}, bundle)).not.toThrow();
  });

  test('the page sources hold none', () => {
    expect(checkMarkup(join(__dirname, '..', '..', 'src'))).toEqual([]);
  });

  test('the build step fails on a planted file and names it', () => {
    const dir = mkdtempSync(join(tmpdir(), 'markup-'));
    try {
      mkdirSync(join(dir, 'components'));
      writeFileSync(join(dir, 'ok.js'), 'export const x = 1;\n');
      const plugin = noRawMarkup(dir);
      const ctx = { error: (m) => { throw new Error(m); } };
      expect(() => plugin.buildStart.call(ctx)).not.toThrow();
      writeFileSync(join(dir, 'components', 'Card.svelte'), '<h2>{name}</h2>\n<p>{@html note}</p>\n');
      expect(() => plugin.buildStart.call(ctx)).toThrow(/components\/Card\.svelte:2: raw markup insertion \(\{@html \.\.\.\}\)/);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
});
