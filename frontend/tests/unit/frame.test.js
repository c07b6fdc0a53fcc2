// @vitest-environment jsdom
import { afterEach, describe, expect, test } from 'vitest';
import { flushSync } from 'svelte';
import { loadAllScreens } from '../../src/components/screens/screens.svelte.js';
import { createPage } from '../../src/lib/page.svelte.js';
import { createScriptedRuntime, bootDefaults, createClock } from '../../src/lib/bench/index.js';
import { FIRST_CALLS, signedIn } from './helpers.js';
import { mountApp, mountPage, unmountPage } from './mounted.js';

// The screens are scripts of their own; all are loaded before the cases run.
await loadAllScreens();

let page = null;
afterEach(unmountPage);

async function shell(defaults = {}) {
  const m = await mountPage(defaults);
  page = m.page;
  const { script, clock, target } = m;
  const q = (sel) => target.querySelector(sel);
  const navIds = () => [...target.querySelectorAll('[data-nav]')].map((b) => b.dataset.nav);
  const step = async () => {
    await clock.advance(0);
    flushSync();
  };
  return { s: page.state, script, clock, target, q, navIds, step };
}

describe('first screen', () => {
  // As the application's script starts: boot, then the frame mounts.
  async function start(answers, defaults = {}) {
    if (answers) {
      const el = document.createElement('script');
      el.type = 'application/json';
      el.id = 'first-answers';
      el.textContent = JSON.stringify(answers).replaceAll('<', '\\u003c');
      document.head.appendChild(el);
    }
    const clock = createClock();
    const script = createScriptedRuntime({ timers: clock, defaults: bootDefaults(defaults) });
    window.tavrin = script.runtime;
    page = createPage({ win: window, timers: clock });
    page.boot();
    const target = mountApp(page);
    flushSync();
    return { script, clock, target, screen: () => target.querySelector('[data-screen]')?.dataset.screen ?? null };
  }
  afterEach(() => document.getElementById('first-answers')?.remove());

  test('mounts on the answers in the document: the first render is the home screen', async () => {
    const d = bootDefaults();
    const f = await start({ ...Object.fromEntries(FIRST_CALLS.map((m) => [m, d[m]])), Info: { ...d.Info, version: '</script>9' } });
    expect(f.screen()).toBe('home');
    expect(f.target.querySelector('.area__loading')).toBe(null);
    expect(f.target.querySelector('[data-testid=hub-indicator]').textContent).toContain('Tavrin v.</script>9');
    await f.clock.advance(0);
    flushSync();
    // Nor does the home screen ask again for the library records just read.
    for (const m of FIRST_CALLS) expect(f.script.callsOf(m), m).toHaveLength(0);
  });

  test('answers and events that come before the first screen is painted are applied after it', async () => {
    const frames = [];
    const raf = window.requestAnimationFrame;
    window.requestAnimationFrame = (cb) => frames.push(cb);
    try {
      const d = bootDefaults();
      const f = await start(Object.fromEntries(FIRST_CALLS.map((m) => [m, d[m]])), { Catalog: { projects: [{ id: '7', name: 'Seven' }] } });
      f.script.emit('hub:status', { ...d.HubStatus, state: 'offline', reason: 'network' });
      await new Promise((r) => setTimeout(r, 0));
      await f.clock.advance(0);
      flushSync();
      // The home screen has asked for its catalog, and its answer is in.
      expect(f.script.callsOf('Catalog').every((c) => c.done)).toBe(true);
      expect(f.script.callsOf('Catalog')).toHaveLength(1);
      expect(page.state.hub.state).toBe('online');
      expect(page.state.library.catalog.data).toBe(null);
      // The first frame: its callbacks run before it is painted, what they
      // queue after.
      for (const cb of frames.splice(0)) cb(performance.now());
      expect(page.state.hub.state).toBe('online');
      // The task after the frame opens the way; the answer and the event
      // then go out in a task each.
      for (let i = 0; i < 3; i++) await new Promise((r) => setTimeout(r, 0));
      flushSync();
      expect(page.state.hub.state).toBe('offline');
      expect(page.state.library.catalog.data?.map((p) => p.id)).toEqual(['7']);
    } finally {
      window.requestAnimationFrame = raf;
    }
  });

  test('with no frame painted (a hidden window), they are applied after a second', async () => {
    const raf = window.requestAnimationFrame;
    window.requestAnimationFrame = () => 0;
    try {
      const d = bootDefaults();
      const f = await start(Object.fromEntries(FIRST_CALLS.map((m) => [m, d[m]])));
      f.script.emit('hub:status', { ...d.HubStatus, state: 'offline', reason: 'network' });
      await f.clock.advance(999);
      flushSync();
      expect(page.state.hub.state).toBe('online');
      await f.clock.advance(1);
      await new Promise((r) => setTimeout(r, 0));
      flushSync();
      expect(page.state.hub.state).toBe('offline');
    } finally {
      window.requestAnimationFrame = raf;
    }
  });

  test('mounts on calls without them: loading first, home once they are answered', async () => {
    const f = await start(null);
    expect(f.screen()).toBe(null);
    expect(f.target.querySelector('.area__loading')).not.toBe(null);
    await f.clock.advance(0);
    flushSync();
    expect(f.screen()).toBe('home');
    // The home screen's own library load serves the boot's too.
    for (const m of FIRST_CALLS) expect(f.script.callsOf(m), m).toHaveLength(1);
  });
});

