// How long a browser case waits for a condition before it calls the page
// hung: a guard against a hang, sized for a machine many times slower than
// a developer's, never a speed expectation.
export const HANG_GUARD = 300000;

// Waits for a condition by asking the page from here: the page's own timers
// may be the fake ones, which stand still between advances (the runner's
// waitFor polls with them).
export async function until(page, fn, arg, what, timeout = HANG_GUARD) {
  const end = Date.now() + timeout;
  for (;;) {
    if (await page.evaluate(fn, arg)) return;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}
