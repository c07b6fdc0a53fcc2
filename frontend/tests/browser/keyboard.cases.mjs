// The keyboard on every screen, on the preview as its administrator. Tab
// reaches every control with a ring the user sees whole (its outline or a
// ring-shaped shadow, not cut by a box that clips); every button pressed
// with Enter leaves the focus on something shown (never the body, a hidden
// element or a control that went away); a question that opens takes the
// focus and offers buttons that do not read alike.
const SCREENS = ['home', 'announces', 'rating', 'library', 'streams', 'downloads', 'settings', 'nodes', 'projects', 'moderation', 'audit', 'profile'];
// Buttons pressed on one screen, panels it opens included.
const PRESSES = 40;
const TABS = 120;

// Before the page: counts the timeouts of a second or less pending (the
// preview answers after 120 ms to 0.8 s), so that a case knows when the page
// has settled after a key.
function trackTimers() {
  const pending = new Set();
  const set = window.setTimeout.bind(window);
  const clear = window.clearTimeout.bind(window);
  window.setTimeout = (fn, ms, ...rest) => {
    const id = set(
      (...a) => {
        pending.delete(id);
        if (typeof fn === 'function') fn(...a);
      },
      ms,
      ...rest,
    );
    if ((Number(ms) || 0) <= 1000) pending.add(id);
    return id;
  };
  window.clearTimeout = (id) => {
    pending.delete(id);
    clear(id);
  };
  // settled: nothing pending at two frames in a row
  window.__settled = () =>
    new Promise((done) => {
      const frame = (quiet) => requestAnimationFrame(() => (pending.size === 0 && quiet ? done(true) : frame(pending.size === 0)));
      frame(false);
    });
  // links to sites outside stay shut
  window.open = () => null;
}

// In the page: where the focus is and what is wrong with it.
function focusState() {
  const a = document.activeElement;
  const name = (el) => {
    if (!el || el === document.body) return 'body';
    const id = el.dataset?.testid || el.dataset?.nav || el.id;
    return el.tagName.toLowerCase() + (id ? '[' + id + ']' : '') + ' "' + (el.getAttribute('aria-label') || el.textContent || el.value || '').trim().replace(/\s+/g, ' ').slice(0, 40) + '"';
  };
  if (!a || a === document.body || a === document.documentElement) return { at: 'body', fault: 'the focus fell to the body' };
  if (!a.isConnected) return { at: name(a), fault: 'the focus is on a removed element' };
  const cs = getComputedStyle(a);
  if (a.getClientRects().length === 0 || cs.visibility === 'hidden' || a.closest('[hidden], [inert], [aria-hidden=true]')) return { at: name(a), fault: 'the focus is on a hidden element' };
  const dialog = document.querySelector('[role=dialog], [role=alertdialog]');
  if (dialog && !dialog.contains(a)) return { at: name(a), fault: 'a question is open and the focus is outside it' };
  return { at: name(a), fault: '' };
}

// In the page: the focused control's ring, drawn and not cut off.
function ringFault() {
  const el = document.activeElement;
  if (!el || el === document.body) return 'no focus';
  // headings and panels take the focus from the page itself, not from Tab
  if (el.getAttribute('tabindex') === '-1') return '';
  const cs = getComputedStyle(el);
  let reach = null;
  const ow = cs.outlineStyle !== 'none' ? parseFloat(cs.outlineWidth) || 0 : 0;
  if (ow > 0) reach = (parseFloat(cs.outlineOffset) || 0) + ow;
  // a ring-shaped shadow: no offset, no blur, a spread
  for (const m of cs.boxShadow === 'none' ? [] : cs.boxShadow.matchAll(/(?:rgba?\([^)]*\)\s*)?(-?[\d.]+)px (-?[\d.]+)px ([\d.]+)px ([\d.]+)px(?!\s*inset)/g)) {
    if (+m[1] === 0 && +m[2] === 0 && +m[3] === 0 && +m[4] > 0) reach = Math.max(reach ?? -Infinity, +m[4]);
  }
  if (reach === null) return 'no ring';
  const r = el.getBoundingClientRect();
  const ring = { left: r.left - reach, top: r.top - reach, right: r.right + reach, bottom: r.bottom + reach };
  for (let p = el.parentElement; p && p !== document.body; p = p.parentElement) {
    const pc = getComputedStyle(p);
    if (pc.overflowX === 'visible' && pc.overflowY === 'visible' && pc.clipPath === 'none') continue;
    const b = p.getBoundingClientRect();
    const box = { left: b.left + p.clientLeft, top: b.top + p.clientTop, right: b.left + p.clientLeft + p.clientWidth, bottom: b.top + p.clientTop + p.clientHeight };
    const cut = [];
    if (pc.overflowX !== 'visible' && ring.left < box.left - 0.5) cut.push('left');
    if (pc.overflowX !== 'visible' && ring.right > box.right + 0.5) cut.push('right');
    if (pc.overflowY !== 'visible' && ring.top < box.top - 0.5) cut.push('top');
    if (pc.overflowY !== 'visible' && ring.bottom > box.bottom + 0.5) cut.push('bottom');
    if (cut.length) return 'ring cut at the ' + cut.join(', ') + ' by .' + [...p.classList].join('.');
  }
  return '';
}