describe('frame', () => {
  test('boots to the home screen with the hub indicator online', async () => {
    const f = await shell();
    expect(f.s.ready).toBe(true);
    expect(f.q('[data-screen]').dataset.screen).toBe('home');
    expect(f.q('.topbar__title').textContent).toBe('Главная');
    expect(f.q('[data-testid=hub-indicator]').textContent).toContain('Tavrin v.1.4.2');
    expect(f.q('[data-testid=hub-indicator]').getAttribute('title')).toBe('На связи · 31 мс');
    expect(f.q('[data-testid=preview-chip]')).toBe(null);
    expect(f.navIds()).toEqual(['home', 'announces', 'rating', 'library', 'streams', 'downloads', 'profile', 'settings']);
  });

  test('badges: 99+ for many jobs, none for none, moderation sums the admin counters', async () => {
    const f = await shell({ Account: signedIn('1', { roles: { admin: true, projects: 0 } }), AdminSummary: { review: 2, requests: 1 } });
    await f.step();
    expect(f.navIds()).toEqual(['home', 'announces', 'rating', 'library', 'streams', 'downloads', 'moderation', 'nodes', 'audit', 'profile', 'settings']);
    expect(f.q('[data-nav=downloads] .nav__badge')).toBe(null);
    expect(f.q('[data-nav=moderation] .nav__badge').textContent).toBe('3');
    f.script.emit('library:jobs', Array.from({ length: 150 }, (_, i) => ({ id: String(i), state: 'queued' })));
    flushSync();
    expect(f.q('[data-nav=downloads] .nav__badge').textContent).toBe('99+');
    expect(f.q('[data-nav=profile]').textContent).toContain('User 1');
  });

  test('the projects entry shows while that page is open, and access holds', async () => {
    const f = await shell({ Account: signedIn('1') });
    expect(f.navIds()).not.toContain('projects');
    f.script.emit('app:navigate', 'projects');
    flushSync();
    expect(f.navIds()).toContain('projects');
    expect(f.q('[data-screen]').dataset.screen).toBe('projects');
    f.q('[data-nav=library]').click();
    flushSync();
    expect(f.navIds()).not.toContain('projects');
    f.s.page = 'nowhere';
    flushSync();
    expect(f.q('[data-screen]').dataset.screen).toBe('settings');
  });

  test('theme and language switches redraw the frame', async () => {
    const f = await shell();
    const toggle = f.q('[data-testid=theme-toggle]');
    expect(toggle.getAttribute('aria-label')).toBe('Включить светлую тему');
    toggle.click();
    flushSync();
    expect(document.documentElement.getAttribute('data-theme')).toBe('light');
    expect(localStorage.getItem('tavrin-theme')).toBe('light');
    expect(f.q('[data-testid=theme-toggle]').getAttribute('aria-label')).toBe('Включить тёмную тему');
    page.chooseLanguage('en');
    flushSync();
    expect(f.q('.topbar__title').textContent).toBe('Home');
    expect(document.documentElement.getAttribute('lang')).toBe('en');
  });

  test('update offer row, later, and the hub badge reopening the dialog', async () => {
    const f = await shell({ UpdateState: { phase: 'available', current: '1.4.2', version: '1.5.0', size: 2048, done: 0, mandatory: false } });
    expect(f.q('[data-testid=update-offer] .strip__text').textContent).toBe('Вышла версия 1.5.0');
    expect(f.q('[data-testid=update-dialog]')).toBe(null);
    [...f.q('[data-testid=update-offer]').querySelectorAll('button')][1].click(); // later
    flushSync();
    expect(f.q('[data-testid=update-offer]')).toBe(null);
    expect(f.q('[data-testid=hub-indicator]').getAttribute('title')).toBe('Доступна версия 1.5.0');
    f.q('[data-testid=hub-indicator]').click();
    flushSync();
    expect(f.q('[data-testid=update-dialog]')).not.toBe(null);
    expect(f.q('[data-testid=update-offer]')).toBe(null);
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    flushSync();
    expect(f.q('[data-testid=update-dialog]')).toBe(null);
  });

  test('the offer row names the version in bold; Escape on its dialog leaves the focus on the hub indicator', async () => {
    const f = await shell({ UpdateState: { phase: 'available', current: '1.4.2', version: '1.5.0', size: 2048, done: 0, mandatory: false } });
    expect(f.q('[data-testid=update-offer] .strip__text b').textContent).toBe('1.5.0');
    const details = f.q('[data-testid=update-offer] button');
    details.focus();
    details.click();
    flushSync();
    expect(f.q('[data-testid=update-dialog]').contains(document.activeElement)).toBe(true);
    expect(details.isConnected).toBe(false);
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    flushSync();
    expect(f.q('[data-testid=update-dialog]')).toBe(null);
    expect(document.activeElement).toBe(f.q('[data-testid=hub-indicator]'));
  });

  test('a mandatory update keeps the dialog: no close, no later, Escape and backdrop ignored', async () => {
    const f = await shell({ UpdateState: { phase: 'available', current: '1.4.2', version: '2.0.0', size: 100, mandatory: true } });
    expect(f.q('[data-testid=update-offer]')).toBe(null);
    expect(f.q('#update-title').textContent).toBe('Нужно обновить приложение');
    expect(f.q('[data-testid=update-close]')).toBe(null);
    expect(f.q('[data-testid=update-later]')).toBe(null);
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    f.q('[data-testid=update-dialog-backdrop]').click();
    flushSync();
    expect(f.q('[data-testid=update-dialog]')).not.toBe(null);
  });

  test('download progress with size 0 stays at 0 %; a failure shows its text and retry', async () => {
    const f = await shell();
    f.script.emit('update:state', { phase: 'downloading', version: '2.0.0', size: 0, done: 50 });
    flushSync();
    expect(f.q('[role=progressbar]').getAttribute('aria-valuenow')).toBe('0');
    expect(f.q('[data-testid=update-close]')).toBe(null);
    f.script.emit('update:state', { phase: 'failed', version: '2.0.0', size: 10, error: '' });
    page.openUpdate();
    flushSync();
    expect(f.q('[data-testid=update-error]').textContent).toBe('Обновить не удалось. Попробуйте ещё раз.');
    expect(f.q('[data-testid=update-install]').textContent).toBe('Повторить');
  });

  test('the returned version note and the strip notes', async () => {
    const f = await shell({ UpdateState: { phase: 'available', current: '1.4.2', version: '1.5.0', failedVersion: '1.5.0', size: 10 } });
    expect(f.q('[data-testid=update-note]').textContent).toContain('Версия 1.5.0 не запустилась');
    page.openUpdate();
    flushSync();
    expect(f.q('.note--warn').textContent).toContain('1.5.0');
    expect(f.q('[data-testid=update-install]').textContent).toBe('Повторить');
    f.script.answer('DismissUpdateNote', { phase: 'idle', current: '1.5.0', version: '', updatedFrom: '', failedVersion: '' });
    f.q('[data-testid=update-note] button').click();
    await f.step();
    expect(f.q('[data-testid=update-note]')).toBe(null);
  });
});
