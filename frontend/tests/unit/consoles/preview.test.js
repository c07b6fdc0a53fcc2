// @vitest-environment jsdom
// The console screens over the preview back end (the page without the
// application): every screen shows its samples.
import { afterEach, beforeAll, expect, test } from 'vitest';
import { mount, unmount, flushSync } from 'svelte';
import App from '../../../src/components/App.svelte';
import { loadAllScreens } from '../../../src/components/screens/screens.svelte.js';
import { createPage } from '../../../src/lib/page.svelte.js';
import { createClock } from '../../../src/lib/bench/index.js';

// The preview is a script of its own; loaded here, it starts as the page boots.
await import('../../../src/lib/preview/backend.js');

// The screens are scripts of their own; all are loaded before the cases run.
await loadAllScreens();

let app = null;
let page = null;
let restore = null;
beforeAll(() => {
  globalThis.ResizeObserver ??= class {
    observe() {}
    unobserve() {}
    disconnect() {}
  };
});
afterEach(() => {
  if (app) unmount(app);
  page?.stop();
  restore?.();
  document.body.innerHTML = '';
});

test('preview: nodes, releases, backups, moderation, a project with its tabs', async () => {
  const clock = createClock();
  restore = clock.install(globalThis);
  delete window.tavrin;
  page = createPage({ win: window, timers: clock });
  const target = document.createElement('div');
  document.body.appendChild(target);
  app = mount(App, { target, props: { page } });
  const step = async (ms = 0) => {
    await clock.advance(ms);
    flushSync();
  };
  await step(100);
  expect(page.state.preview).toBe(true);
  page.facade.signIn('telegram');
  await step(6000);
  expect(page.state.account.me.roles.admin).toBe(true);
  const q = (sel) => target.querySelector(sel);
  const qa = (sel) => [...target.querySelectorAll(sel)];

  page.openPage('nodes');
  await step(1000);
  expect(qa('[data-testid=node]').length).toBeGreaterThan(3);
  expect(q('[data-testid=node][data-state=active] [data-testid=node-meters]')).not.toBe(null);
  expect(q('[data-testid=node][data-state=pending] [data-testid=node-meters]')).toBe(null);
  expect(qa('[data-testid=agents-node]').length).toBeGreaterThan(0);
  expect(qa('[data-testid=release]')).toHaveLength(3);
  expect(q('[data-testid=backup-state]')).not.toBe(null);
  expect(target.textContent).not.toMatch(/undefined|NaN/);

  page.openPage('moderation');
  await step(1000);
  [...target.querySelectorAll('[data-tab=all]')][0].click();
  await step(1000);
  expect(qa('[data-testid=mod-project]').length).toBeGreaterThan(3);
  q('[data-testid=mod-open]').click();
  await step(1000);
  expect(q('[data-testid=admin-panel]')).not.toBe(null);
  for (const tab of ['page', 'streamers', 'members', 'stats', 'packages']) {
    q(`[data-tab=${tab}]`).click();
    await step(1000);
    expect(target.textContent).not.toMatch(/undefined|NaN/);
  }
  expect(qa('[data-testid=build]').length).toBeGreaterThan(0);
  q('[data-testid=build-pick]')?.click() ?? q('[data-testid=build-scan]')?.click();
  await step(1000);
  expect(page.state.publish.phase).not.toBe('idle');
  expect(q('[data-testid=publish-wizard]')).not.toBe(null);
});