// In the page: the buttons one may press now (in the open question when
// there is one), each marked with a number and named by its test id and text;
// every button on the page is marked as seen.
function pressable() {
  const within = document.querySelector('[role=dialog], [role=alertdialog]') ?? document.querySelector('[data-screen]');
  for (const b of document.querySelectorAll('button')) {
    delete b.dataset.kb;
    b.dataset.kbSeen = '';
  }
  return [...within.querySelectorAll('button')]
    .filter((b) => !b.disabled && b.getClientRects().length > 0 && getComputedStyle(b).visibility !== 'hidden')
    .map((b, i) => {
      b.dataset.kb = String(i);
      // one of each kind: by its test id, else by its own class, else by its text
      const own = [...b.classList].filter((c) => !/^(btn|btn--.+|linkish|svelte-.+)$/.test(c));
      const key = b.dataset.testid || b.dataset.nav || (own.length ? '.' + own.join('.') : (b.getAttribute('aria-label') ?? '') + b.textContent.trim().replace(/\s+/g, ' ').replace(/\d+/g, '#').slice(0, 30));
      return { kb: String(i), key };
    });
}

// In the page: the answers of each question that read alike (the same
// text, or one word each with the same stem, "Отменить" and "Отмена"). A
// question: an open dialog, or two or three buttons that a press brought up
// side by side (without the mark `pressable` leaves on every button).
function alikeButtons() {
  const out = [];
  const groups = [...document.querySelectorAll('[role=dialog], [role=alertdialog]')].map((q) => [...q.querySelectorAll('button:not([data-choice])')]);
  const fresh = new Map();
  for (const b of document.querySelectorAll('[data-screen] button:not([data-kb-seen]):not([data-choice])')) fresh.set(b.parentElement, [...(fresh.get(b.parentElement) ?? []), b]);
  groups.push(...[...fresh.values()].filter((g) => g.length <= 3));
  // one word each, the same first five letters
  const stem = (l) => (/\s/.test(l) ? l : l.slice(0, 5));
  for (const group of groups) {
    const labels = group.filter((b) => b.getClientRects().length > 0).map((b) => b.textContent.trim().toLowerCase());
    for (let i = 0; i < labels.length; i++)
      for (let j = i + 1; j < labels.length; j++) if (labels[i] && stem(labels[i]) === stem(labels[j])) out.push(`"${labels[i]}" and "${labels[j]}"`);
  }
  return out;
}

export default function ({ test, expect, waitFor, open, clean, shot, ready, screen, signInAdmin }) {
  const settle = (page) => waitFor(page, () => window.__settled(), null, 'the page to settle');
  async function go(page, id) {
    if (await page.$('[role=dialog], [role=alertdialog]')) await page.keyboard.press('Escape');
    await screen(page, id);
    await settle(page);
  }
  async function openSignedIn(lang, theme) {
    const page = await open('', { lang, init: { script: trackTimers }, theme });
    await ready(page);
    await signInAdmin(page);
    return page;
  }

  // Tab from the page title through the window: every stop shows its ring.
  async function tabThrough(page, where, faults) {
    await page.focus('[data-page-title]');
    const seen = new Set();
    for (let i = 0; i < TABS; i++) {
      await page.keyboard.press('Tab');
      const at = await page.evaluate(() => {
        const a = document.activeElement;
        if (!a || a === document.body) return null;
        if (!a.dataset.tab) a.dataset.tab = String(Math.random()).slice(2);
        return a.dataset.tab;
      });
      if (at === null || seen.has(at)) break;
      seen.add(at);
      const ring = await page.evaluate(ringFault);
      if (ring) faults.add(`${where}: ${(await page.evaluate(focusState)).at}: ${ring}`);
    }
  }

  // Enter on every button of the screen, and on those of what they open:
  // what a press brought up is walked first, what leads back or switches
  // the view last.
  async function pressAll(page, id, faults) {
    const pressed = new Set();
    const since = new Map();
    const pick = (list) => {
      for (const b of list) if (!since.has(b.key)) since.set(b.key, pressed.size);
      const open = list.filter((b) => !pressed.has(b.key));
      const rank = (b) => (/back|toggle|close/i.test(b.key) ? -1 : since.get(b.key));
      return open.reduce((best, b) => (best === undefined || rank(b) > rank(best) ? b : best), undefined);
    };
    for (let n = 0; n < PRESSES; n++) {
      if ((await page.evaluate(() => document.querySelector('[data-screen]')?.dataset.screen)) !== id) await go(page, id);
      let next = pick(await page.evaluate(pressable));
      if (!next && (await page.$('[role=dialog], [role=alertdialog]'))) {
        await page.keyboard.press('Escape');
        await settle(page);
        if (await page.$('[role=dialog], [role=alertdialog]')) break;
        next = pick(await page.evaluate(pressable));
      }
      if (!next) break;
      pressed.add(next.key);
      await page.focus(`[data-kb="${next.kb}"]`);
      await page.keyboard.press('Enter');
      await settle(page);
      const f = await page.evaluate(focusState);
      if (f.fault) faults.add(`${id}: Enter on ${next.key}: ${f.fault} (${f.at})`);
      for (const a of await page.evaluate(alikeButtons)) faults.add(`${id}: a question's buttons read alike: ${a}`);
    }
  }

  const groups = [SCREENS.slice(0, 6), SCREENS.slice(6)];
  for (const [k, list] of groups.entries()) {
    test(`keyboard: rings whole and the focus kept after every button, ${list.join(', ')}`, async () => {
      const page = await openSignedIn('ru-RU', 'dark');
      const faults = new Set();
      for (const id of list) {
        await go(page, id);
        await tabThrough(page, id, faults);
        await pressAll(page, id, faults);
      }
      if (faults.size) await shot(page, 'keyboard-' + k);
      expect(faults.size === 0, faults.size + ' faults: ' + [...faults].join('; '));
      await clean(page);
    });
  }
}
