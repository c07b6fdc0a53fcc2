// Fake timers: a clock that moves only when told. `install` puts it in the
// place of a window's timers and Date.now, for pages under test.
export function createClock(start = Date.UTC(2026, 0, 15, 9, 0, 0)) {
  let now = start;
  let seq = 0;
  const due = new Map(); // id -> { at, fn, every }
  const clock = {
    now: () => now,
    setTimeout: (fn, ms = 0) => {
      const id = ++seq;
      due.set(id, { at: now + Math.max(0, Number(ms) || 0), fn, every: 0 });
      return id;
    },
    setInterval: (fn, ms = 0) => {
      const id = ++seq;
      const every = Math.max(1, Number(ms) || 0);
      due.set(id, { at: now + every, fn, every });
      return id;
    },
    clearTimeout: (id) => due.delete(id),
    clearInterval: (id) => due.delete(id),
    pending: () => due.size,
    // Moves the clock on, running every timer that falls due in order, with
    // the promise jobs each one starts settled before the next.
    async advance(ms) {
      const end = now + ms;
      for (;;) {
        await settle();
        let nextId = null;
        let next = null;
        for (const [id, tm] of due) if (tm.at <= end && (!next || tm.at < next.at || (tm.at === next.at && id < nextId))) [nextId, next] = [id, tm];
        if (!next) break;
        now = next.at;
        if (next.every) next.at += next.every;
        else due.delete(nextId);
        next.fn();
      }
      now = end;
      await settle();
    },
    install(win = globalThis) {
      const saved = { setTimeout: win.setTimeout, setInterval: win.setInterval, clearTimeout: win.clearTimeout, clearInterval: win.clearInterval, dateNow: win.Date.now };
      win.setTimeout = clock.setTimeout;
      win.setInterval = clock.setInterval;
      win.clearTimeout = clock.clearTimeout;
      win.clearInterval = clock.clearInterval;
      win.Date.now = clock.now;
      return () => {
        win.setTimeout = saved.setTimeout;
        win.setInterval = saved.setInterval;
        win.clearTimeout = saved.clearTimeout;
        win.clearInterval = saved.clearInterval;
        win.Date.now = saved.dateNow;
      };
    },
  };
  return clock;
}

// Lets pending promise jobs run (a few rounds, for chains of awaits).
export async function settle(rounds = 20) {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}
