// Browser cases of the console screens: owner tools, builds and publishing,
// statistics, the administrator's pages and the storage nodes, on the
// scripted runtime with fake timers. One screenshot per screen.
import { until } from './guard.mjs';
const GiB = 1024 ** 3;
const admin = {
  status: 'signedIn',
  me: { user: { id: '1', name: 'Админ', createdAt: '2024-01-01T00:00:00Z' }, identities: [], roles: { admin: true, projects: 1 } },
  stale: false,
  notice: '',
  providers: { telegram: true, google: true, email: true },
  login: { phase: '' },
};
const owner = { ...admin, me: { ...admin.me, user: { id: '2', name: 'Владелец', createdAt: '2024-01-01T00:00:00Z' }, roles: { admin: false, projects: 1 } } };

const project = (over = {}) => ({ id: '101', name: 'Aurora', domain: 'aurora.example', role: 'owner', uploadEnabled: true, status: 'published', blocked: false, packages: 1, logo: '', maxVersionBytes: 0, ...over });
const version = (over = {}) => ({ id: '900', number: 2, state: 'published', files: 9812, totalBytes: 14 * GiB, execFiles: 7, execAdded: 0, execChanged: 1, missingBlobs: 0, missingBytes: 0, changelog: 'Новые текстуры.', createdAt: '2026-01-05T10:00:00Z', publishedAt: '2026-01-06T10:00:00Z', current: true, ...over });
const details = (p = {}, over = {}) => ({
  project: project(p),
  description: 'Классический сервер с умеренными рейтами.',
  servers: [{ id: '1', name: 'Aurora x10', chronicle: 'INTERLUDE', rates: 10 }],
  page: { about: 'Сервер для своих.', aboutEn: '', links: [{ kind: 'site', url: 'https://aurora.example' }] },
  media: [],
  packages: [
    {
      id: '500', projectId: '101', kind: 'client', title: 'Клиент Interlude', chronicle: 'INTERLUDE', launchPath: 'system/l2.exe', launchArgs: '', keepPatterns: [], keepDefault: true, ignorePatterns: [], ignoreDefault: true, currentVersionId: '900',
      versions: [version({ id: '901', number: 3, state: 'ready', current: false, publishedAt: undefined }), version()],
    },
  ],
  limits: { maxVersionBytes: 30 * GiB, maxPackages: 5, maxShots: 8, maxHelpers: 10, maxAbout: 4000, maxLinks: 8 },
  review: { submittedAt: '2026-01-12T10:00:00Z', publishedAt: '2026-01-07T10:00:00Z', note: '', blockNote: '' },
  locked: '',
  canInvite: true,
  ...over,
});
const day = (k) => new Date(Date.UTC(2025, 11, 17) + k * 86400000).toISOString().slice(0, 10);
const stats = (n) => {
  const days = Array.from({ length: n }, (_, k) => ({ day: day(k), installs: (k * 7) % 23, updates: k % 5, launches: 11000 + ((k * 37) % 1000) }));
  const sum = (m) => days.reduce((a, d) => a + d[m], 0);
  const period = { installs: sum('installs'), updates: sum('updates'), launches: sum('launches') };
  return { from: days[0].day, to: days.at(-1).day, period, allTime: { installs: 900, updates: 400, launches: 99000 }, days, packages: [{ packageId: '500', title: 'Клиент Interlude', period, allTime: period, days: [] }] };
};
const node = (over = {}) => ({
  id: '601', name: 's1', url: 'https://s1.nodes.tavrin.example', location: 'Франкфурт', state: 'active', enabled: true, agentVersion: '2.3.1', joinedAt: '2025-01-01T00:00:00Z', lastSeenAt: '2026-01-15T08:59:00Z',
  diskTotalBytes: 2000 * GiB, diskFreeBytes: 800 * GiB, blobs: 48210, blobBytes: 1200 * GiB, missingBlobs: 0, transfers: 3, tasks: 0,
  traffic: { usedBytes: 312 * GiB, periodEnd: '2026-02-01T00:00:00Z' },
  limits: { trafficLimitBytes: 1000 * GiB, trafficResetDay: 1, trafficMode: 'sum', maxConnections: 0, speedLimitBps: 0, diskReserveBytes: 5 * GiB },
  ...over,
});

