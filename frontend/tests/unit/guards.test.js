// @vitest-environment jsdom
// Actions that must not run twice or without a back end, timers that stop
// with the page, and screens that tick on the page's own timers.
import { afterEach, describe, expect, test } from 'vitest';
import { mount, unmount, flushSync } from 'svelte';
import App from '../../src/components/App.svelte';
import { loadAllScreens } from '../../src/components/screens/screens.svelte.js';
import { createPage } from '../../src/lib/page.svelte.js';
import { createScriptedRuntime, bootDefaults, createClock } from '../../src/lib/bench/index.js';
import { benchPage, booted, signedIn } from './helpers.js';

// The screens are scripts of their own; all are loaded before the cases run.
await loadAllScreens();

let app = null;
let stopPage = null;
afterEach(() => {
  if (app) unmount(app);
  stopPage?.();
  app = null;
  stopPage = null;
  document.body.innerHTML = '';
  delete window.tavrin;
});

describe('guards', () => {
  test('reloadProject does nothing while the project loads', async () => {
    const b = await booted({ defaults: { Account: signedIn('1') } });
    stopPage = () => b.page.stop();
    const release = b.script.hold('ManagedProject');
    b.s.project = { id: '101', from: 'projects', data: null, loading: false, error: '' };
    b.page.reloadProject();
    await b.clock.advance(0);
    expect(b.s.project.loading).toBe(true);
    b.page.reloadProject();
    await b.clock.advance(0);
    expect(b.script.callsOf('ManagedProject')).toHaveLength(1);
    release();
    await b.clock.advance(0);
    expect(b.s.project.loading).toBe(false);
    b.page.reloadProject();
    await b.clock.advance(0);
    expect(b.script.callsOf('ManagedProject')).toHaveLength(2);
  });

  test('the lists refresh after a vote is cancelled when the page stops', async () => {
    const b = await booted({ defaults: { Account: signedIn('1') } });
    b.script.answer('Vote', { serverId: '7', votes: 3, nextVoteAt: '2030-01-01T00:00:00Z', character: 'Hero' });
    b.s.vote.dialog = { ...b.s.vote.dialog, open: true, step: 'stars', target: { id: '7', name: 'X' }, character: 'Hero' };
    await b.page.castVote(5);
    expect(b.s.vote.dialog.step).toBe('done');
    b.page.stop();
    await b.clock.advance(5000);
    expect(b.script.callsOf('SiteAnnounces')).toHaveLength(0);
  });

  test('without a back end the library folder choice opens nothing', async () => {
    const b = benchPage();
    await b.page.chooseLibraryFolder();
    expect(b.s.install.open).toBe(false);
    expect(b.s.install.error.code ?? '').toBe('');
  });
});

describe('screen timers', () => {
  test('the storage-node page polls on the page timers, which the bench fakes', async () => {
    const clock = createClock();
    const script = createScriptedRuntime({ timers: clock, defaults: bootDefaults({ Account: signedIn('1', { roles: { admin: true, projects: 0 } }) }) });
    window.tavrin = script.runtime;
    const page = createPage({ win: window, timers: clock });
    stopPage = () => page.stop();
    const target = document.createElement('div');
    document.body.appendChild(target);
    app = mount(App, { target, props: { page } });
    await clock.advance(0);
    page.openPage('nodes');
    flushSync();
    await clock.advance(0);
    const before = script.callsOf('Nodes').length;
    expect(before).toBeGreaterThan(0);
    await clock.advance(10000);
    expect(script.callsOf('Nodes').length).toBe(before + 1);
  });
});
