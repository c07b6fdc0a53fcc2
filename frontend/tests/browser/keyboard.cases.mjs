// The keyboard on every screen, on the preview as its administrator. Tab
// reaches every control with a ring the user sees whole (its outline or a
// ring-shaped shadow, not cut by a box that clips); every button pressed
// with Enter leaves the focus on something shown (never the body, a hidden
// element or a control that went away); a panel or dialog that a press
// opens takes the focus and, closed by its own button or by Escape (every
// dialog is tried with Escape first), gives it back to the control that
// opened it; a question offers buttons that do not read alike. Each walk
// names what it reached: every screen (the library's catalog, not only the
// project page the sidebar keeps) and the places it must open.
import { CATALOG } from './library.cases.mjs';
import { arrived } from './screens.mjs';

const SCREENS = ['home', 'announces', 'rating', 'library', 'streams', 'downloads', 'settings', 'nodes', 'projects', 'moderation', 'audit', 'profile'];
// Buttons pressed on one screen, panels it opens included.
const PRESSES = 60;
const TABS = 120;
// The windows, languages and themes the walk runs in: each window in one
// language and theme, and all eight with TAVRIN_KEYBOARD_WALK=all.
const SIZES = [[1280, 800], [1000, 640]];
const LOOKS = [['ru', 'dark'], ['en', 'light']];
const RUNS = process.env.TAVRIN_KEYBOARD_WALK === 'all' ? SIZES.flatMap((size) => LOOKS.flatMap(([lang]) => LOOKS.map(([, theme]) => [size, lang, theme]))) : SIZES.map((size, i) => [size, ...LOOKS[i]]);

