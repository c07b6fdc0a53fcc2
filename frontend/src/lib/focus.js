// Where the keyboard goes when the content under it changes. A screen that
// opens gives the focus to the page title; a project that opens to its own
// heading once that is drawn; a panel that replaces the one holding the focus
// (the sign-in buttons give way to the waiting panel) to its heading. Headings
// take the focus without scrolling and only while no dialog is open.
import { dialogOpen } from './dialogs.js';

// A project heading is awaited: the element focused when it was asked for.
let awaited = null;

const lost = (doc) => !doc.activeElement || doc.activeElement === doc.body;

export function focusHeading(node) {
  if (!node || dialogOpen()) return false;
  if (!node.hasAttribute('tabindex')) node.setAttribute('tabindex', '-1');
  node.focus({ preventScroll: true });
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
