// Browser tests: the built page in Debian's chromium, on the preview back end
// and on the scripted runtime of the test bench. Serves frontend/dist on
// loopback; screenshots go to $TAVRIN_ARTIFACTS or frontend/test-artifacts.
import { createServer } from 'node:http';
import { readFile, mkdtemp, rm, mkdir } from 'node:fs/promises';
import { existsSync, readdirSync } from 'node:fs';
import { join, dirname, extname, normalize } from 'node:path';
import { tmpdir } from 'node:os';
import { fileURLToPath } from 'node:url';
import { execFileSync } from 'node:child_process';
import { chromium } from 'playwright-core';
import { checkDist, POLICY } from '../../scripts/check-dist.mjs';
import { HANG_GUARD } from './guard.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const dist = join(root, 'dist');
const benchBundle = join(root, 'test-build', 'bench.js');
const artifacts = process.env.TAVRIN_ARTIFACTS ? join(process.env.TAVRIN_ARTIFACTS, 'page') : join(root, 'test-artifacts');

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.woff2': 'font/woff2', '.txt': 'text/plain' };

function serve() {
  const server = createServer(async (req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '');
    const file = join(dist, path === '/' ? 'index.html' : path);
    if (!file.startsWith(dist) || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream' });
    res.end(await readFile(file));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  try {
    return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
  } catch {
    throw new Error('chromium is not installed (scripts/setup-deps.sh installs it)');
  }
}

const ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'];

const tests = [];
const test = (name, fn) => tests.push({ name, fn });
function expect(cond, message) {
  if (!cond) throw new Error(message);
}
async function waitFor(page, fn, arg, what, timeout = HANG_GUARD) {
  try {
    await page.waitForFunction(fn, arg, { timeout, polling: 50 });
  } catch {
    throw new Error('timed out waiting for ' + what);
  }
}

let server;
let base;
let context;

// A fresh page: violations of the policy and page errors are collected; with
// `bench` the scripted runtime is installed before the page's own scripts,
// with `init` a script of the case's own (run before the page's, on the
// preview back end as well); `theme` is the one the preview's stored
// settings start with.
async function open(query = '', { bench = null, lang = 'ru-RU', storage = null, init = null, theme = null } = {}) {
  if (theme) storage = { 'tavrin-preview-settings': JSON.stringify({ theme, language: '' }), ...storage };
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push('page error: ' + e.message));
  page.on('console', (m) => {
    // The page ships no favicon; the browser's own request for it is no fault.
    if (m.type() === 'error' && !(m.location()?.url ?? '').endsWith('/favicon.ico')) problems.push('console error: ' + m.text());
  });
  await page.addInitScript((l) => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective + ' ' + e.blockedURI));
    Object.defineProperty(navigator, 'language', { get: () => l });
  }, lang);
  // Every page starts from empty storage (the profile is shared).
  await page.goto(base + '/boot.js');
  await page.evaluate((s) => {
    localStorage.clear();
    for (const [k, v] of Object.entries(s ?? {})) localStorage.setItem(k, v);
  }, storage);
  if (init) await page.addInitScript(init.script, init.arg ?? null);
  if (bench) {
    await page.addInitScript({ path: benchBundle });
    await page.addInitScript(bench.script, bench.arg ?? null);
  }
  await page.goto(base + '/index.html' + query);
  page.problems = problems;
  return page;
}
async function clean(page) {
  const violations = await page.evaluate(() => window.__violations);
  expect(violations.length === 0, 'policy violations: ' + violations.join(', '));
  expect(page.problems.length === 0, page.problems.join('; '));
  await page.close();
}
const shot = (page, name) => page.screenshot({ path: join(artifacts, name + '.png') });
const text = (page, sel) => page.locator(sel).first().textContent();
const ready = (page) => waitFor(page, () => document.querySelector('[data-screen]'), null, 'the first screen');
// The screen `id` shown with its content; `screen` opens it from the sidebar.
const onScreen = (page, id) => waitFor(page, (i) => document.querySelector('[data-screen]')?.dataset.screen === i && !!document.querySelector('[data-screen] > *'), id, 'screen ' + id);
async function screen(page, id) {
  await page.click(`[data-nav=${id}]`);
  await onScreen(page, id);
}
// The preview's administrator signed in: Telegram confirms by itself.
async function signInAdmin(page) {
  await screen(page, 'profile');
  await page.click('[data-provider=telegram]');
  await waitFor(page, () => !!document.querySelector('[data-nav=audit]') && !!document.querySelector('[data-nav=projects]'), null, 'the administrator signed in');
}

