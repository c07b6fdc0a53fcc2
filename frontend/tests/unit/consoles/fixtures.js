// Sample hub records for the console screens and a mounted page around them.
import { flushSync } from 'svelte';
import { loadAllScreens } from '../../../src/components/screens/screens.svelte.js';
import { signedIn } from '../helpers.js';
import { mountPage, unmountPage } from '../mounted.js';

// The screens are scripts of their own; all are loaded before the cases run.
await loadAllScreens();

export const GiB = 1024 ** 3;
export const admin = () => signedIn('1', { roles: { admin: true, projects: 1 } });
export const owner = () => signedIn('2');

export const managed = (over = {}) => ({ id: '101', name: 'Aurora', domain: 'aurora.example', role: 'owner', uploadEnabled: true, status: 'draft', blocked: false, packages: 1, logo: '', maxVersionBytes: 0, ...over });
export const version = (over = {}) => ({ id: '900', number: 1, state: 'published', files: 10, totalBytes: 1000, execFiles: 0, execAdded: 0, execChanged: 0, missingBlobs: 0, missingBytes: 0, changelog: '', createdAt: '2026-01-10T10:00:00Z', publishedAt: '2026-01-11T10:00:00Z', current: true, ...over });
export const pkg = (over = {}) => ({
  id: '500', projectId: '101', kind: 'client', title: 'Клиент', chronicle: 'INTERLUDE', launchPath: 'system\\l2.exe', launchArgs: '',
  keepPatterns: ['system/*.ini'], keepDefault: true, ignorePatterns: ['*.log'], ignoreDefault: true, currentVersionId: '900', versions: [version()], ...over,
});
export const details = (project = {}, over = {}) => ({
  project: managed(project),
  description: 'С сайта',
  servers: [{ id: '1', name: 'Aurora x10', chronicle: 'HIGH_FIVE', rates: 10 }],
  page: { about: 'О нас', aboutEn: '', links: [{ kind: 'site', url: 'https://a.example' }, { kind: 'vk', url: 'https://vk.com/a' }] },
  media: [],
  packages: [pkg()],
  limits: { maxVersionBytes: 30 * GiB, maxPackages: 5, maxShots: 8, maxHelpers: 10, maxAbout: 4000, maxLinks: 8 },
  review: { submittedAt: '2026-01-12T10:00:00Z', publishedAt: '', note: 'Нет описания', blockNote: 'Жалобы' },
  locked: '',
  canInvite: true,
  ...over,
});

export const cleanup = unmountPage;

// The page booted on a scripted runtime in Russian, showing `at`.
export async function shell(defaults = {}, at = 'home') {
  // The screens' own timers (debounces, polls) run on the fake clock too.
  const { page, script, clock, target } = await mountPage(defaults, { fakeTimers: true });
  const step = async (ms = 0) => {
    await clock.advance(ms);
    flushSync();
    await clock.advance(0);
    flushSync();
  };
  if (at !== 'home') {
    page.openPage(at);
    await step();
  }
  const q = (sel) => target.querySelector(sel);
  const qa = (sel) => [...target.querySelectorAll(sel)];
  const click = async (sel) => {
    const el = typeof sel === 'string' ? q(sel) : sel;
    if (!el) throw new Error('nothing at ' + sel);
    el.click();
    await step();
  };
  const type = async (sel, value) => {
    const el = typeof sel === 'string' ? q(sel) : sel;
    if (!el) throw new Error('nothing at ' + sel);
    el.value = value;
    el.dispatchEvent(new Event('input', { bubbles: true }));
    el.dispatchEvent(new Event('change', { bubbles: true }));
    await step();
  };
  const button = (text, root = target) => [...root.querySelectorAll('button')].find((b) => b.textContent.trim() === text);
  return { page, s: page.state, script, clock, target, q, qa, click, type, step, button, text: (sel) => q(sel)?.textContent.trim() ?? null };
}