const bench = (defaults) => ({ script: (d) => window.TavrinBench.start({ fakeTimers: true, defaults: d }), arg: defaults });
const advance = (page, ms) => page.evaluate((v) => window.TavrinBench.clock.advance(v), ms);
const callsOf = (page, name) => page.evaluate((n) => window.TavrinBench.script.callsOf(n).map((c) => c.args), name);

export default function register({ test, expect, open, clean, shot, ready }) {
  const waitFor = until;
  const go = async (page, id) => {
    await ready(page);
    await page.click(`[data-nav=${id}]`);
    await waitFor(page, (v) => document.querySelector('[data-screen]')?.dataset.screen === v, id, id + ' screen');
  };

  test('consoles: projects list, the editor with its banner, builds and the publish wizard', async () => {
    const d = details({ status: 'draft' });
    const page = await open('', { bench: bench({ Account: owner, ManagedProjects: { projects: [d.project, project({ id: '102', name: 'Valhalla', role: 'helper', status: 'review', packages: 0 })], telegramLinked: true, syncedAt: '2026-01-15T08:00:00Z' }, ManagedProject: d, PackageSource: 'C:\\Builds\\Aurora' }) });
    await ready(page);
    await page.evaluate(() => window.TavrinBench.script.emit('app:navigate', 'projects'));
    await page.waitForSelector('[data-testid=project-card]');
    await shot(page, 'console-projects');
    await page.click('[data-testid=project-card]');
    await page.waitForSelector('[data-testid=project-banner]');
    expect((await page.getAttribute('[data-testid=project-banner]', 'data-key')) === 'project.banner.draftReady', 'draft-ready banner');
    expect((await page.$('[data-testid=admin-panel]')) === null, 'no administrator panel for an owner');
    await shot(page, 'console-editor-builds');
    await page.click('[data-testid=theme-toggle]');
    await waitFor(page, () => document.documentElement.dataset.theme === 'light', null, 'light theme');
    await shot(page, 'console-editor-builds-light');
    await page.click('[data-testid=theme-toggle]');
    await page.evaluate(() =>
      window.TavrinBench.script.emit('publish:state', {
        phase: 'scanned', projectId: '101', packageId: '500', path: 'C:\\Builds\\Aurora', scan: {}, upload: {},
        version: { id: '902', number: 4, state: 'uploading', missingBlobs: 214, missingBytes: 312 * 1024 * 1024 },
        summary: { files: 9812, bytes: 15e9, uniqueBytes: 9e9, contentBytes: 14e9, reused: 9000, skipped: [{ path: 'logs/a.log', size: 10, reason: 'ignored' }], skippedTotal: 1, skippedCount: { ignored: 1 }, skippedBytes: 10 },
      }),
    );
    await page.waitForSelector('[data-testid=publish-wizard][data-phase=scanned]');
    await page.click('[data-testid=publish-start]');
    await waitFor(page, () => window.TavrinBench.script.callsOf('ContinuePublish').length === 1, null, 'continue asked');
    await page.locator('[data-testid=publish-wizard]').scrollIntoViewIfNeeded();
    await shot(page, 'console-publish-wizard');
    await page.click('[data-tab=page]');
    await page.waitForSelector('[data-testid=page-editor]');
    // A multi-line field is as high as its rows, not one line of a text box.
    const about = await page.$eval('[data-testid=page-about]', (el) => ({ h: el.getBoundingClientRect().height, rows: el.rows }));
    expect(about.rows === 6 && about.h > 120, 'description field height ' + about.h);
    await shot(page, 'console-page-editor');
    await clean(page);
  });

  // The longest paths a summary names: a folder too deep (100 segments and
  // more; the shortest is 199 characters) and a file name over 200 bytes.
  // Each wraps inside its row, a file's size whole beside its first line at
  // the row's end, in the page's form of sizes (none for a folder, a link),
  // the too-deep block keeps its note, and nothing scrolls sideways, at the
  // narrowest and the usual window, in both languages and themes.
  for (const lang of ['ru', 'en']) {
    test(`consoles: the publish summary's long paths wrap in their rows, no sideways scroll, ${lang}`, async () => {
      const d = details();
      const shortest = Array(100).fill('d').join('/');
      const long = Array(58).fill('abcdef').join('/') + 'x';
      expect(shortest.length === 199 && long.length === 406, 'path lengths ' + shortest.length + ', ' + long.length);
      const deepNote = lang === 'ru' ? 'Сканирование в них не заглядывало: их файлы не вошли в сборку и не посчитаны выше.' : 'The scan did not look into them: their files are not in the build and not counted above.';
      const page = await open('', { lang: lang === 'ru' ? 'ru-RU' : 'en-US', bench: bench({ Account: owner, ManagedProjects: { projects: [d.project], telegramLinked: true }, ManagedProject: d, PackageSource: 'C:\\Builds\\Aurora' }) });
      await ready(page);
      expect((await page.evaluate(() => document.documentElement.lang)) === lang, 'page language');
      await page.evaluate(() => window.TavrinBench.script.emit('app:navigate', 'projects'));
      await page.click('[data-testid=project-card]');
      await page.waitForSelector('[data-testid=project-banner]');
      await page.evaluate(
        ([a, b]) =>
          window.TavrinBench.script.emit('publish:state', {
            phase: 'scanned', projectId: '101', packageId: '500', path: 'C:\\Builds\\Aurora', scan: {}, upload: {},
            version: { id: '902', number: 4, state: 'uploading', missingBlobs: 214, missingBytes: 312 * 1024 * 1024 },
            summary: {
              files: 9812, bytes: 15e9, uniqueBytes: 9e9, contentBytes: 14e9, reused: 9000,
              skipped: [
                { path: b, size: 3145728, reason: 'bad_name', kind: 'file' },
                { path: 'logs/' + a, size: 1000, reason: 'ignored', kind: 'file' },
                { path: 'logs/a.log', size: 1000, reason: 'ignored', kind: 'file' },
                { path: 'logs/' + b, size: 0, reason: 'ignored', kind: 'folder' },
                { path: 'data/' + b, size: 0, reason: 'link', kind: 'other' },
              ],
              skippedTotal: 5, skippedCount: { ignored: 3, bad_name: 1, link: 1 }, skippedBytes: 3147728, tooDeep: [a, b], tooDeepTotal: 2,
            },
          }),
        [shortest, long],
      );
      await page.waitForSelector('[data-testid=publish-wizard][data-phase=scanned]');
      // every list open
      const show = lang === 'ru' ? 'Показать' : 'Show';
      for (let i = 0, n = await page.locator(`[data-testid=publish-wizard] button:text-is("${show}")`).count(); i < n; i++)
        await page.locator(`[data-testid=publish-wizard] button:text-is("${show}")`).first().click();
      const measure = () =>
        page.evaluate(() => {
          const doc = document.scrollingElement;
          // every box that could scroll sideways, the document's own too
          const wide = [doc, ...document.querySelectorAll('*')]
            .filter((el) => el === doc || ['auto', 'scroll'].includes(getComputedStyle(el).overflowX))
            .filter((el) => el.scrollWidth > el.clientWidth + 1)
            .map((el) => (el.dataset?.testid || el.className || el.tagName) + ' ' + el.scrollWidth + '>' + el.clientWidth);
          const card = document.querySelector('[data-testid=publish-wizard]').getBoundingClientRect();
          const rows = [...document.querySelectorAll('[data-skipped], [data-too-deep]')].map((r) => {
            const box = r.getBoundingClientRect();
            const path = r.querySelector('.cs-path');
            const pb = path.getBoundingClientRect();
            const size = r.querySelector('.cs-size');
            const sb = size?.getBoundingClientRect();
            // The path's lines as laid out, the first at the top.
            const range = document.createRange();
            range.selectNodeContents(path);
            const lines = [...range.getClientRects()].filter((l) => l.width > 0).sort((x, y) => x.top - y.top);
            const mid = sb ? (sb.top + sb.bottom) / 2 : 0;
            return {
              path: path.textContent.length,
              lines: lines.length,
              inCard: box.left >= card.left - 0.5 && box.right <= card.right + 0.5 && pb.right <= box.right + 0.5,
              wraps: path.textContent.length < 100 || path.getClientRects().length > 1 || pb.height > 30,
              size: !size || (sb.width > 0 && size.scrollWidth <= size.clientWidth + 1 && size.getClientRects().length === 1 && sb.height < 30 && sb.left >= pb.right - 0.5 && sb.right <= box.right + 0.5),
              // Beside the path's first line, at the row's end.
              sizeAtFirstLine: !size || (lines.length > 0 && mid >= lines[0].top && mid <= lines[0].bottom && Math.abs(sb.right - box.right) <= 1),
              sizeText: size ? size.textContent.replace(/\s/g, ' ') : null,
            };
          });
          const advice = document.querySelector('[data-testid=publish-skipped] .note--warn');
          const note = document.querySelector('[data-testid=publish-too-deep] b + .dim');
          const nb = note?.getBoundingClientRect();
          return {
            wide, rows, advice: advice?.previousElementSibling?.dataset.reason ?? '', deepApart: !document.querySelector('[data-testid=publish-skipped] [data-too-deep]'),
            note: note && nb.height > 0 && nb.left >= card.left - 0.5 && nb.right <= card.right + 0.5 ? note.textContent : '',
          };
        });
      for (const theme of ['dark', 'light']) {
        if (theme === 'light') {
          await page.click('[data-testid=theme-toggle]');
          await waitFor(page, () => document.documentElement.dataset.theme === 'light', null, 'light theme');
        }
        for (const w of [1000, 1280]) {
          await page.setViewportSize({ width: w, height: 800 });
          const m = await measure();
          const at = `${w} px, ${lang}, ${theme}: `;
          expect(m.wide.length === 0, at + 'scrolls sideways: ' + m.wide.join('; '));
          expect(m.rows.length === 7, at + 'rows ' + m.rows.length);
          const bad = m.rows.filter((r) => !r.inCard || !r.wraps || !r.size || !r.sizeAtFirstLine);
          expect(bad.length === 0, at + 'rows: ' + JSON.stringify(bad));
          // The long file name wraps to several lines, its size at the first.
          expect(m.rows[0].lines > 2, at + 'the long name takes ' + m.rows[0].lines + ' lines');
          // Each file's size as the page words sizes; none for a folder, a link, a pipe.
          const sizes = m.rows.map((r) => r.sizeText);
          const want = lang === 'ru' ? ['3 МБ', '1 000 Б', '1 000 Б', null, null, null, null] : ['3 MB', '1,000 B', '1,000 B', null, null, null, null];
          expect(JSON.stringify(sizes) === JSON.stringify(want), at + 'sizes ' + JSON.stringify(sizes));
          expect(m.advice === 'bad_name' && m.deepApart, at + 'the rename advice follows ' + m.advice);
          expect(m.note === deepNote, at + 'the too-deep note: ' + JSON.stringify(m.note));
          await page.locator('[data-testid=publish-too-deep]').scrollIntoViewIfNeeded();
          await shot(page, `console-publish-long-paths-${w}-${lang}-${theme}`);
        }
      }
      await clean(page);
    });
  }

  // The wizard's first line, the build's source folder, ends in "…" at the
  // card's edge however long the folder is; each list's toggle is named by
  // its list and tells whether that list is open.
  test("consoles: the publish wizard's source folder ends in … at the card's edge; each toggle is named by its list", async () => {
    const d = details();
    const source = 'C:\\Builds\\' + Array(40).fill('Aurora-Client').join('\\');
    const page = await open('', { lang: 'ru-RU', bench: bench({ Account: owner, ManagedProjects: { projects: [d.project], telegramLinked: true }, ManagedProject: d, PackageSource: source }) });
    await ready(page);
    await page.evaluate(() => window.TavrinBench.script.emit('app:navigate', 'projects'));
    await page.click('[data-testid=project-card]');
    await page.waitForSelector('[data-testid=project-banner]');
    await page.evaluate(
      (path) =>
        window.TavrinBench.script.emit('publish:state', {
          phase: 'scanned', projectId: '101', packageId: '500', path, scan: {}, upload: {},
          version: { id: '902', number: 4, state: 'uploading', missingBlobs: 2, missingBytes: 200 },
          summary: {
            files: 3, bytes: 300, uniqueBytes: 300, contentBytes: 300, reused: 0, skipped: [{ path: 'a|b', size: 10, reason: 'bad_name' }],
            skippedTotal: 1, skippedCount: { bad_name: 1 }, skippedBytes: 10, tooDeep: ['deep'], tooDeepTotal: 1,
          },
        }),
      source,
    );
    await page.waitForSelector('[data-testid=publish-wizard][data-phase=scanned]');
    for (const w of [1000, 1280]) {
      await page.setViewportSize({ width: w, height: 800 });
      const m = await page.evaluate(() => {
        const card = document.querySelector('[data-testid=publish-wizard]').getBoundingClientRect();
        const text = document.querySelector('[data-testid=publish-source]');
        const st = getComputedStyle(text);
        const tb = text.getBoundingClientRect();
        return {
          // the box whose text overflows is the one that draws the "…"
          ellipsis: st.textOverflow === 'ellipsis' && st.overflowX === 'hidden' && st.whiteSpace === 'nowrap' && text.scrollWidth > text.clientWidth + 1,
          inCard: tb.width > 200 && tb.right <= card.right + 0.5 && tb.height < 30,
        };
      });
      expect(m.ellipsis && m.inCard, `${w} px: the source line ${JSON.stringify(m)}`);
    }
    expect((await page.getByRole('button', { name: 'Показать', exact: true }).count()) === 0, 'a toggle named only "Показать"');
    const toggles = [
      [page.getByRole('button', { name: /^Показать Пропущено элементов: 1 / }), 'Скрыть Пропущено элементов'],
      [page.getByRole('button', { name: /^Показать Слишком глубоко вложенные папки: 1$/ }), 'Скрыть Слишком глубоко вложенные папки'],
    ];
    for (const [toggle, hide] of toggles) {
      expect((await toggle.count()) === 1 && (await toggle.getAttribute('aria-expanded')) === 'false', 'a closed toggle: ' + hide);
      await toggle.click();
      const open = page.getByRole('button', { name: new RegExp('^' + hide) });
      expect((await open.count()) === 1 && (await open.getAttribute('aria-expanded')) === 'true', 'an open toggle: ' + hide);
    }
    await clean(page);
  });

  test('consoles: statistics charts, the day cursor by pointer and keys, the tip inside the drawing', async () => {
    const d = details();
    const page = await open('', { bench: bench({ Account: owner, ManagedProjects: { projects: [d.project], telegramLinked: true }, ManagedProject: d, ProjectStats: stats(30) }) });
    await ready(page);
    await page.evaluate(() => window.TavrinBench.script.emit('app:navigate', 'projects'));
    await page.click('[data-testid=project-card]');
    await page.click('[data-tab=stats]');
    await page.waitForSelector('[data-testid=stats-chart] svg');
    const plot = page.locator('[data-measure=installs] svg');
    const box = await plot.boundingBox();
    const bars = await page.locator('[data-measure=installs] .cs-barshape').count();
    const counted = stats(30).days.filter((x) => x.installs > 0).length;
    expect(bars === counted, 'one bar per day with a count: ' + bars + ' of ' + counted);
    const labels = await page.locator('[data-measure=installs] .cs-daylabel').allTextContents();
    expect(labels.length === 6 && labels.at(-1) === '15.01', 'labels every 5th from the last: ' + labels);
    const ticks = await page.locator('[data-measure=launches] .cs-tick').allTextContents();
    expect(ticks.at(-1).includes('тыс'), 'compact tick labels: ' + ticks);
    await page.mouse.move(box.x + box.width - 20, box.y + 50);
    await page.waitForSelector('[data-measure=installs] [data-testid=chart-tip]');
    const tip = await page.locator('[data-measure=installs] [data-testid=chart-tip]').boundingBox();
    expect(tip.x >= box.x && tip.x + tip.width <= box.x + box.width + 0.5, 'tip inside the drawing');
    expect((await page.locator('[data-measure=installs] [data-testid=chart-cursor]').count()) === 1, 'a cursor band');
    await shot(page, 'console-stats');
    await page.mouse.move(box.x + 10, box.y + 50);
    await waitFor(page, () => !document.querySelector('[data-testid=chart-tip]'), null, 'cursor cleared left of the plot');
    await plot.focus();
    expect((await plot.getAttribute('aria-valuenow')) === '29', 'focus sets the last day');
    await page.keyboard.press('Home');
    expect((await plot.getAttribute('aria-valuenow')) === '0', 'Home');
    await page.keyboard.press('ArrowLeft');
    expect((await plot.getAttribute('aria-valuenow')) === '0', 'not below 0');
    await page.keyboard.press('ArrowRight');
    expect((await plot.getAttribute('aria-valuetext')).startsWith('чт, 18 декабря: '), 'value text: ' + (await plot.getAttribute('aria-valuetext')));
    await page.click('[data-days="90"]');
    await waitFor(page, () => window.TavrinBench.script.callsOf('ProjectStats').length === 2, null, 'period reload');
    await clean(page);
  });

  test('consoles: a chart too narrow for its days draws no bars and no cursor', async () => {
    const d = details();
    const page = await open('', { bench: bench({ Account: owner, ManagedProjects: { projects: [d.project], telegramLinked: true }, ManagedProject: d, ProjectStats: stats(30) }) });
    await page.setViewportSize({ width: 360, height: 700 });
    await ready(page);
    await page.evaluate(() => window.TavrinBench.script.emit('app:navigate', 'projects'));
    await page.click('[data-testid=project-card]');
    await page.click('[data-tab=stats]');
    await page.waitForSelector('[data-testid=stats-chart] svg');
    await page.evaluate(() => {
      for (const el of document.querySelectorAll('.cs-plot')) el.style.width = '60px';
    });
    await waitFor(page, () => document.querySelector('[data-measure=installs] svg')?.getAttribute('width') === '60', null, 'narrow chart');
    expect((await page.locator('.cs-barshape').count()) === 0, 'no bars');
    await page.locator('[data-measure=installs] svg').focus();
    await page.keyboard.press('End');
    expect((await page.locator('[data-testid=chart-cursor]').count()) === 0, 'no cursor band in a column of width 0');
    expect((await page.locator('[data-testid=chart-tip]').count()) === 0, 'no tip either');
    await clean(page);
  });

  test('consoles: moderation opens on requests; a project opened there shows the administrator panel', async () => {
    const req = project({ id: '105', name: 'Nova', status: 'draft', uploadEnabled: false, accessRequestedAt: '2026-01-14T10:00:00Z', packages: 0 });
    const d = details({ id: '105', name: 'Nova', status: 'review', role: 'admin' });
    const page = await open('', {
      bench: bench({ Account: admin, AdminSummary: { review: 0, requests: 1 }, AdminProjects: { projects: [req], total: 1, review: 0, requests: 1 }, ManagedProject: d, AdminSetAccess: d }),
    });
    await go(page, 'moderation');
    await page.waitForSelector('[data-testid=mod-project]');
    expect((await page.getAttribute('[data-testid=moderation]', 'data-tab')) === 'requests', 'requests tab');
    await shot(page, 'console-moderation');
    await page.click('[data-testid=mod-open]');
    await page.waitForSelector('[data-testid=admin-panel]');
    await page.fill('[data-testid=admin-limit]', '1,5');
    await page.click('[data-testid=admin-limit-save]');
    await waitFor(page, () => window.TavrinBench.script.callsOf('AdminSetAccess').length === 1, null, 'limit saved');
    const args = await callsOf(page, 'AdminSetAccess');
    expect(JSON.stringify(args[0]) === JSON.stringify(['105', { maxVersionBytes: 1610612736 }]), 'limit bytes ' + JSON.stringify(args));
    await shot(page, 'console-admin-panel');
    await clean(page);
  });

  test('consoles: the journal reloads 300 ms after typing (fake timers)', async () => {
    const entries = [
      { id: '3', at: '2026-01-15T08:00:00Z', actorId: '1', actor: 'Админ', action: 'node_delete', target: 'node:601', meta: { force: true }, ip: '10.0.0.1' },
      { id: '2', at: '2026-01-15T07:00:00Z', actorId: '0', actor: '', action: 'release_publish', target: 'release:7', meta: { version: '1.5.0' } },
    ];
    const page = await open('', { bench: bench({ Account: admin, AuditLog: { entries, next: 2 } }) });
    await go(page, 'audit');
    await page.waitForSelector('[data-testid=audit-entry]');
    await shot(page, 'console-audit');
    await page.fill('[data-testid=audit-search]', 'node');
    await advance(page, 299);
    expect((await callsOf(page, 'AuditLog')).length === 1, 'not before 300 ms');
    await advance(page, 1);
    await waitFor(page, () => window.TavrinBench.script.callsOf('AuditLog').length === 2, null, 'search load');
    expect(JSON.stringify((await callsOf(page, 'AuditLog'))[1]) === JSON.stringify(['', 'node', 0]), 'search args');
    await clean(page);
  });

  test('consoles: the storage-node page at 1000 px in Russian keeps names, chips, addresses and hints whole', async () => {
    const long = 'https://hel-1.storage-nodes.tavrin.example';
    const page = await open('', {
      bench: bench({
        Account: admin,
        Nodes: {
          nodes: [
            node({ id: '601', name: 'hel-1', url: long, location: 'Хельсинки', state: 'exhausted', traffic: { usedBytes: 1000 * GiB, periodEnd: '2026-02-01T00:00:00Z' } }),
            node({ id: '602', name: 'fra-12', url: 'https://fra-12.storage-nodes.tavrin.example', location: 'Франкфурт-на-Майне', state: 'syncing', missingBlobs: 1200 }),
            node({ id: '603', name: 'ams-3', state: 'offline' }),
          ],
          libraryBlobs: 48210, libraryBytes: 3000 * GiB, agentUpdate: null,
        },
        Releases: { releases: [{ id: '7', version: '1.5.0', size: 52428800, notes: { ru: 'Исправления.' }, mandatory: true, state: 'public', by: 'Админ', createdAt: '2026-01-14T10:00:00Z', nodes: 2 }], signing: true },
        Backup: { known: false },
      }),
    });
    await page.setViewportSize({ width: 1000, height: 640 });
    await go(page, 'nodes');
    await page.waitForSelector('[data-testid=node]');
    await page.waitForSelector('[data-testid=release]');
    const look = await page.evaluate(() => {
      const lines = (el) => el.getClientRects().length;
      const nodes = [...document.querySelectorAll('[data-testid=node]')].map((n) => {
        const chip = n.querySelector('[data-testid=node-state]');
        const address = [...n.querySelectorAll('span')].find((el) => el.textContent.startsWith('https://'));
        return {
          name: lines(n.querySelector('b')),
          chipFits: chip.scrollWidth <= chip.clientWidth + 1 && chip.getBoundingClientRect().height <= 24,
          chipColor: getComputedStyle(chip).color,
          address: address.getBoundingClientRect().height < 24,
          hint: n.querySelector('[data-testid=node-hint]')?.textContent ?? '',
        };
      });
      const rel = document.querySelector('[data-testid=release]');
      const text = rel.querySelector('.cs-grow').getBoundingClientRect();
      const buttons = rel.querySelector('[data-testid=release-buttons]').getBoundingClientRect();
      const gold = getComputedStyle(document.documentElement).getPropertyValue('--acc-text').trim();
      return { nodes, release: { textWidth: text.width, apart: buttons.top >= text.bottom - 1 || buttons.left >= text.right - 1 }, gold };
    });
    for (const n of look.nodes) {
      expect(n.name === 1, 'node name on one line: ' + JSON.stringify(n));
      expect(n.chipFits, 'state chip inside its pill: ' + JSON.stringify(n));
      expect(n.address, 'address on one line: ' + JSON.stringify(n));
      expect(!n.hint.includes('..'), 'hint ends cleanly: ' + n.hint);
    }
    expect(look.nodes[1].chipColor === 'rgb(255, 215, 134)', 'syncing chip gold: ' + look.nodes[1].chipColor + ' vs ' + look.gold);
    expect(look.release.textWidth >= 250 && look.release.apart, 'release row roomy: ' + JSON.stringify(look.release));
    await shot(page, 'console-nodes-1000-ru');
    await clean(page);
  });

  test('consoles: storage nodes, releases and backups; the settings form sends "1,5" GiB', async () => {
    const page = await open('', {
      bench: bench({
        Account: admin,
        Nodes: {
          nodes: [node(), node({ id: '602', name: 's3', state: 'syncing', missingBlobs: 1200 }), node({ id: '603', name: 's4', state: 'pending', joinedAt: undefined })],
          libraryBlobs: 48210, libraryBytes: 3000 * GiB,
          agentUpdate: { version: '2.4.0', state: 'rolling', nextAt: '2026-01-15T09:10:00Z', nodes: [{ id: '601', name: 's1', version: '2.4.0', state: 'updated', updatedAt: '2026-01-15T08:00:00Z', checkedAt: '2026-01-15T08:59:00Z' }, { id: '602', name: 's3', version: '2.3.1', state: 'waiting', hold: 'soak' }] },
        },
        UpdateNode: node(),
        Releases: { releases: [{ id: '7', version: '1.5.0', size: 52428800, notes: { ru: 'Исправления.' }, mandatory: false, state: 'draft', by: 'Админ', createdAt: '2026-01-14T10:00:00Z', nodes: 2 }], signing: true },
        Backup: { known: true, time: '2026-01-15T03:00:00Z', ok: true, stale: false, files: 120, bytes: 5 * GiB, new: 4, newBytes: 100000, local: { ok: true, snapshots: 7, bytes: 20 * GiB } },
      }),
    });
    await go(page, 'nodes');
    await page.waitForSelector('[data-testid=node]');
    await page.waitForSelector('[data-testid=release]');
    await page.waitForSelector('[data-testid=backup-state]');
    await shot(page, 'console-nodes');
    await page.click('[data-testid=nodes-add]');
    expect((await page.inputValue('[data-testid=node-name]')) === 's2', 'suggested name');
    await page.click('[data-testid=node-add] >> text=' + 'Отмена');
    await page.locator('[data-testid=node-settings]').first().click();
    await page.fill('[data-testid=limit-traffic]', '1,5');
    await page.fill('[data-testid=limit-speed]', '');
    await page.click('[data-testid=limits-save]');
    await waitFor(page, () => window.TavrinBench.script.callsOf('UpdateNode').length === 1, null, 'settings saved');
    const [[id, change]] = await callsOf(page, 'UpdateNode');
    expect(id === '601' && change.trafficLimitBytes === 1610612736 && change.speedLimitBps === 0, 'sent ' + JSON.stringify(change));
    const loads = (await callsOf(page, 'Nodes')).length;
    await advance(page, 10000);
    await waitFor(page, (n) => window.TavrinBench.script.callsOf('Nodes').length > n, loads, 'polled after 10 s');
    await clean(page);
  });

}
