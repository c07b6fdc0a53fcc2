// @vitest-environment jsdom
// A screen whose script does not arrive: the page says so and tries again on
// request, instead of staying blank.
import { afterEach, expect, test } from 'vitest';
import { mount, unmount, flushSync } from 'svelte';
import App from '../../src/components/App.svelte';
import { loaders } from '../../src/components/screens/screens.svelte.js';
import { createPage } from '../../src/lib/page.svelte.js';
import { createScriptedRuntime, bootDefaults, createClock } from '../../src/lib/bench/index.js';

let app = null;
let page = null;
afterEach(() => {
  if (app) unmount(app);
  page?.stop();
  document.body.innerHTML = '';
  delete window.tavrin;
});

test('a screen script that fails to load shows the failure and a retry that loads it', async () => {
  const real = loaders.streams;
  let tries = 0;
  let fail = true;
  loaders.streams = () => {
    tries++;
    return fail ? Promise.reject(new TypeError('Failed to fetch dynamically imported module')) : real();
  };
  const clock = createClock();
  const base = bootDefaults();
  const script = createScriptedRuntime({ timers: clock, defaults: bootDefaults({ Settings: { ...base.Settings, language: 'ru' } }) });
  window.tavrin = script.runtime;
  page = createPage({ win: window, timers: clock });
  const target = document.createElement('div');
  document.body.appendChild(target);
  app = mount(App, { target, props: { page } });
  const settle = async () => {
    for (let i = 0; i < 5; i++) {
      await clock.advance(0);
      flushSync();
    }
  };
  await settle();
  page.openPage('streams');
  await settle();
  const failed = () => target.querySelector('[data-testid=screen-failed]');
  expect(tries).toBe(1);
  expect(failed()?.textContent).toContain(page.t('account.loadFailed'));
  expect(failed().getAttribute('role')).toBe('alert');
  fail = false;
  failed().querySelector('button').click();
  flushSync();
  await settle();
  await import('../../src/components/screens/streams/Streams.svelte');
  await settle();
  expect(tries).toBe(2);
  expect(failed()).toBe(null);
  expect(target.querySelector('[data-screen=streams] .streams')).not.toBe(null);
  loaders.streams = real;
});