test('the built index.html carries the policy exactly and no inline script', async () => {
  const problems = checkDist(dist);
  expect(problems.length === 0, problems.join('; '));
  const html = await (await fetch(base + '/index.html')).text();
  expect(html.includes(`content="${POLICY}"`), 'policy text');
});

test('boots on the preview back end without the application, marked as a preview', async () => {
  const page = await open();
  await ready(page);
  expect((await text(page, '[data-testid=preview-chip]')) === 'Предпросмотр без приложения', 'preview chip');
  await waitFor(page, () => document.querySelector('[data-testid=hub-indicator]').dataset.state === 'online', null, 'hub online');
  expect((await text(page, '[data-testid=hub-indicator]')).includes('Tavrin v.preview'), 'version label');
  const fonts = await page.evaluate(async () => {
    await document.fonts.ready;
    await Promise.all([document.fonts.load('16px Manrope', 'Главная'), document.fonts.load('16px Sora', 'Tavrin')]);
    return [document.fonts.check('16px Manrope', 'Главная'), document.fonts.check('16px Sora', 'Tavrin')];
  });
  expect(fonts[0] && fonts[1], 'fonts loaded from the page: ' + fonts);
  await waitFor(page, () => performance.getEntriesByName('tavrin:first-screen').length > 0, null, 'first-screen mark');
  const at = await page.evaluate(() => performance.getEntriesByName('tavrin:first-screen')[0].startTime);
  console.log(`     first screen painted ${at.toFixed(0)} ms after navigation (preview back end)`);
  await clean(page);
});

for (const theme of ['dark', 'light']) {
  for (const lang of ['ru', 'en']) {
    test(`the frame in the ${theme} theme, ${lang}`, async () => {
      const page = await open('', { lang: lang === 'ru' ? 'ru-RU' : 'en-US', theme });
      await ready(page);
      await waitFor(page, (t) => document.documentElement.dataset.theme === t, theme, 'theme ' + theme);
      expect((await page.evaluate(() => document.documentElement.lang)) === lang, 'lang attribute');
      const title = await text(page, '.topbar__title');
      expect(title === (lang === 'ru' ? 'Главная' : 'Home'), 'title ' + title);
      const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      expect(bg === (theme === 'dark' ? 'rgb(35, 42, 56)' : 'rgb(244, 246, 252)'), 'background ' + bg);
      await shot(page, `frame-${theme}-${lang}`);
      await clean(page);
    });
  }
}

test('the theme button switches, is stored, and boot.js applies it before the page script', async () => {
  const page = await open();
  await ready(page);
  await page.click('[data-testid=theme-toggle]');
  await waitFor(page, () => document.documentElement.dataset.theme === 'light', null, 'light');
  expect((await page.evaluate(() => localStorage.getItem('tavrin-theme'))) === 'light', 'stored theme');
  await page.addInitScript(() => {
    document.addEventListener('readystatechange', () => {
      if (!window.__firstTheme) window.__firstTheme = document.documentElement.dataset.theme;
    });
  });
  await page.reload();
  await ready(page);
  expect((await page.evaluate(() => window.__firstTheme)) === 'light', 'theme before the page script');
  await clean(page);
});

test('update offer row, dialog, later and the hub badge (preview ?update=available)', async () => {
  const page = await open('?update=available');
  await ready(page);
  await page.waitForSelector('[data-testid=update-offer]');
  await shot(page, 'update-offer');
  await page.click('[data-testid=update-offer] >> text=Что нового');
  await page.waitForSelector('[data-testid=update-dialog]');
  await shot(page, 'update-dialog');
  await page.click('[data-testid=update-later]');
  await waitFor(page, () => !document.querySelector('[data-testid=update-dialog]') && !document.querySelector('[data-testid=update-offer]'), null, 'put off');
  await page.click('[data-testid=hub-update-badge]');
  await page.waitForSelector('[data-testid=update-dialog]');
  await page.keyboard.press('Escape');
  await waitFor(page, () => !document.querySelector('[data-testid=update-dialog]'), null, 'closed by Escape');
  await clean(page);
});

test('a mandatory update holds the dialog (preview ?update=mandatory)', async () => {
  const page = await open('?update=mandatory');
  await page.waitForSelector('[data-testid=update-dialog]');
  expect((await page.$('[data-testid=update-close]')) === null, 'no close button');
  expect((await page.$('[data-testid=update-later]')) === null, 'no later button');
  expect((await page.$('[data-testid=update-offer]')) === null, 'no offer row');
  await page.keyboard.press('Escape');
  await page.mouse.click(5, 5);
  expect((await page.$('[data-testid=update-dialog]')) !== null, 'still open');
  await shot(page, 'update-mandatory');
  await clean(page);
});

