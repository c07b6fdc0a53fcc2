// The page runtime of the window shell, injected at document start into the
// top frame of the main window's view only (other views have no bridge and
// get no runtime).
//
//   const info = await window.tavrin.call('Info');          // by method name
//   await window.tavrin.callById(0x1234abcd, 'a', 2);       // by method id
//   const off = window.tavrin.on('hub:status', (v) => ...); // events
//   await window.tavrin.clipboard.set('text');
//
// The runtime lives in the page's own world and holds nothing secret. A call
// goes as a "tavrin:call" event on the document whose detail is the JSON
// text {"seq": <n>, "id": <method id>, "args": [...]}; the shell's bridge
// script, in a script world the page cannot reach, posts it with the shell's
// key and answers with a "tavrin:answer" event whose detail is the JSON text
// [<n>, <answer>]. The answer is the JSON text {"ok": true, "result": <value>}
// or {"ok": false, "error": "text"}; a failure rejects with an Error whose
// message is the error text. The method id is FNV-1a (32 bits) over the UTF-8
// bytes of "main.AppService." followed by the method name.
//
// The clipboard goes through the shell, not navigator.clipboard (which wants
// a user gesture and a focused page): two reserved call ids, FNV-1a over
// "shell.Clipboard.Set" and "shell.Clipboard.Get", are answered by the shell
// itself and never reach the bound service.
//
// The shell delivers events by evaluating
// window.__backendEvent(<name>, <value>); each subscriber of that name gets
// the value.
(() => {
  'use strict';
  if (window.tavrin) return;
  const doc = document;
  const dispatchEvent = doc.dispatchEvent.bind(doc);
  const Call = CustomEvent;
  const stringify = JSON.stringify;
  const parse = JSON.parse;

  const pending = new Map();
  let seq = 0;
  doc.addEventListener('tavrin:answer', (e) => {
    if (typeof e.detail !== 'string') return;
    let got;
    try {
      got = parse(e.detail);
    } catch (err) {
      return;
    }
    if (!Array.isArray(got)) return;
    const done = pending.get(got[0]);
    if (!done) return;
    pending.delete(got[0]);
    done(got[1]);
  });
  const post = (id, args) =>
    new Promise((resolve) => {
      const n = ++seq;
      pending.set(n, resolve);
      dispatchEvent(new Call('tavrin:call', { detail: stringify({ seq: n, id, args }) }));
    });

  const encoder = new TextEncoder();
  const fnv1a = (text) => {
    let h = 0x811c9dc5;
    for (const b of encoder.encode(text)) {
      h ^= b;
      h = Math.imul(h, 0x01000193) >>> 0;
    }
    return h >>> 0;
  };
  const ids = new Map();
  const methodID = (name) => {
    let id = ids.get(name);
    if (id === undefined) {
      id = fnv1a('main.AppService.' + name);
      ids.set(name, id);
    }
    return id;
  };

  const callById = async (id, ...args) => {
    if (!Number.isInteger(id) || id < 0 || id > 0xffffffff) {
      throw new TypeError('method id must be a 32-bit unsigned integer');
    }
    const text = await post(id, args);
    let answer;
    try {
      answer = parse(text);
    } catch (e) {
      throw new Error('bad answer from the shell');
    }
    if (!answer || answer.ok !== true) {
      throw new Error(answer && answer.error !== undefined ? String(answer.error) : 'call failed');
    }
    return answer.result;
  };

  const listeners = new Map();
  const off = (event, fn) => {
    const set = listeners.get(event);
    if (!set) return;
    set.delete(fn);
    if (set.size === 0) listeners.delete(event);
  };
  const on = (event, fn) => {
    if (typeof fn !== 'function') throw new TypeError('listener must be a function');
    let set = listeners.get(event);
    if (!set) {
      set = new Set();
      listeners.set(event, set);
    }
    set.add(fn);
    return () => off(event, fn);
  };
  const dispatch = (event, payload) => {
    const set = listeners.get(event);
    if (!set) return;
    for (const fn of [...set]) {
      try {
        fn(payload);
      } catch (e) {
        console.error('event listener of ' + event + ' failed:', e);
      }
    }
  };

  const clipboardSet = fnv1a('shell.Clipboard.Set');
  const clipboardGet = fnv1a('shell.Clipboard.Get');

  Object.defineProperty(window, '__backendEvent', { value: dispatch, writable: false, configurable: false });
  Object.defineProperty(window, 'tavrin', {
    value: Object.freeze({
      call: (name, ...args) => callById(methodID(String(name)), ...args),
      callById,
      methodID,
      on,
      off,
      clipboard: Object.freeze({
        set: (text) => callById(clipboardSet, String(text)),
        get: () => callById(clipboardGet),
      }),
    }),
    writable: false,
    configurable: false,
  });
})();
