// Every unit case fails when Svelte warned about the page's state while it
// ran (an assignment whose value is read back, an ownership or binding slip):
// such warnings point at code that works only by chance.
import { afterEach, beforeEach, expect } from 'vitest';

let warned = [];
const original = console.warn;
beforeEach(() => {
  warned = [];
  console.warn = (...args) => {
    const text = args.map(String).join(' ');
    if (text.includes('[svelte]')) warned.push(text.split('\n')[0] + ' ' + (text.match(/\(([^)]*\.js:\d+:\d+)\)/)?.[1] ?? ''));
    original.apply(console, args);
  };
});
afterEach(() => {
  console.warn = original;
  expect(warned, 'Svelte warnings').toEqual([]);
});
