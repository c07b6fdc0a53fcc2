// Where the keyboard goes when the content under it changes. A screen that
// opens gives the focus to the page title; a project that opens to its own
// heading once that is drawn; a panel that replaces the one holding the focus
// (the sign-in buttons give way to the waiting panel) to its heading. Headings
// take the focus without scrolling and only while no dialog is open.
import { dialogOpen, autofocusTarget, lost, focusElement } from './dialogs.js';

// A project heading is awaited: the element focused when it was asked for.
let awaited = null;

export function focusHeading(node) {
  if (!node || dialogOpen()) return false;
  focusElement(node, { preventScroll: true });
  return true;
}

// The page title (the top bar's heading): also where focus goes when nothing
// it was on is left.
export const pageTitle = (doc) => doc.querySelector('[data-page-title]');

// Asks for the next content heading to take the focus, unless the user moves
// the focus on first; one already drawn takes it at once.
export function awaitHeading(doc, within) {
  awaited = { from: doc.activeElement };
  const drawn = within?.querySelector('[data-content-heading]');
  if (drawn) claim(drawn);
}

function claim(node) {
  const doc = node.ownerDocument;
  const wanted = awaited && (doc.activeElement === awaited.from || lost(doc));
  if (!wanted && !lost(doc)) return;
  if (focusHeading(node)) awaited = null;
}

// `use:contentHeading` on a project's or a panel's heading.
export function contentHeading(node) {
  node.setAttribute('data-content-heading', '');
  if (!node.hasAttribute('tabindex')) node.setAttribute('tabindex', '-1');
  claim(node);
}

export function stopAwaiting() {
  awaited = null;
}

const FIELD = 'input:not(:disabled):not([type=hidden]), select:not(:disabled), textarea:not(:disabled)';

// The control the user pressed last (a click, or Enter or Space on it).
let pressed = null;
// A control that turned off while it held the focus: it takes the focus back
// when it is on again (see keepFocus).
let held = null;

// `use:inPlace={{ back }}` on a panel that a button opens in place (a form, a
// question, a next step): when it opens while the focus is lost or still on
// the button pressed, the focus goes into it (to the control marked
// `data-autofocus`, else its first field, else its heading); when it closes
// with the focus in it, the focus goes to `back` (a selector or a function
// giving the control that opens it again), else to the page title.
export function inPlace(node, options) {
  let opts = options ?? {};
  const doc = node.ownerDocument;
  const a = doc.activeElement;
  if (!dialogOpen() && !node.contains(a) && (lost(doc) || a === pressed || a === held)) {
    const into = autofocusTarget(node) ?? node.querySelector(FIELD) ?? node.querySelector('h1, h2, h3, h4, strong, p');
    if (into) {
      held = null;
      focusElement(into);
    }
  }
  return {
    update(next) {
      opts = next ?? {};
    },
    destroy() {
      // the panel's elements leave with it: the focus they held is lost
      queueMicrotask(() => {
        if (!lost(doc) || dialogOpen()) return;
        const back = typeof opts.back === 'function' ? opts.back() : opts.back ? doc.querySelector(opts.back) : null;
        if (back?.disabled) held = back;
        else if (back?.isConnected) back.focus();
        else focusHeading(pageTitle(doc));
      });
    },
  };
}

// A control that turns itself off while its work runs (a refresh button, a
// save button while saving) drops the focus to the body: it takes the focus
// back when it is on again, unless the focus went elsewhere meanwhile.
export function keepFocus(root) {
  const doc = root.ownerDocument;
  let last = null;
  const onFocusin = (e) => {
    last = e.target;
    held = null;
  };
  const onClick = (e) => {
    pressed = e.target instanceof doc.defaultView.Element ? e.target.closest('button, [href]') : null;
  };
  // the browser takes the focus off a control that turned off only at its
  // next frame: the control is held from the moment it turns off
  const watch = new doc.defaultView.MutationObserver((records) => {
    if (records.some((r) => r.type === 'attributes' && r.target === last && last.disabled)) held = last;
    if (!held) return;
    // one that left the page meanwhile is let go
    if (!held.isConnected) held = null;
    else if (!held.disabled) {
      const el = held;
      held = null;
      if (lost(doc)) el.focus({ preventScroll: true });
    }
  });
  doc.addEventListener('focusin', onFocusin);
  doc.addEventListener('click', onClick, true);
  watch.observe(root, { subtree: true, attributes: true, attributeFilter: ['disabled'] });
  return () => {
    doc.removeEventListener('focusin', onFocusin);
    doc.removeEventListener('click', onClick, true);
    watch.disconnect();
  };
}

// Of a list whose item at `i` went: the item now in its place, else the
// last one (when the last went).
export const itemInPlace = (items, i) => items[Math.min(i, items.length - 1)];

// Where the focus goes when the list item holding `el` may leave its list
// (`el` is a control of a list item): the function answered, called once the
// change is drawn, puts the focus, when it fell, on the control `sel` of the
// item now in that item's place (else of the list's last item; else its
// first button), and with no item left on the heading of the block after the
// list's own. While `el` is still there it takes the focus back itself
// (keepFocus).
export function itemPlace(el, sel) {
  const doc = el.ownerDocument;
  const item = el.closest('li');
  const list = item?.parentElement;
  const at = list ? [...list.children].indexOf(item) : -1;
  const next = list?.closest('section')?.nextElementSibling?.querySelector('h1, h2, h3') ?? null;
  return () => {
    if (el.isConnected || !list) return;
    const now = itemInPlace(list.isConnected ? [...list.children] : [], at);
    refocus(doc, now?.querySelector(sel), now?.querySelector('button'));
    if (lost(doc) && next?.isConnected) focusHeading(next);
  };
}

// After an action that took away or turned off the control it was started
// from: when the focus is lost (or still on that control, now off), it goes
// to the first of `places` that is on the page and on.
export function refocus(doc, ...places) {
  const a = doc.activeElement;
  if (!lost(doc) && !a?.disabled) return;
  places.find((el) => el?.isConnected && !el.disabled)?.focus();
}
