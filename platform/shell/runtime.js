// The page runtime of the window shell, injected at document start into the
// main window's view only (other views have no bridge and get no runtime).
//
//   const info = await window.tavrin.call('Info');          // by method name
//   await window.tavrin.callById(0x1234abcd, 'a', 2);       // by method id
//   const off = window.tavrin.on('hub:status', (v) => ...); // events
//   await window.tavrin.clipboard.set('text');
//
// A call posts {"id": <method id>, "args": [...], "key": <key>} as JSON text
// to the "bridge" message handler and gets {"ok": true, "result": <value>} or
// {"ok": false, "error": "text"} back; a failure rejects with an Error whose
// message is the error text. The key is the shell's, written into this
// script when it is injected; it stays in this closure, and a message without
// it (from any other frame of the view) is refused. The method id is FNV-1a (32 bits) over the UTF-8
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
  const handlers = window.webkit && window.webkit.messageHandlers;
  const bridge = handlers && handlers.bridge;
  if (!bridge) return;
  const post = bridge.postMessage.bind(bridge);
  const stringify = JSON.stringify;
  const key = '__TAVRIN_KEY__';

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
    const text = await post(stringify({ id, args, key }));
    let answer;
    try {
      answer = JSON.parse(text);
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
