// Browser entry of the test bench. Injected before the page loads, it offers
// window.TavrinBench.start(options), which installs the scripted runtime as
// window.tavrin (and fake timers when asked) before the page boots.
import { createScriptedRuntime, bootDefaults, rawJSON } from './runtime.js';
import { createClock } from './clock.js';

window.TavrinBench = {
  rawJSON,
  bootDefaults,
  start({ fakeTimers = false, defaults = {} } = {}) {
    const clock = fakeTimers ? createClock() : null;
    if (clock) clock.install(window);
    const script = createScriptedRuntime({ timers: clock ?? undefined, defaults: bootDefaults(defaults) });
    window.tavrin = script.runtime;
    window.TavrinBench.script = script;
    window.TavrinBench.clock = clock;
    return script;
  },
};
