import { describe, expect, test } from 'vitest';
import { readFileSync } from 'node:fs';

// The colour pairs the page sets its texts in, read from the stylesheet's two
// palettes: each must reach a contrast of 4.5:1 (3:1 for large text, 18.66 px
// bold or 24 px), the translucent "soft" fills laid over what they sit on.
const css = readFileSync(new URL('../../src/styles/app.css', import.meta.url), 'utf8');
function palette(theme) {
  const block = css.match(new RegExp(`\\[data-theme='${theme}'\\] \\{([\\s\\S]*?)\\}`))[1];
  return Object.fromEntries([...block.matchAll(/--([\w-]+):\s*(#[0-9a-f]{3,8})\b/gi)].map((m) => [m[1], m[2]]));
}
const rgba = (hex) => {
  let h = hex.slice(1);
  if (h.length <= 4) h = [...h].map((c) => c + c).join('');
  return [0, 2, 4, 6].map((i, k) => (k < 3 ? parseInt(h.slice(i, i + 2), 16) : h.length > 6 ? parseInt(h.slice(i, i + 2), 16) / 255 : 1));
};
const over = (top, under) => [0, 1, 2].map((i) => top[i] * top[3] + under[i] * (1 - top[3])).concat(1);
const luminance = (c) => {
  const [r, g, b] = c.slice(0, 3).map((v) => {
    const x = v / 255;
    return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
};
export const contrast = (a, b) => {
  const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
};

const PLAIN = ['bg', 'bg-deep', 'surface', 'surface-2'];
// [text, fill (a translucent one lies over each ground), grounds, large, where]
const PAIRS = [
  ['text', null, [...PLAIN, 'surface-3'], false, 'body text, cards, rows, pressed-off pills'],
  ['muted', null, [...PLAIN, 'surface-3'], false, 'leads, sidebar entries, grey chips and badges'],
  ['dim', null, ['bg', 'surface', 'surface-2'], false, 'small dim lines and hints'],
  ['acc-text', null, PLAIN, false, 'links'],
  ['acc-text', 'acc-soft', PLAIN, false, 'gold chips, warnings, the offer row, the current sidebar entry'],
  ['ok-text', null, ['surface', 'surface-2'], false, 'good lines, young domains, live online counts'],
  ['ok-text', 'ok-soft', ['bg', 'surface', 'surface-2'], false, 'green chips, the updated row, my vote'],
  ['hot-text', null, ['surface', 'surface-2'], false, 'failure lines, the tomorrow tag'],
  ['hot-text', 'hot-soft', ['bg', 'surface', 'surface-2'], false, 'red chips, error notes, the rolled-back row'],
  ['info-text', null, ['surface-2'], false, 'the today tag'],
  ['ice-text', null, ['surface-2'], false, 'the yesterday tag'],
  ['acc-ink', null, ['acc-fill', 'acc-hi'], false, 'primary buttons, pressed segments, gold badges'],
  ['hot-ink', null, ['hot'], false, 'the Live and TOP badges'],
  ['acc', null, ['surface'], true, 'the podium ranks (20 px bold)'],
  ['ice', null, ['surface'], true, 'the podium ranks (20 px bold)'],
  ['info', null, ['surface'], true, 'the podium ranks (20 px bold)'],
];

describe('text contrast of both palettes', () => {
  for (const theme of ['dark', 'light']) {
    test(theme, () => {
      const p = palette(theme);
      const low = [];
      for (const [text, fill, grounds, large] of PAIRS) {
        expect(p[text], theme + ' --' + text).toBeDefined();
        for (const g of grounds) {
          expect(p[g], theme + ' --' + g).toBeDefined();
          const ground = fill ? over(rgba(p[fill]), rgba(p[g])) : rgba(p[g]);
          const r = contrast(rgba(p[text]), ground);
          if (r < (large ? 3 : 4.5)) low.push(`--${text} on ${fill ? '--' + fill + ' over ' : ''}--${g}: ${r.toFixed(2)}`);
        }
      }
      expect(low).toEqual([]);
    });
  }

  test('the measure itself: black on white is 21, a colour on itself 1', () => {
    expect(contrast(rgba('#000'), rgba('#fff'))).toBeCloseTo(21, 5);
    expect(contrast(rgba('#ff8f8f'), rgba('#ff8f8f'))).toBe(1);
    // white on the dark theme's red: the badges' old pair
    expect(contrast(rgba('#fff'), rgba('#ff8f8f'))).toBeCloseTo(2.19, 2);
  });
});
