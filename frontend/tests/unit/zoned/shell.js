// The whole page shell on the test bench, with the bench clock in the place
// of the window's timers, so screens' own clocks move only when told.
import { mount, unmount, flushSync } from 'svelte';
import App from '../../../src/components/App.svelte';
import { loadAllScreens } from '../../../src/components/screens/screens.svelte.js';
import { createPage } from '../../../src/lib/page.svelte.js';
import { createScriptedRuntime, bootDefaults, createClock } from '../../../src/lib/bench/index.js';

// The screens are scripts of their own; all are loaded before the cases run.
await loadAllScreens();

let current = null;

// A local moment of the test's time zone.
export const local = (y, mo, d, h = 0, mi = 0) => new Date(y, mo - 1, d, h, mi).getTime();

export async function shell({ defaults = {}, language = 'ru', start = local(2026, 1, 15, 12, 0), page: pageId = 'home' } = {}) {
  const clock = createClock(start);
  const restore = clock.install(globalThis);
  const base = bootDefaults();
  const script = createScriptedRuntime({ timers: clock, defaults: bootDefaults({ Settings: { ...base.Settings, language }, Catalog: { projects: [] }, ...defaults }) });
  window.tavrin = script.runtime;
  const page = createPage({ win: window, timers: clock });
  // The first screen shown once the page is up.
  page.state.page = pageId;
  const target = document.createElement('div');
  document.body.appendChild(target);
  const app = mount(App, { target, props: { page } });
  current = { app, page, restore };
  await clock.advance(0);
  flushSync();
  const step = async (ms = 0) => {
    await clock.advance(ms);
    flushSync();
  };
  const q = (sel) => target.querySelector(sel);
  const qa = (sel) => [...target.querySelectorAll(sel)];
  const text = (sel) => q(sel)?.textContent.replace(/\s+/g, ' ').trim() ?? null;
  const click = async (sel) => {
    const el = typeof sel === 'string' ? q(sel) : sel;
    if (!el) throw new Error('nothing to click: ' + sel);
    el.click();
    await step();
  };
  const type = async (sel, value) => {
    const el = q(sel);
    el.value = value;
    el.dispatchEvent(new Event('input', { bubbles: true }));
    await step();
  };
  return { page, s: page.state, script, clock, target, q, qa, text, click, type, step };
}

export function closeShell() {
  if (!current) return;
  unmount(current.app);
  current.page.stop();
  current.restore();
  current = null;
  document.body.innerHTML = '';
  delete window.tavrin;
}
