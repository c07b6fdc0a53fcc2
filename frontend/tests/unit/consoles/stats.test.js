// @vitest-environment jsdom
import { afterEach, beforeAll, describe, expect, test } from 'vitest';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { shell, cleanup, owner, details, pkg } from './fixtures.js';
import { hasKey } from '../../../src/lib/i18n/translate.js';

beforeAll(() => {
  globalThis.ResizeObserver ??= class {
    observe() {}
    unobserve() {}
    disconnect() {}
  };
});
afterEach(cleanup);

const counts = (i, u, l) => ({ installs: i, updates: u, launches: l });
const stats = (n, over = {}) => ({
  from: '2026-01-01',
  to: '2026-01-0' + n,
  period: counts(3, 2, 1),
  allTime: counts(30, 20, 10),
  days: Array.from({ length: n }, (_, i) => ({ day: '2026-01-0' + (i + 1), ...counts(i, 0, 1) })),
  packages: [{ packageId: '500', title: 'Клиент', period: counts(3, 2, 1), allTime: counts(30, 20, 10), days: [] }],
  ...over,
});

async function statsTab(answer, project = { status: 'published' }) {
  const d = details(project, { packages: [pkg()] });
  const f = await shell({ Account: owner(), ManagedProjects: { projects: [d.project], telegramLinked: true }, ManagedProject: d, ProjectStats: answer }, 'projects');
  await f.click('[data-testid=project-card]');
  await f.click(f.q('[data-tab=stats]'));
  return f;
}

describe('statistics tab', () => {
  test('key figures, range, day table newest first, no build table for one build', async () => {
    const f = await statsTab(stats(3));
    expect(f.script.callsOf('ProjectStats')[0].args).toEqual(['101', 30]);
    expect(f.text('[data-testid=stats-range]')).toBe('с 01.01 по 03.01');
    expect(f.qa('[data-measure] .cs-big').map((e) => e.textContent)).toEqual(['3', '2', '1']);
    expect(f.text('[data-measure=installs]')).toContain('За всё время: 30');
    expect(f.q('[data-testid=stats-hidden]')).toBe(null);
    expect(f.q('[data-testid=stats-packages]')).toBe(null);
    const rows = f.qa('[data-testid=stats-days] tbody tr').map((r) => r.firstElementChild.textContent);
    expect(rows).toEqual(['сб, 3 января', 'пт, 2 января', 'чт, 1 января']);
  });

  test('a slower answer of an earlier period never replaces a later one; a failed reload keeps the answer', async () => {
    const f = await statsTab(stats(3));
    f.script.answer('ProjectStats', stats(7, { to: '2026-01-07' }), { once: true, delay: 500 });
    f.script.answer('ProjectStats', stats(9, { to: '2026-01-09' }), { once: true, delay: 100 });
    await f.click('[data-days="7"]');
    await f.click('[data-days="90"]');
    expect(f.q('[data-testid=stats-body]').className).toContain('cs-stale');
    await f.step(600);
    expect(f.text('[data-testid=stats-range]')).toBe('с 01.01 по 09.01');
    expect(f.q('[data-days="90"]').getAttribute('aria-pressed')).toBe('true');
    f.script.fail('ProjectStats', 'network', { once: true });
    await f.click('[data-days="30"]');
    expect(f.q('[data-testid=stats-failed]')).not.toBe(null);
    expect(f.text('[data-testid=stats-range]')).toBe('с 01.01 по 09.01');
    await f.click(f.button('Повторить'));
    expect(f.q('[data-testid=stats-failed]')).toBe(null);
  });

  test.each([
    ['no builds', { packages: [] }, 'stats-nopackages'],
    ['all counts 0', { period: counts(0, 0, 0) }, 'stats-none'],
  ])('%s', async (_n, over, id) => {
    const f = await statsTab(stats(3, over));
    expect(f.q('[data-testid=' + id + ']')).not.toBe(null);
    expect(f.q('[data-testid=stats-chart]')).toBe(null);
  });

  test('a draft project reads the hidden note; several builds give the build table', async () => {
    const two = stats(3);
    two.packages.push({ ...two.packages[0], packageId: '501', title: 'Патч' });
    const f = await statsTab(two, { status: 'draft' });
    expect(f.q('[data-testid=stats-hidden]')).not.toBe(null);
    expect(f.qa('[data-testid=stats-packages] tbody tr')).toHaveLength(2);
  });

  test('nothing loaded and a failure: only the failure and a retry', async () => {
    const d = details({ status: 'published' });
    const f = await shell({ Account: owner(), ManagedProjects: { projects: [d.project], telegramLinked: true }, ManagedProject: d }, 'projects');
    f.script.fail('ProjectStats', 'network');
    await f.click('[data-testid=project-card]');
    await f.click(f.q('[data-tab=stats]'));
    expect(f.q('[data-testid=stats-failed]')).not.toBe(null);
    expect(f.q('[data-testid=stats-body]')).toBe(null);
  });
});

// Every literal text key the console screens use exists.
test('the console screens use only existing text keys', () => {
  const root = join(import.meta.dirname, '../../../src/components/screens');
  const missing = [];
  for (const dir of ['owner', 'admin', 'nodes']) {
    for (const file of readdirSync(join(root, dir))) {
      const src = readFileSync(join(root, dir, file), 'utf8');
      for (const m of src.matchAll(/\bt\(\s*'([a-zA-Z0-9_.]+[a-zA-Z0-9_])'/g)) if (!hasKey(m[1])) missing.push(file + ': ' + m[1]);
      for (const m of src.matchAll(/\{@html|innerHTML/g)) missing.push(file + ': markup ' + m[0]);
    }
  }
  const dynamic = [
    ...['packages', 'page', 'streamers', 'stats', 'members'].map((k) => 'project.tab.' + k),
    ...['review', 'requests', 'all', 'feed', 'channels'].map((k) => 'mod.tab.' + k),
    ...['review', 'requests', 'all', 'feed'].map((k) => 'mod.empty.' + k),
    ...['all', 'auth', 'projects', 'nodes', 'channels', 'releases'].map((k) => 'audit.group.' + k),
    ...['installs', 'updates', 'launches'].map((k) => 'stats.' + k),
    ...['ignored', 'bad_name', 'link', 'case'].map((k) => 'publish.skipped.' + k),
    ...['publish', 'withdraw', 'delete'].map((k) => 'releases.confirm.' + k),
    ...['draft', 'public', 'withdrawn'].map((k) => 'releases.state.' + k),
    ...['turn', 'soak', 'peer', 'self', 'last'].map((k) => 'agents.hold.' + k),
    ...['site', 'telegram', 'discord', 'vk', 'youtube', 'other'].map((k) => 'page.link.' + k),
    ...['logo', 'banner'].map((k) => 'page.' + k),
  ];
  for (const k of dynamic) if (!hasKey(k)) missing.push('dynamic: ' + k);
  expect(missing).toEqual([]);
});