// Before the page: counts the timeouts of a second or less pending (the
// preview answers after 120 ms to 0.8 s), so that a case knows when the page
// has settled after a key; and follows the panels and dialogs a press opens
// and closes (`window.__kb`).
function kit() {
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

  // A control's kind: its test id, else its own class, else its text.
  const keyOf = (b) => {
    const own = [...b.classList].filter((c) => !/^(btn|btn--.+|linkish|svelte-.+)$/.test(c));
    return b.dataset.testid || b.dataset.nav || (own.length ? '.' + own.join('.') : (b.getAttribute('aria-label') ?? '') + b.textContent.trim().replace(/\s+/g, ' ').replace(/\d+/g, '#').slice(0, 30));
  };
  // Where a control stands: its kind and the marks of the rows and panels
  // around it, those that change with the state left out; a control drawn
  // anew in the same place has the same place.
  const placeOf = (el) => {
    const parts = [keyOf(el)];
    for (let p = el.parentElement; p && p !== document.body; p = p.parentElement)
      for (const a of p.attributes) if (a.name.startsWith('data-') && !/^data-(state|phase|step|result|panel|kb|kb-seen|tab|action)$/.test(a.name)) parts.push(a.name + '=' + a.value);
    return parts.join(' ');
  };
  const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden' && !el.disabled;
  const QUESTION = '[role=dialog], [role=alertdialog]';
  const kindOf = (root) => (root.matches(QUESTION) ? root : root.querySelector(QUESTION) ?? root).dataset.testid ?? root.dataset.testid ?? root.tagName.toLowerCase();
  // What a press changed: elements there before it, the panels open.
  let before = new WeakSet();
  let open = [];
  let press = null;
  window.__kb = {
    keyOf,
    placeOf,
    // `kb`: the mark of the button about to be pressed; none for Escape.
    before(kb) {
      before = new WeakSet(document.querySelectorAll('*'));
      const el = kb === null ? null : document.querySelector(`[data-kb="${kb}"]`);
      press = { place: el ? placeOf(el) : '', inside: new Set(open.filter((p) => (el ? p.root.contains(el) : true))) };
    },
    // After the press: the check of the panel that its own button or Escape
    // closed, whose opener must have the focus back (a step that followed
    // one, as the next form after a filled one, may hand it to another
    // control: not to the page title or a heading); else the panel it
    // opened (new content the focus went into, not a whole screen or project
    // page), which takes over the opener of a panel whose button led to it.
    after() {
      const a = document.activeElement;
      const out = { opened: '', dialog: false, opener: '', reached: [], fault: '' };
      const closed = open.filter((p) => !p.root.isConnected);
      open = open.filter((p) => p.root.isConnected);
      const done = closed.find((x) => press.inside.has(x));
      const openers = done ? [...document.querySelectorAll('button, [href], input, select, [tabindex]')].filter((el) => shown(el) && placeOf(el) === done.opener) : [];
      if (openers.includes(a)) {
        out.reached.push('closed ' + done.kind + ', the focus back on its opener');
        return out;
      }
      let root = a && a !== document.body && !before.has(a) ? a : null;
      while (root?.parentElement && !before.has(root.parentElement)) root = root.parentElement;
      if (root && (root.matches('[data-screen]') || root.parentElement?.matches('[data-screen]') || root.querySelector('[data-screen]'))) root = null;
      if (root) {
        const kind = kindOf(root);
        const opener = done?.opener ?? press.place;
        open.push({ root, kind, opener, step: !!done });
        Object.assign(out, { opened: kind, dialog: root.matches(QUESTION) || !!root.querySelector(QUESTION), opener });
        out.reached.push('opened ' + kind);
        return out;
      }
      if (!done) return out;
      if (openers.length === 0) out.reached.push('closed ' + done.kind + ', its opener gone');
      else if (done.step && a.matches('button, [href], input, select, textarea') && !a.matches('[data-page-title]')) out.reached.push('closed ' + done.kind + ', the focus on ' + keyOf(a));
      else out.fault = `closing ${done.kind}: the focus is not back on its opener (${done.opener})`;
      return out;
    },
    // The opener of the top open panel, pressed again.
    reopen(place) {
      const el = [...document.querySelectorAll('button, [href]')].find((x) => shown(x) && placeOf(x) === place);
      if (el) el.dataset.kb = 'again';
      return !!el;
    },
  };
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
      // one of each kind
      return { kb: String(i), key: window.__kb.keyOf(b) };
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

// The scripted walk: a player who links a second sign-in method and whose
// first library folder is refused.
const player = {
  status: 'signedIn',
  me: { user: { id: '7', name: 'Игрок', createdAt: '2025-01-01T00:00:00Z' }, identities: [{ provider: 'telegram', display: '@player', linkedAt: '2025-02-01T00:00:00Z' }], roles: { admin: false, projects: 0 }, identityChangesUntil: '2099-01-01T00:00:00Z' },
  stale: false,
  notice: '',
  providers: { telegram: true, google: true, email: true },
  login: { phase: '' },
};
function refusingBench({ account, catalog }) {
  const s = window.TavrinBench.start({
    defaults: {
      Account: account,
      Catalog: { projects: catalog },
      Library: { dir: '', ready: false, problem: 'library_not_set', links: false, freeBytes: 0, games: 0 },
      LibraryChoices: [
        { dir: '/mnt/ro/Tavrin', freeBytes: 600 * 2 ** 30, plain: true },
        { dir: '/home/player/Tavrin', freeBytes: 40 * 2 ** 30, plain: true },
      ],
      PickLibraryDir: { dir: '/media/usb/Tavrin', freeBytes: 8 * 2 ** 30, plain: true },
    },
  });
  // every folder refused, as a file or a read-only medium is
  s.fail('SetLibraryDir', 'library_unavailable: not_folder');
  // a link waits for the browser until it is cancelled
  const waiting = { ...account, login: { phase: 'waiting', provider: 'google', link: true, verifyCode: '4821', qr: '', expiresAt: '2099-01-01T00:00:00Z', resendAt: '', email: '', error: '' } };
  s.answer('SignIn', null, { emit: [['account:changed', waiting]] });
  s.answer('CancelSignIn', null, { emit: [['account:changed', account]] });
}

export default function (suite) {
  const { test, expect, waitFor, open, clean, shot, ready, screen, signInAdmin } = suite;
  const QUESTION = '[role=dialog], [role=alertdialog]';
  const settle = (page) => waitFor(page, () => window.__settled(), null, 'the page to settle');
  // In the page: the view shown, the library's catalog told from its project page.
  const view = () => {
    const id = document.querySelector('[data-screen]')?.dataset.screen ?? '';
    return id === 'library' && !document.querySelector('[data-testid=library]') ? 'library project' : id;
  };
  // The screen `id` from the sidebar; the library back at its catalog, as
  // the sidebar keeps the project page opened last.
  async function go(page, id) {
    if (await page.$(QUESTION)) {
      await page.keyboard.press('Escape');
      await settle(page);
    }
    await screen(page, id);
    await settle(page);
    if ((await page.evaluate(view)) === 'library project') {
      await page.focus('[data-testid=library-back]');
      await page.keyboard.press('Enter');
      await waitFor(page, () => !!document.querySelector('[data-testid=library]'), null, 'the library catalog');
      await settle(page);
    }
  }

  // Tab from the page title through the window: every stop shows its ring,
  // and some stops are the screen's own.
  async function tabThrough(page, where, faults) {
    await page.focus('[data-page-title]');
    const seen = new Set();
    let inScreen = 0;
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
      if (await page.evaluate(() => !!document.activeElement.closest('[data-screen]'))) inScreen++;
      const ring = await page.evaluate(ringFault);
      if (ring) faults.add(`${where}: ${(await page.evaluate(focusState)).at}: ${ring}`);
    }
    if (inScreen === 0) faults.add(`${where}: Tab reached no control of the screen (${seen.size} stops)`);
  }

  // Enter on the button marked `kb` (Escape when null) and what it did to
  // the focus; `w` gathers the faults and what the walk reached.
  async function press(page, id, what, kb, w) {
    await page.evaluate((k) => window.__kb.before(k), kb);
    if (kb === null) await page.keyboard.press('Escape');
    else {
      await page.focus(`[data-kb="${kb}"]`);
      await page.keyboard.press('Enter');
    }
    await settle(page);
    const f = await page.evaluate(focusState);
    if (f.fault) w.faults.add(`${id}: ${what}: ${f.fault} (${f.at})`);
    const r = await page.evaluate(() => window.__kb.after());
    if (r.fault) w.faults.add(`${id}: ${what}: ${r.fault}, but on ${f.at}`);
    for (const x of r.reached) w.reached.add(x);
    for (const m of await page.evaluate((l) => l.filter((x) => document.querySelector(x)), w.marks)) w.reached.add(m);
    return r;
  }

  // Enter on every button of the screen, and on those of what they open:
  // what a press brought up is walked first, what leads back or switches
  // the view (signing out included) last. A dialog is closed by Escape first and opened again.
  async function pressAll(page, id, w) {
    const pressed = new Set();
    const since = new Map();
    const pick = (list) => {
      for (const b of list) if (!since.has(b.key)) since.set(b.key, pressed.size);
      const open = list.filter((b) => !pressed.has(b.key));
      const rank = (b) => (/back|toggle|close|sign-out/i.test(b.key) ? -1 : since.get(b.key));
      return open.reduce((best, b) => (best === undefined || rank(b) > rank(best) ? b : best), undefined);
    };
    for (let n = 0; n < PRESSES; n++) {
      if ((await page.evaluate(() => document.querySelector('[data-screen]')?.dataset.screen)) !== id) await go(page, id);
      let next = pick(await page.evaluate(pressable));
      if (!next && (await page.$(QUESTION))) {
        await press(page, id, 'Escape', null, w);
        if (await page.$(QUESTION)) break;
        next = pick(await page.evaluate(pressable));
      }
      if (!next) break;
      pressed.add(next.key);
      w.views.add(await page.evaluate(view));
      const r = await press(page, id, 'Enter on ' + next.key, next.kb, w);
      for (const a of await page.evaluate(alikeButtons)) w.faults.add(`${id}: a question's buttons read alike: ${a}`);
      if (!r.dialog || w.escaped.has(r.opened)) continue;
      w.escaped.add(r.opened);
      await press(page, id, 'Escape in ' + r.opened, null, w);
      if (await page.$(QUESTION)) w.faults.add(`${id}: Escape leaves ${r.opened} open`);
      else if (await page.evaluate((place) => window.__kb.reopen(place), r.opener)) await press(page, id, 'Enter on ' + next.key + ' again', 'again', w);
    }
  }

  // Walks the screens of `list`, each once its data arrived when `data`;
  // fails on every fault, and on every screen or place of `places` (what the
  // walk reached, or a selector seen) that it did not reach.
  async function walk(page, list, places, tag, data = false) {
    const w = { faults: new Set(), reached: new Set(), views: new Set(), escaped: new Set(), marks: places.filter((p) => p.startsWith('[')) };
    for (const id of list) {
      await go(page, id);
      if (data) await arrived(suite, page, id);
      await tabThrough(page, id, w.faults);
      await shot(page, `keyboard-${tag}-${id}`);
      await pressAll(page, id, w);
    }
    const missed = [...list.filter((id) => !w.views.has(id)).map((id) => 'screen ' + id), ...places.filter((p) => !w.reached.has(p) && !w.views.has(p))];
    console.log(`     ${tag}: reached ${[...w.views, ...w.reached].join(', ')}`);
    const problems = [...w.faults, ...missed.map((m) => 'not reached: ' + m)];
    if (problems.length) await shot(page, `keyboard-${tag}-fault`);
    expect(problems.length === 0, problems.length + ' faults: ' + problems.join('; '));
  }

  // What each half of the walk must reach besides its screens; the linking
  // panel is the waiting panel above the account.
  const LINKING = '[data-testid=signin-wait] ~ [data-testid=account]';
  const back = (kind) => [`opened ${kind}`, `closed ${kind}, the focus back on its opener`];
  const groups = [
    [SCREENS.slice(0, 6), ['library project', ...back('install-dialog'), ...back('uninstall-question'), ...back('cancel-question')]],
    [SCREENS.slice(6), [LINKING]],
  ];
  for (const [[w, h], lang, theme] of RUNS) {
    for (const [k, [list, places]] of groups.entries()) {
      test(`keyboard: rings whole, the focus kept after every button and back on every opener, ${w}x${h} ${lang} ${theme}, ${list.join(', ')}`, async () => {
        const page = await open('', { lang: lang === 'ru' ? 'ru-RU' : 'en-US', init: { script: kit }, theme });
        await page.setViewportSize({ width: w, height: h });
        await ready(page);
        await signInAdmin(page);
        await walk(page, list, places, `${k}-${w}x${h}-${lang}-${theme}`, true);
        await clean(page);
      });
    }
  }

  test('keyboard: linking a method and a refused library folder, the focus kept and back on the opener (scripted)', async () => {
    const page = await open('', { init: { script: kit }, bench: { script: refusingBench, arg: { account: player, catalog: CATALOG } } });
    await ready(page);
    await walk(page, ['library', 'profile'], ['[data-testid=install-refused]', LINKING, ...back('install-dialog'), ...back('signin-wait')], 'scripted');
    await clean(page);
  });
}
