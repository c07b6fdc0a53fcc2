import { describe, expect, test } from 'vitest';
import { mkdtempSync, writeFileSync, mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { findRawMarkup, checkMarkup, noRawMarkup } from '../../scripts/check-markup.mjs';

const CAUGHT = [
  ['{@html}', '<p>{@html stream.title}</p>'],
  ['{ @html } with blanks', '<p>{ @html note}</p>'],
  ['bind:innerHTML', '<div contenteditable bind:innerHTML={x}></div>'],
  ['innerHTML =', 'el.innerHTML = title;'],
  ['innerHTML +=', 'el.innerHTML += title;'],
  ['outerHTML =', 'el.outerHTML=title'],
  ["['innerHTML'] =", "el['innerHTML'] = title;"],
  ['innerHTML ||=', 'el.innerHTML ||= title;'],
  ['insertAdjacentHTML', "el.insertAdjacentHTML('beforeend', note);"],
  ['document.write', 'document.write(name);'],
  ['document.writeln', 'document . writeln(name);'],
  ['createContextualFragment', 'range.createContextualFragment(html);'],
];
const PASSED = [
  ['a text binding', '<p>{stream.title}</p>'],
  ['reading innerHTML', 'if (el.innerHTML === "") done();'],
  ['textContent', 'el.textContent = title;'],
  ['a word in a text', '<p>innerHTMLish</p>'],
];

describe('raw markup check', () => {
  test.each(CAUGHT)('catches %s', (_, src) => {
    expect(findRawMarkup('const a = 1;\n' + src).map((f) => f.line)).toEqual([2]);
  });
  test.each(PASSED)('lets %s pass', (_, src) => {
    expect(findRawMarkup(src)).toEqual([]);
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