test('a failed installation and the rolled-back note (preview ?update=failed)', async () => {
  const page = await open('?update=failed');
  await ready(page);
  expect((await text(page, '[data-testid=update-note]')).includes('1.5.0'), 'rolled-back note');
  await page.click('[data-testid=hub-update-badge]');
  await page.waitForSelector('[data-testid=update-dialog]');
  expect((await text(page, '[data-testid=update-install]')).includes('Повторить'), 'retry button');
  await page.click('[data-testid=update-install]');
  await page.waitForSelector('[role=progressbar]');
  await shot(page, 'update-downloading');
  await page.waitForSelector('[data-testid=update-error]');
  expect((await text(page, '[data-testid=update-error]')).startsWith('Файл обновления сейчас недоступен'), 'error text');
  await shot(page, 'update-failed');
  await clean(page);
});

test('the updated note closes (preview ?update=updated)', async () => {
  const page = await open('?update=updated');
  await page.waitForSelector('[data-testid=update-note]');
  expect((await text(page, '[data-testid=update-note]')).includes('Приложение обновлено до версии 1.4.2'), 'updated note');
  await page.click('[data-testid=update-note] button');
  await waitFor(page, () => !document.querySelector('[data-testid=update-note]'), null, 'note closed');
  await clean(page);
});

const adminAccount = {
  status: 'signedIn',
  me: { user: { id: '9007199254740993', name: 'Админ', createdAt: '2024-01-01T00:00:00Z' }, identities: [], roles: { admin: true, projects: 0 } },
  stale: false,
  notice: '',
  providers: { telegram: true, google: true, email: true },
  login: { phase: '' },
};

test('scripted runtime: a slow Info keeps the real back end, never the preview (fake timers)', async () => {
  const page = await open('', {
    bench: {
      script: () => {
        const s = window.TavrinBench.start({ fakeTimers: true });
        s.delay('Info', 10000);
      },
    },
  });
  await waitFor(page, () => window.TavrinBench.script.callsOf('Info').length === 1, null, 'Info asked');
  await page.evaluate(() => window.TavrinBench.clock.advance(3500));
  await page.waitForTimeout(200);
  expect((await page.$('[data-screen]')) === null, 'still loading after 3.5 s');
  expect((await text(page, '.area__loading')) === 'Загрузка…', 'loading text');
  expect((await page.$('[data-testid=preview-chip]')) === null, 'no preview chip while waiting');
  await page.evaluate(() => window.TavrinBench.clock.advance(7000));
  await ready(page);
  expect((await page.$('[data-testid=preview-chip]')) === null, 'no preview chip');
  expect((await text(page, '[data-testid=hub-indicator]')).includes('Tavrin v.1.4.2'), 'real version');
  await clean(page);
});

test('scripted runtime: navigation and section access follow the account', async () => {
  const page = await open('', {
    bench: { script: (acc) => window.TavrinBench.start({ defaults: { Account: acc, AdminSummary: { review: 2, requests: 1 } } }), arg: adminAccount },
  });
  await ready(page);
  await page.waitForSelector('[data-nav=nodes]');
  expect((await text(page, '[data-nav=moderation] .nav__badge')) === '3', 'moderation badge');
  await page.click('[data-nav=nodes]');
  await waitFor(page, () => document.querySelector('[data-screen]').dataset.screen === 'nodes', null, 'nodes screen');
  expect((await text(page, '.topbar__title')) === 'Узлы', 'nodes title');
  await shot(page, 'scripted-admin-nodes');
  await page.evaluate(() => window.TavrinBench.script.emit('account:changed', { status: 'signedOut', me: null, providers: {}, login: { phase: '' } }));
  await waitFor(page, () => document.querySelector('[data-screen]').dataset.screen === 'home', null, 'back home');
  expect((await page.$('[data-nav=nodes]')) === null, 'nodes entry gone');
  await page.evaluate(() => window.TavrinBench.script.emit('app:navigate', 'projects'));
  await page.evaluate(() => window.TavrinBench.script.emit('app:navigate', 'downloads'));
  await waitFor(page, () => document.querySelector('[data-screen]').dataset.screen === 'downloads', null, 'downloads by event');
  // The screen is a script of its own: its own load of the library records
  // (answered with the bench's empty list) must be in before the event, or
  // that answer replaces the jobs the event brings.
  await waitFor(
    page,
    () => document.querySelector('[data-testid=downloads]') && window.TavrinBench.script.callsOf('Downloads').every((c) => c.done),
    null,
    'the downloads screen with its records',
  );
  await page.evaluate(() => window.TavrinBench.script.emit('library:jobs', Array.from({ length: 150 }, (_, i) => ({ id: String(i), state: 'queued' }))));
  await waitFor(page, () => document.querySelector('[data-nav=downloads] .nav__badge')?.textContent === '99+', null, '99+ badge');
  const langs = await page.evaluate(() => window.TavrinBench.script.callsOf('SetLanguage').map((c) => c.args[0]));
  expect(langs.join() === 'ru', 'language announced: ' + langs);
  await clean(page);
});

