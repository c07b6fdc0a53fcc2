// @vitest-environment jsdom
// A screen whose script does not arrive: the page says so and tries again on
// request, instead of staying blank.
import { afterEach, expect, test } from 'vitest';
import { flushSync } from 'svelte';
import { loaders } from '../../src/components/screens/screens.svelte.js';
import { mountPage, unmountPage } from './mounted.js';

const real = loaders.streams;
afterEach(() => {
  loaders.streams = real;
  unmountPage();
});

test('a screen script that fails to load shows the failure and a retry that loads it', async () => {
  let tries = 0;
  let fail = true;
  loaders.streams = () => {
    tries++;
    return fail ? Promise.reject(new TypeError('Failed to fetch dynamically imported module')) : real();
  };
  const { page, clock, target } = await mountPage();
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
});
