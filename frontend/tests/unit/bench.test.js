import { describe, expect, test } from 'vitest';
import { createClock, createScriptedRuntime, rawJSON } from '../../src/lib/bench/index.js';
import METHODS from '../../src/lib/methods.json';

describe('test bench', () => {
  test('the clock runs due timers in time order and repeats intervals', async () => {
    const c = createClock(1000);
    const seen = [];
    c.setTimeout(() => seen.push('b@' + c.now()), 20);
    c.setTimeout(() => seen.push('a@' + c.now()), 10);
    const iv = c.setInterval(() => seen.push('i@' + c.now()), 15);
    await c.advance(31);
    c.clearInterval(iv);
    await c.advance(100);
    expect(seen).toEqual(['a@1010', 'i@1015', 'b@1020', 'i@1030']);
    expect(c.now()).toBe(1131);
    expect(c.pending()).toBe(0);
  });

  test('scripted answers: once rules first, then the latest standing rule; failures; delays', async () => {
    const c = createClock();
    const s = createScriptedRuntime({ timers: c, defaults: { Info: { version: 'd' } } });
    expect(await s.runtime.call('Info')).toEqual({ version: 'd' });
    s.answer('Info', { version: 'x' });
    s.answer('Info', { version: 'y' });
    s.answer('Info', { version: 'once' }, { once: true });
    expect((await s.runtime.callById(METHODS.Info)).version).toBe('once');
    expect((await s.runtime.call('Info')).version).toBe('y');
    s.fail('Catalog', 'network');
    await expect(s.runtime.call('Catalog')).rejects.toThrow('network');
    s.delay('Library', 500);
    let done = false;
    s.runtime.call('Library').then(() => (done = true));
    await c.advance(499);
    expect(done).toBe(false);
    await c.advance(1);
    expect(done).toBe(true);
    expect(() => s.answer('NoSuchMethod', 1)).toThrow();
  });

  test('hold, emit with answers, raw JSON and recorded calls', async () => {
    const s = createScriptedRuntime();
    const got = [];
    const off = s.runtime.on('hub:status', (v) => got.push(v.state));
    s.answer('CheckHub', { state: 'online' }, { emit: [['hub:status', { state: 'online' }]] });
    const release = s.hold('CheckHub');
    const p = s.runtime.call('CheckHub', 1, 'two');
    await Promise.resolve();
    expect(s.callsOf('CheckHub')[0]).toMatchObject({ args: [1, 'two'], done: false });
    release();
    await p;
    expect(got).toEqual(['online']);
    off();
    s.emit('hub:status', { state: 'offline' });
    expect(got).toEqual(['online']);
    s.answer('Downloads', rawJSON('[{"bytes":9007199254740993}]'));
    expect((await s.runtime.call('Downloads'))[0].bytes).toBe(9007199254740992);
  });
});
