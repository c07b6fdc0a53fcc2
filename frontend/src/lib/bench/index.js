// The page test bench: a scripted runtime and fake timers, for component
// tests (import this module) and browser tests (the bundle of browser.js,
// injected before the page's own scripts).
export { createScriptedRuntime, bootDefaults, rawJSON } from './runtime.js';
export { createClock, settle } from './clock.js';
