// The frame mounted in the document for the screens' cases, on a scripted
// runtime and a fake clock; unmountPage takes it down again after each case.
import { mount, unmount, flushSync } from 'svelte';
import App from '../../src/components/App.svelte';
import { createPage } from '../../src/lib/page.svelte.js';
import { createScriptedRuntime, bootDefaults, createClock } from '../../src/lib/bench/index.js';

let app = null;
let page = null;
let restoreTimers = null;

// Mounts the frame around `p` in a new element of the document; that element.
export function mountApp(p) {
  page = p;
  const target = document.createElement('div');
  document.body.appendChild(target);
  app = mount(App, { target, props: { page: p } });
  return target;
}

// A page in Russian whose runtime answers `defaults` over the boot's own,
// mounted, and with the clock advanced by nothing once. `fakeTimers`: the
// global timers (the screens' own debounces and polls) run on the clock too.
export async function mountPage(defaults = {}, { fakeTimers = false } = {}) {
  const clock = createClock();
  if (fakeTimers) restoreTimers = clock.install(globalThis);
  const base = bootDefaults();
  const script = createScriptedRuntime({ timers: clock, defaults: bootDefaults({ Settings: { ...base.Settings, language: 'ru' }, ...defaults }) });
  window.tavrin = script.runtime;
  const p = createPage({ win: window, timers: clock });
  const target = mountApp(p);
  await clock.advance(0);
  flushSync();
  return { page: p, script, clock, target };
}

export function unmountPage() {
  restoreTimers?.();
  restoreTimers = null;
  if (app) unmount(app);
  page?.stop();
  app = null;
  page = null;
  document.body.innerHTML = '';
  delete window.tavrin;
}
