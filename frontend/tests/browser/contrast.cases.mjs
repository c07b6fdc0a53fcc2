// Text contrast measured on the rendered pixels, where the palette pairs of
// the unit case cannot tell: text over pictures (the chips on covers, the
// badges on stream previews), text on a translucent selection, and disabled
// controls that still tell something (a countdown, "Checking…"). Each is shot
// twice, as drawn and with its text made transparent: the pixels that change
// are the glyphs, the second shot is what lies behind them. WCAG AA: 4.5:1.
const AA = 4.5;

// In the page: the elements to measure. Text over a picture: an element with
// text of its own whose middle lies over an <img> or a background picture; a disabled button whose
// text carries a figure or a state ("0:42", "Checking…"); every line of the
// selected choice of a radio group.
function targets() {
  const out = [];
  const mark = (el, why) => {
    if (el.dataset.measure) return;
    el.dataset.measure = String((window.__measured = (window.__measured ?? 0) + 1));
    out.push({ id: el.dataset.measure, why, text: el.textContent.trim().replace(/\s+/g, ' ').slice(0, 40) });
  };
  const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
  const all = [...document.querySelectorAll('[data-screen] *, [role=dialog] *')].filter(shown);
  const pictures = all.filter((u) => u.tagName === 'IMG' || getComputedStyle(u).backgroundImage.includes('url(')).map((u) => [u, u.getBoundingClientRect()]);
  for (const el of all) {
    if (![...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim())) continue;
    const r = el.getBoundingClientRect();
    const [x, y] = [r.left + r.width / 2, r.top + r.height / 2];
    if (pictures.some(([u, p]) => !el.contains(u) && x > p.left && x < p.right && y > p.top && y < p.bottom)) mark(el, 'on a picture');
  }
  for (const b of document.querySelectorAll('button:disabled')) {
    if (shown(b) && /\d|…/.test(b.textContent)) mark(b, 'disabled, telling');
  }
  for (const c of document.querySelectorAll('[role=radio][aria-checked=true]')) {
    for (const el of c.querySelectorAll('*')) if ([...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim()) && shown(el)) mark(el, 'on the selection');
  }
  return out;
}

// In the page: the contrast of the glyphs in `drawn` against `bare` (two
// PNG shots of one box, base64): the text colour is that of the pixels that
// changed most, each glyph pixel's ground is the bare shot there, and the
// ratio is the lowest but for one glyph pixel in ten (antialiased rims).
async function glyphContrast([drawn, bare]) {
  const pixels = async (b64) => {
    const bmp = await createImageBitmap(new Blob([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], { type: 'image/png' }));
    const c = new OffscreenCanvas(bmp.width, bmp.height);
    const g = c.getContext('2d');
    g.drawImage(bmp, 0, 0);
    return g.getImageData(0, 0, bmp.width, bmp.height).data;
  };
  const [a, b] = [await pixels(drawn), await pixels(bare)];
  const lum = (p, i) => {
    const f = (v) => {
      const x = v / 255;
      return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
    };
    return 0.2126 * f(p[i]) + 0.7152 * f(p[i + 1]) + 0.0722 * f(p[i + 2]);
  };
  const glyph = [];
  for (let i = 0; i < a.length; i += 4) {
    const d = Math.abs(a[i] - b[i]) + Math.abs(a[i + 1] - b[i + 1]) + Math.abs(a[i + 2] - b[i + 2]);
    if (d > 24) glyph.push({ i, d });
  }
  if (glyph.length < 4) return { ratio: 1, pixels: glyph.length };
  glyph.sort((x, y) => y.d - x.d);
  const core = glyph.slice(0, Math.max(3, Math.round(glyph.length * 0.05)));
  const text = core.reduce((s, { i }) => s + lum(a, i), 0) / core.length;
  const ratios = core.map(({ i }) => {
    const [hi, lo] = [text, lum(b, i)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
  });
  ratios.sort((x, y) => x - y);
  return { ratio: ratios[Math.floor(ratios.length / 10)], pixels: glyph.length };
}

export default function ({ test, expect, waitFor, open, clean, shot, screen }) {
  async function measureAll(page, where, low) {
    // nothing moves between the two shots
    await page.addStyleTag({ content: '*, *::before, *::after { animation: none !important; transition: none !important; caret-color: transparent !important; } [data-bare], [data-bare] * { color: transparent !important; -webkit-text-fill-color: transparent !important; text-shadow: none !important; }' });
    const list = await page.evaluate(targets);
    for (const t of list) {
      const el = page.locator(`[data-measure="${t.id}"]`);
      await el.scrollIntoViewIfNeeded();
      const box = await el.boundingBox();
      if (!box || box.width < 2 || box.height < 2) continue;
      const clip = { x: Math.floor(box.x), y: Math.floor(box.y), width: Math.ceil(box.width) + 1, height: Math.ceil(box.height) + 1 };
      const drawn = (await page.screenshot({ clip })).toString('base64');
      await page.evaluate((id) => (document.querySelector(`[data-measure="${id}"]`).dataset.bare = ''), t.id);
      const bare = (await page.screenshot({ clip })).toString('base64');
      await page.evaluate((id) => delete document.querySelector(`[data-measure="${id}"]`).dataset.bare, t.id);
      const m = await page.evaluate(glyphContrast, [drawn, bare]);
      if (m.ratio < AA) low.push(`${where}: "${t.text}" (${t.why}) ${m.ratio.toFixed(2)}:1`);
    }
    return list.length;
  }

  for (const theme of ['dark', 'light']) {
    test(`contrast on the rendered pixels, ${theme}: text on pictures, the selected folder, disabled controls that tell something`, async () => {
      const page = await open('', { theme });
      await waitFor(page, (th) => document.documentElement.dataset.theme === th && !!document.querySelector('[data-screen]'), theme, 'the page in its theme');
      const low = [];
      let seen = 0;
      // covers, the stream previews, the home screen's cards
      for (const id of ['library', 'streams', 'home']) {
        await screen(page, id);
        await waitFor(page, () => [...document.querySelectorAll('[data-screen] img')].every((i) => i.complete), null, 'the pictures of ' + id);
        seen += await measureAll(page, id, low);
      }
      // the library folder's first choice, selected
      await screen(page, 'settings');
      await page.click('[data-testid=library-choose]');
      await page.waitForSelector('[role=radio][aria-checked=true]');
      seen += await measureAll(page, 'folder choice', low);
      await shot(page, `contrast-folder-${theme}`);
      await page.keyboard.press('Escape');
      // the e-mail code step: "send again in 0:42" waits, disabled
      await page.click('[data-nav=profile]');
      await page.click('[data-provider=email]');
      await page.fill('[data-testid=email-address]', 'me@example.com');
      await page.click('[data-testid=email-send]');
      await waitFor(page, () => document.querySelector('[data-testid=email-resend]')?.disabled && /\d/.test(document.querySelector('[data-testid=email-resend]').textContent), null, 'the resend countdown');
      seen += await measureAll(page, 'e-mail code', low);
      await shot(page, `contrast-resend-${theme}`);
      expect(seen >= 8, 'too few texts measured: ' + seen);
      expect(low.length === 0, low.length + ' below 4.5:1: ' + low.slice(0, 20).join('; '));
      await clean(page);
    });
  }
}
