import { createScriptedRuntime, bootDefaults, createClock, settle } from '../../src/lib/bench/index.js';
import { createPage } from '../../src/lib/page.svelte.js';

// The records the boot and the first screen ask for at start, in the order
// they are asked: the application puts their answers into the document.
export const FIRST_CALLS = ['Info', 'Settings', 'HubStatus', 'Account', 'PublishState', 'UpdateState', 'LibraryMove', 'Library', 'InstalledGames', 'Downloads'];

// A page on a scripted runtime and a fake clock, in a window of its own.
// `embedded`: the answers the application put into the document (an object
// of method name to answer, or the element's raw text).
export function benchPage({ defaults = {}, runtime = true, language = 'ru-RU', embedded } = {}) {
  const clock = createClock();
  const script = createScriptedRuntime({ timers: clock, defaults: bootDefaults(defaults) });
  const listeners = {};
  const store = new Map();
  const attrs = {};
  const win = {
    tavrin: runtime ? script.runtime : undefined,
    navigator: { language },
    location: { href: 'http://page.test/' },
    document: {
      documentElement: { setAttribute: (k, v) => (attrs[k] = v), getAttribute: (k) => attrs[k] },
      getElementById: (id) =>
        id === 'first-answers' && embedded !== undefined ? { textContent: typeof embedded === 'string' ? embedded : JSON.stringify(embedded) } : null,
    },
    localStorage: {
      getItem: (k) => (store.has(k) ? store.get(k) : null),
      setItem: (k, v) => store.set(k, String(v)),
      removeItem: (k) => store.delete(k),
    },
    addEventListener: (n, fn) => ((listeners[n] ??= []).push(fn)),
  };
  const page = createPage({ win, timers: clock });
  return { page, s: page.state, script, clock, win, store, attrs, settle };
}

export async function booted(opts) {
  const b = benchPage(opts);
  const done = b.page.boot();
  await b.clock.advance(0);
  await done;
  return b;
}

export const signedIn = (id, { name = 'User ' + id, ...extra } = {}) => ({
  status: 'signedIn',
  me: { user: { id, name, createdAt: '2025-01-01T00:00:00Z' }, identities: [], roles: { admin: false, projects: 0 }, session: 'this', ...extra },
  stale: false,
  notice: '',
  providers: { telegram: true, google: true, email: true },
  login: { phase: '' },
});
export const signedOut = () => ({ status: 'signedOut', me: null, stale: false, notice: '', providers: {}, login: { phase: '' } });
