// A scripted page runtime in the place of the one the application injects.
// Each method, by name or id, can answer a value, fail with a text, wait
// before answering, or emit events; every call is recorded. Answers travel
// as JSON text and are parsed like the application's, so the page sees what
// it would see from the real back end.
import METHODS from '../methods.json';

const NAME_OF = Object.fromEntries(Object.entries(METHODS).map(([n, id]) => [id, n]));

// A JSON text that is answered as it stands (to send numbers JavaScript
// cannot hold, for example).
export const rawJSON = (text) => ({ __rawJSON: String(text) });

export function createScriptedRuntime({ timers, defaults = {} } = {}) {
  const T = timers ?? { setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms) };
  const rules = new Map(); // name -> [{ answer | fail | fn, delay, once, emit }]
  const listeners = new Map();
  const calls = [];
  const clipboard = { text: '', fail: false };
  const holds = new Map();

  const nameOf = (nameOrId) => (typeof nameOrId === 'number' ? NAME_OF[nameOrId] : nameOrId);
  const toJSONText = (v) => (v && typeof v === 'object' && '__rawJSON' in v ? v.__rawJSON : v === undefined ? 'null' : JSON.stringify(v));
  const add = (nameOrId, rule) => {
    const name = nameOf(nameOrId);
    if (!(name in METHODS)) throw new Error('unknown method ' + nameOrId);
    if (!rules.has(name)) rules.set(name, []);
    rules.get(name).push(rule);
    return script;
  };
  const sleep = (ms) => new Promise((r) => T.setTimeout(r, ms));

  function emit(event, payload) {
    const value = JSON.parse(toJSONText(payload));
    for (const fn of listeners.get(event) ?? []) fn(value);
  }

  async function callById(id, ...args) {
    const name = NAME_OF[id];
    if (!name) throw new Error('unknown method id ' + id);
    const argsJSON = JSON.stringify(args);
    const entry = { name, id, args: JSON.parse(argsJSON), argsJSON, done: false };
    calls.push(entry);
    const list = rules.get(name) ?? [];
    // Rules given with { once: true } answer one call each, in order; then
    // the latest standing rule answers.
    let rule = list.find((r) => r.once && !r.used);
    if (rule) rule.used = true;
    else rule = list.filter((r) => !r.once).at(-1);
    try {
      if (rule?.delay) await sleep(rule.delay);
      if (holds.has(name)) await holds.get(name).promise;
      for (const [ev, payload] of rule?.emit ?? []) emit(ev, payload);
      if (rule?.fail !== undefined) throw new Error(rule.fail);
      let value;
      if (rule && 'answer' in rule) value = typeof rule.answer === 'function' ? await rule.answer(...entry.args) : rule.answer;
      else if (name in defaults) value = typeof defaults[name] === 'function' ? await defaults[name](...entry.args) : defaults[name];
      else value = null;
      return JSON.parse(toJSONText(value));
    } finally {
      entry.done = true;
    }
  }

  const runtime = {
    call: (name, ...args) => callById(METHODS[name], ...args),
    callById,
    on(event, fn) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(fn);
      return () => listeners.get(event).delete(fn);
    },
    clipboard: {
      set: async (text) => {
        if (clipboard.fail) throw new Error('copy_failed');
        clipboard.text = String(text);
      },
      get: async () => clipboard.text,
    },
  };

  const script = {
    runtime,
    calls,
    clipboard,
    // answer(name, value | fn, { delay, once, emit: [[event, payload]] })
    answer: (m, value, o = {}) => add(m, { answer: value, ...o }),
    // fail(name, text): the call fails with the error text (a code, or code: detail)
    fail: (m, text, o = {}) => add(m, { fail: text, ...o }),
    // delay(name, ms): the call answers its scripted or default value after ms
    delay: (m, ms, o = {}) => add(m, { delay: ms, ...o }),
    // hold(name): calls wait until release() is called
    hold(m) {
      const name = nameOf(m);
      let release;
      const promise = new Promise((r) => (release = r));
      holds.set(name, { promise });
      return () => {
        holds.delete(name);
        release();
      };
    },
    emit,
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
    callsOf: (m) => calls.filter((c) => c.name === nameOf(m)),
    reset() {
      rules.clear();
      calls.length = 0;
    },
  };
  return script;
}

// Answers of the six boot calls and the background loads, so a page boots.
export function bootDefaults(over = {}) {
  return {
    Info: { version: '1.4.2', hubUrl: 'https://hub.test', dataDir: '/data', os: 'linux', arch: 'amd64', debug: false },
    Settings: { theme: 'dark', language: '', libraryDir: '', parallel: 6, speedLimitKb: 0, copyFiles: false, cacheDays: 90, cacheMaxGb: 0, autoUpdate: false, playerOnTop: false, revision: 3 },
    SaveSettings: (rec) => rec,
    HubStatus: { state: 'online', reason: '', httpStatus: 0, latencyMs: 31, hubVersion: '2.0.0', checkedAt: '2026-01-15T09:00:00Z', url: 'https://hub.test' },
    CheckHub: { state: 'online', reason: '', httpStatus: 0, latencyMs: 29, hubVersion: '2.0.0', checkedAt: '2026-01-15T09:00:00Z', url: 'https://hub.test' },
    Account: { status: 'signedOut', me: null, stale: false, notice: '', providers: { telegram: true, google: true, email: true }, login: { phase: '' } },
    PublishState: { phase: 'idle', projectId: 0, packageId: 0 },
    UpdateState: { phase: 'idle', current: '1.4.2', version: '', mandatory: false, draft: false, notes: '', size: 0, done: 0, error: '', updatedFrom: '', failedVersion: '', checkedAt: 0 },
    LibraryMove: { active: false, stopping: false, phase: '', result: '' },
    Library: { dir: '', ready: false, problem: 'library_not_set', links: true, freeBytes: 0, games: 0 },
    InstalledGames: [],
    Downloads: [],
    ManagedProjects: { projects: [], telegramLinked: false },
    AdminSummary: { review: 0, requests: 0 },
    VoteState: { servers: [] },
    SetLanguage: null,
    ...over,
  };
}
