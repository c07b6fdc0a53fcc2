// How long a browser case waits for a condition before it calls the page
// hung: a guard against a hang, sized for a machine many times slower than
// a developer's, never a speed expectation.
export const HANG_GUARD = 300000;
