// Text contrast in the browser, WCAG AA (4.5:1) for every text. Every text
// shown on every screen, placeholders and the hub's own words among them:
// its computed colour (with the opacity of it and its ancestors) laid over
// what the window draws behind it, from a shot with all text made
// transparent. And on the rendered pixels alone, where no computed colour
// tells what the eye gets: text over pictures (the chips on covers, the
// badges on stream previews), text on a translucent selection, and disabled
// controls that still tell something (a countdown, "Checking…"). Each is shot
// twice, as drawn and with its text made transparent: the pixels that change
// are the glyphs, the second shot is what lies behind them.
import { SCREENS, visit } from './screens.mjs';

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

// In the page: every text shown whole in the window and not read yet, with
// its colour as drawn (its own alpha times the opacity of it and its
// ancestors) and the boxes of its glyph lines; a text box's placeholder
// while it is empty. Text over a picture is left to the glyph measure.
function shownTexts() {
  const read = (window.__read ??= new WeakSet());
  const W = [window.innerWidth, window.innerHeight];
  const rgba = (c) => {
    const m = /rgba?\(([\d.]+),\s*([\d.]+),\s*([\d.]+)(?:,\s*([\d.]+))?\)/.exec(c);
    return m ? [+m[1], +m[2], +m[3], m[4] === undefined ? 1 : +m[4]] : null;
  };
  const all = [...document.querySelectorAll('body *')];
  const pictures = all.filter((u) => u.getClientRects().length && (u.tagName === 'IMG' || getComputedStyle(u).backgroundImage.includes('url('))).map((u) => [u, u.getBoundingClientRect()]);
  const clips = (el) => {
    const out = [[0, 0, W[0], W[1]]];
    for (let e = el.parentElement; e; e = e.parentElement) {
      const cs = getComputedStyle(e);
      if (cs.overflowX === 'visible' && cs.overflowY === 'visible') continue;
      const r = e.getBoundingClientRect();
      out.push([r.left, r.top, r.right, r.bottom]);
    }
    return out;
  };
  const out = [];
  for (const el of all) {
    if (read.has(el)) continue;
    const cs = getComputedStyle(el);
    if (cs.visibility === 'hidden' || el.getClientRects().length === 0) continue;
    let text;
    let color;
    let boxes = [];
    const empty = (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA') && el.placeholder && el.value === '';
    if (empty) {
      const r = el.getBoundingClientRect();
      const [pl, pr, pt, pb] = ['paddingLeft', 'paddingRight', 'paddingTop', 'paddingBottom'].map((k) => parseFloat(cs[k]) + 1);
      boxes = [[r.left + pl, r.top + pt, r.right - pr, r.bottom - pb]];
      text = 'placeholder "' + el.placeholder + '"';
      color = rgba(getComputedStyle(el, '::placeholder').color);
    } else {
      const nodes = [...el.childNodes].filter((n) => n.nodeType === 3 && n.textContent.trim());
      if (nodes.length === 0) continue;
      for (const n of nodes) {
        const range = document.createRange();
        range.selectNodeContents(n);
        for (const r of range.getClientRects()) if (r.width >= 2 && r.height >= 2) boxes.push([r.left, r.top, r.right, r.bottom]);
      }
      text = el.textContent.trim().replace(/\s+/g, ' ').slice(0, 40);
      color = rgba(cs.color);
    }
    if (boxes.length === 0 || !color) continue;
    // whole in the window and in every box that clips it, and on top
    const within = clips(el);
    if (!boxes.every(([l, t, r, b]) => within.every(([cl, ct, cr, cb]) => l >= cl - 1 && t >= ct - 1 && r <= cr + 1 && b <= cb + 1))) continue;
    const [l, t, r, b] = boxes[0];
    const hit = document.elementFromPoint((l + r) / 2, (t + b) / 2);
    if (!hit || !(el.contains(hit) || hit.contains(el))) continue;
    read.add(el);
    const mid = [(l + r) / 2, (t + b) / 2];
    if (pictures.some(([u, p]) => !el.contains(u) && mid[0] > p.left && mid[0] < p.right && mid[1] > p.top && mid[1] < p.bottom)) continue;
    let alpha = color[3];
    for (let e = el; e; e = e.parentElement) alpha *= Number(getComputedStyle(e).opacity);
    if (alpha < 0.05) continue;
    out.push({ text, color: [color[0], color[1], color[2], alpha], boxes });
  }
  return out;
}

// In the page: the contrast of each text's colour, laid over the pixels of
// the shot without text (base64 PNG) inside its boxes, against those pixels;
// the lowest but for one pixel in ten (a gradient's far end counts).
async function groundContrast([bare, texts]) {
  const bmp = await createImageBitmap(new Blob([Uint8Array.from(atob(bare), (c) => c.charCodeAt(0))], { type: 'image/png' }));
  const c = new OffscreenCanvas(bmp.width, bmp.height);
  const g = c.getContext('2d');
  g.drawImage(bmp, 0, 0);
  const px = g.getImageData(0, 0, bmp.width, bmp.height).data;
  const f = (v) => {
    const x = v / 255;
    return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
  };
  const lum = (r, gr, b) => 0.2126 * f(r) + 0.7152 * f(gr) + 0.0722 * f(b);
  return texts.map(({ color: [r, gr, b, a], boxes }) => {
    const ratios = [];
    for (const [l, t, rt, bt] of boxes) {
      for (let y = Math.max(0, Math.ceil(t)); y < Math.min(bmp.height, Math.floor(bt)); y++) {
        for (let x = Math.max(0, Math.ceil(l)); x < Math.min(bmp.width, Math.floor(rt)); x++) {
          const i = (y * bmp.width + x) * 4;
          const under = lum(px[i], px[i + 1], px[i + 2]);
          const over = lum(a * r + (1 - a) * px[i], a * gr + (1 - a) * px[i + 1], a * b + (1 - a) * px[i + 2]);
          const [hi, lo] = [over, under].sort((p, q) => q - p);
          ratios.push((hi + 0.05) / (lo + 0.05));
        }
      }
    }
    ratios.sort((p, q) => p - q);
    return ratios.length ? ratios[Math.floor(ratios.length / 10)] : Infinity;
  });
}

export default function (kit) {
  const { test, expect, waitFor, open, clean, shot, screen, signInAdmin } = kit;
  // Nothing moves while measured; with data-no-text on the root no text shows.
  const QUIET = '*, *::before, *::after { animation: none !important; transition: none !important; caret-color: transparent !important; } html[data-no-text] *, html[data-no-text] *::placeholder { color: transparent !important; -webkit-text-fill-color: transparent !important; text-shadow: none !important; }';
  // Every text of the window, the screen's area scrolled page by page: one
  // shot without text per page gives the ground, the computed colours the text.
  async function measureTexts(page, where, low) {
    let seen = 0;
    await page.evaluate(() => document.querySelector('.area').scrollTo(0, 0));
    for (;;) {
      const texts = await page.evaluate(shownTexts);
      await page.evaluate(() => (document.documentElement.dataset.noText = ''));
      const bare = (await page.screenshot()).toString('base64');
      await page.evaluate(() => delete document.documentElement.dataset.noText);
      const ratios = await page.evaluate(groundContrast, [bare, texts]);
      texts.forEach((t, i) => ratios[i] < AA && low.push(`${where}: "${t.text}" ${ratios[i].toFixed(2)}:1`));
      seen += texts.length;
      const moved = await page.evaluate(() => {
        const a = document.querySelector('.area');
        const top = a.scrollTop;
        a.scrollTo(0, top + a.clientHeight - 120);
        return a.scrollTop !== top;
      });
      if (!moved) return seen;
    }
  }

  async function measureAll(page, where, low) {
    // nothing moves between the two shots
    await page.addStyleTag({ content: QUIET + ' [data-bare], [data-bare] * { color: transparent !important; -webkit-text-fill-color: transparent !important; text-shadow: none !important; }' });
    const list = await page.evaluate(targets);
    // what had no box to shoot is not counted as measured
    let measured = 0;
    for (const t of list) {
      const el = page.locator(`[data-measure="${t.id}"]`);
      await el.scrollIntoViewIfNeeded();
      const box = await el.boundingBox();
      if (!box || box.width < 2 || box.height < 2) continue;
      measured++;
      const clip = { x: Math.floor(box.x), y: Math.floor(box.y), width: Math.ceil(box.width) + 1, height: Math.ceil(box.height) + 1 };
      const drawn = (await page.screenshot({ clip })).toString('base64');
      await page.evaluate((id) => (document.querySelector(`[data-measure="${id}"]`).dataset.bare = ''), t.id);
      const bare = (await page.screenshot({ clip })).toString('base64');
      await page.evaluate((id) => delete document.querySelector(`[data-measure="${id}"]`).dataset.bare, t.id);
      const m = await page.evaluate(glyphContrast, [drawn, bare]);
      if (m.ratio < AA) low.push(`${where}: "${t.text}" (${t.why}) ${m.ratio.toFixed(2)}:1`);
    }
    return measured;
  }

  for (const theme of ['dark', 'light']) {
    test(`contrast of every text on every screen, ${theme}: the computed colour over the rendered ground`, async () => {
      const page = await open('?backup=failed', { theme });
      await waitFor(page, (th) => document.documentElement.dataset.theme === th && !!document.querySelector('[data-screen]'), theme, 'the page in its theme');
      await page.addStyleTag({ content: QUIET });
      const low = [];
      const seen = {};
      // signed out: the sign-in choices and the e-mail form's placeholder
      await screen(page, 'profile');
      seen.signin = await measureTexts(page, 'sign-in', low);
      await page.click('[data-provider=email]');
      await page.waitForSelector('[data-testid=email-address]');
      seen.email = await measureTexts(page, 'e-mail', low);
      await page.reload();
      await waitFor(page, () => !!document.querySelector('[data-screen]'), null, 'the page again');
      await page.addStyleTag({ content: QUIET });
      await signInAdmin(page);
      for (const [id] of SCREENS) {
        await visit(kit, page, id);
        await shot(page, `contrast-${id}-${theme}`);
        seen[id] = await measureTexts(page, id, low);
      }
      console.log("     measured", JSON.stringify(seen));
      const few = Object.entries(seen).filter(([, n]) => n < 5);
      expect(few.length === 0, 'too few texts measured: ' + JSON.stringify(seen));
      expect(low.length === 0, low.length + ' below 4.5:1: ' + low.slice(0, 20).join('; '));
      await clean(page);
    });

    test(`contrast on the rendered pixels, ${theme}: text on pictures, the selected folder, disabled controls that tell something`, async () => {
      const page = await open('', { theme });
      await waitFor(page, (th) => document.documentElement.dataset.theme === th && !!document.querySelector('[data-screen]'), theme, 'the page in its theme');
      const low = [];
      const seen = {};
      // the covers, once the library's data arrived (the preview's stream
      // cards and home cards draw no pictures: their texts are measured over
      // their ground by the case above)
      for (const id of ['library']) {
        await visit(kit, page, id);
        await waitFor(page, () => [...document.querySelectorAll('[data-screen] img')].every((i) => i.complete), null, 'the pictures of ' + id);
        seen[id] = await measureAll(page, id, low);
      }
      // the library folder's first choice, selected
      await screen(page, 'settings');
      await page.click('[data-testid=library-choose]');
      await page.waitForSelector('[role=radio][aria-checked=true]');
      seen.folder = await measureAll(page, 'folder choice', low);
      await shot(page, `contrast-folder-${theme}`);
      await page.keyboard.press('Escape');
      // the e-mail code step: "send again in 0:42" waits, disabled
      await page.click('[data-nav=profile]');
      await page.click('[data-provider=email]');
      await page.fill('[data-testid=email-address]', 'me@example.com');
      await page.click('[data-testid=email-send]');
      await waitFor(page, () => document.querySelector('[data-testid=email-resend]')?.disabled && /\d/.test(document.querySelector('[data-testid=email-resend]').textContent), null, 'the resend countdown');
      seen.resend = await measureAll(page, 'e-mail code', low);
      await shot(page, `contrast-resend-${theme}`);
      expect(Object.values(seen).every((n) => n > 0), 'nothing measured on some: ' + JSON.stringify(seen));
      expect(low.length === 0, low.length + ' below 4.5:1: ' + low.slice(0, 20).join('; '));
      await clean(page);
    });
  }
}