test('a short window: the sidebar lists scroll and the hub indicator stays whole', async () => {
  const acc = { ...adminAccount, me: { ...adminAccount.me, roles: { admin: true, projects: 2 } } };
  const page = await open('', { bench: { script: (a) => window.TavrinBench.start({ defaults: { Account: a, AdminSummary: { review: 2, requests: 1 } } }), arg: acc } });
  await page.setViewportSize({ width: 1000, height: 560 });
  await ready(page);
  await page.waitForSelector('[data-nav=audit]');
  const box = await page.evaluate(() => {
    const hub = document.querySelector('[data-testid=hub-indicator]').getBoundingClientRect();
    return { hubBottom: hub.bottom, height: window.innerHeight };
  });
  expect(box.hubBottom <= box.height, 'hub indicator cut off: ' + JSON.stringify(box));
  await page.locator('[data-nav=settings]').scrollIntoViewIfNeeded();
  const settings = await page.evaluate(() => document.querySelector('[data-nav=settings]').getBoundingClientRect().bottom);
  expect(settings <= box.height, 'the last entry scrolls into the window: ' + settings);
  await page.click('[data-nav=settings]');
  await waitFor(page, () => document.querySelector('[data-screen]').dataset.screen === 'settings', null, 'settings by the scrolled entry');
  await shot(page, 'sidebar-short-window');
  await clean(page);
});

test('scripted runtime: a hub status sent during boot is kept over the older boot answer', async () => {
  const page = await open('', {
    bench: {
      script: () => {
        const s = window.TavrinBench.start();
        window.__releaseHub = s.hold('HubStatus');
      },
    },
  });
  await waitFor(page, () => window.TavrinBench.script.callsOf('HubStatus').length === 1, null, 'hub status asked');
  await page.evaluate(() => window.TavrinBench.script.emit('hub:status', { state: 'offline', reason: 'dns' }));
  await page.evaluate(() => window.__releaseHub());
  await ready(page);
  await waitFor(page, () => document.querySelector('[data-testid=hub-indicator]').dataset.state === 'offline', null, 'offline kept');
  expect((await text(page, '[data-testid=hub-indicator]')).includes('Нет связи'), 'offline text');
  await shot(page, 'scripted-hub-offline');
  await clean(page);
});

// ---- screen cases: every *.cases.mjs beside this file registers its own ----
const here = dirname(fileURLToPath(import.meta.url));
for (const f of readdirSync(here).filter((n) => n.endsWith('.cases.mjs')).sort()) {
  (await import('./' + f)).default({ test, expect, waitFor, open, clean, shot, text, ready, onScreen, screen, signInAdmin });
}
// ---- end of screen cases ----
// Screens of other areas, each in its own file.
const { register: registerStreams } = await import('./streams.mjs');
registerStreams({ test, open, clean, shot, text, ready, waitFor, expect });

async function main() {
  await mkdir(artifacts, { recursive: true });
  server = await serve();
  base = 'http://127.0.0.1:' + server.address().port;
  const profile = await mkdtemp(join(tmpdir(), 'tavrin-chromium-'));
  context = await chromium.launchPersistentContext(profile, { executablePath: chromiumPath(), headless: true, args: ARGS, viewport: { width: 1280, height: 800 } });
  // Selectors and navigations wait as long as the conditions do.
  context.setDefaultTimeout(HANG_GUARD);
  context.setDefaultNavigationTimeout(HANG_GUARD);
  let passed = 0;
  let failed = 0;
  // `node tests/browser/run.mjs words` runs only the cases whose name contains the words.
  const only = process.argv.slice(2).join(' ');
  for (const t of tests.filter((x) => x.name.includes(only))) {
    try {
      await t.fn();
      passed++;
      console.log('ok   ' + t.name);
    } catch (e) {
      failed++;
      console.log('FAIL ' + t.name + '\n     ' + (e?.message ?? e));
    }
  }
  await context.close();
  server.close();
  await rm(profile, { recursive: true, force: true });
  console.log(`browser: ${passed} passed, ${failed} failed`);
  console.log('screenshots: ' + artifacts);
  process.exit(failed ? 1 : 0);
}
main().catch((e) => {
  console.error(e);
  process.exit(1);
});
