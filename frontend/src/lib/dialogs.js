// Open dialogs, newest last. Only the top one takes Escape and Tab: it gets
// the focus when it opens, keeps it while open and gives it back to where it
// was when it closes. `use:modal={{ onEscape }}` on the dialog's element.
const stack = [];
let win = null;

const FOCUSABLE = 'button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"])';
const focusables = (node) =>
  [...node.querySelectorAll(FOCUSABLE)].filter((el) => !el.disabled && el.getAttribute('aria-hidden') !== 'true' && el.getClientRects().length > 0);

// The control a panel or dialog marks to take the focus when it opens (and,
// in a dialog, when the focus falls while its content changes).
export const autofocusTarget = (node) => node.querySelector('[data-autofocus]:not(:disabled)');

// Nothing holds the focus: it fell to the body.
export const lost = (doc) => !doc.activeElement || doc.activeElement === doc.body;

// Focuses `el`; one that is no control of its own takes the focus from the
// page only (tabindex -1).
export function focusElement(el, options) {
  if (!el.matches(FOCUSABLE) && !el.hasAttribute('tabindex')) el.setAttribute('tabindex', '-1');
  el.focus(options);
}

function focusInto(node) {
  const first = autofocusTarget(node) ?? focusables(node)[0];
  (first ?? node).focus();
}

function onKeydown(ev) {
  const top = stack.at(-1);
  if (!top) return;
  if (ev.key === 'Escape') {
    ev.stopPropagation();
    top.options?.onEscape?.();
    return;
  }
  if (ev.key !== 'Tab') return;
  const list = focusables(top.node);
  if (list.length === 0) {
    ev.preventDefault();
    top.node.focus();
    return;
  }
  const at = list.indexOf(top.node.ownerDocument.activeElement);
  const next = ev.shiftKey ? (at <= 0 ? list.length - 1 : at - 1) : at === -1 || at === list.length - 1 ? 0 : at + 1;
  ev.preventDefault();
  list[next].focus();
}

// Focus that lands outside the top dialog (a click on the page behind the
// veil cannot, but a script may) is brought back into it.
function onFocusin(ev) {
  const top = stack.at(-1);
  if (top && ev.target instanceof Node && !top.node.contains(ev.target)) focusInto(top.node);
}

export const dialogOpen = () => stack.length > 0;

// The focus once the top dialog closed and what opened it is gone (the offer
// row closes with the update dialog): the dialog's own `fallback` control, or
// the page title.
function fallbackFocus(entry) {
  const doc = entry.node.ownerDocument;
  const el = entry.options?.fallback?.() ?? doc.querySelector('[data-page-title]');
  if (el) focusElement(el, { preventScroll: true });
}

export function modal(node, options) {
  const entry = { node, options, back: node.ownerDocument.activeElement };
  stack.push(entry);
  // A step that replaces the content (the next step of a dialog) takes the
  // focused control with it: the focus goes into what is now shown.
  const doc = node.ownerDocument;
  entry.watch = new doc.defaultView.MutationObserver(() => {
    if (stack.at(-1) === entry && lost(doc)) focusInto(node);
  });
  entry.watch.observe(node, { subtree: true, childList: true });
  if (!win) {
    win = node.ownerDocument.defaultView;
    win.addEventListener('keydown', onKeydown);
    win.document.addEventListener('focusin', onFocusin);
  }
  if (!node.hasAttribute('tabindex')) node.setAttribute('tabindex', '-1');
  focusInto(node);
  return {
    update(next) {
      entry.options = next;
    },
    destroy() {
      entry.watch.disconnect();
      const i = stack.indexOf(entry);
      if (i >= 0) stack.splice(i, 1);
      if (stack.length === 0 && win) {
        win.removeEventListener('keydown', onKeydown);
        win.document.removeEventListener('focusin', onFocusin);
        win = null;
      }
      // The top one closed: the focus goes back to where it was, when that is
      // still on the page, else into the dialog now on top, else to a control
      // that stays.
      if (i !== stack.length) return;
      const back = entry.back;
      if (back && back.isConnected && back !== back.ownerDocument.body && typeof back.focus === 'function') back.focus();
      else if (stack.length) focusInto(stack.at(-1).node);
      else fallbackFocus(entry);
    },
  };
}
