// @vitest-environment jsdom
import { afterEach, describe, expect, test } from 'vitest';
import { shell, cleanup, admin, managed, details, version, GiB } from './fixtures.js';

afterEach(cleanup);

const adminProjects = (projects, total = projects.length, review = 0, requests = 0) => ({ projects, total, review, requests });

describe('moderation page', () => {
  test('no reviews but some requests: opens on the requests tab with badges', async () => {
    const req = managed({ id: '105', uploadEnabled: false, accessRequestedAt: '2026-01-14T10:00:00Z' });
    const f = await shell({ Account: admin(), AdminSummary: { review: 0, requests: 2 }, AdminProjects: adminProjects([req], 1, 0, 2) }, 'moderation');
    expect(f.q('[data-testid=moderation]').dataset.tab).toBe('requests');
    expect(f.script.callsOf('AdminProjects')[0].args).toEqual(['requests', '', 0]);
    expect(f.qa('[data-testid=tab-badge]').map((b) => b.textContent)).toEqual(['2']);
    expect(f.text('[data-testid=mod-project]')).toContain('Запрос');
    await f.click('[data-testid=mod-enable]');
    expect(f.script.callsOf('AdminSetAccess')[0].args).toEqual(['105', { uploadEnabled: true }]);
    expect(f.script.callsOf('AdminProjects')).toHaveLength(2);
  });

  test('switching from "all" with a search to "review" drops the search; the search waits 300 ms; more appends', async () => {
    const page50 = (_f, _q, offset) => adminProjects(Array.from({ length: 50 }, (_, i) => managed({ id: String(200 + offset + i), name: 'P' + i })), 120);
    const f = await shell({ Account: admin(), AdminProjects: page50 }, 'moderation');
    await f.click('[data-tab=all]');
    expect(f.script.callsOf('AdminProjects').at(-1).args).toEqual(['all', '', 0]);
    await f.type('[data-testid=mod-search]', 'aur');
    const before = f.script.callsOf('AdminProjects').length;
    await f.step(299);
    expect(f.script.callsOf('AdminProjects')).toHaveLength(before);
    await f.step(1);
    expect(f.script.callsOf('AdminProjects').at(-1).args).toEqual(['all', 'aur', 0]);
    expect(f.text('[data-testid=mod-more]')).toBe('Показать ещё');
    await f.click('[data-testid=mod-more]');
    expect(f.script.callsOf('AdminProjects').at(-1).args).toEqual(['all', 'aur', 50]);
    expect(f.qa('[data-testid=mod-project]')).toHaveLength(100);
    await f.click('[data-tab=review]');
    expect(f.script.callsOf('AdminProjects').at(-1).args).toEqual(['review', '', 0]);
  });

  test('publications: details only with executable changes; noExec otherwise', async () => {
    const items = [
      { projectId: '101', projectName: 'Aurora', packageTitle: 'Клиент', by: 'Ann', version: version({ id: '1', execAdded: 1, execChanged: 0 }) },
      { projectId: '102', projectName: '', packageTitle: 'Патч', by: '', version: version({ id: '2' }) },
    ];
    const f = await shell({ Account: admin(), AdminPublications: { items }, VersionExecChanges: { addedCount: 1, changedCount: 0, added: ['system/new.exe'], changed: [] } }, 'moderation');
    await f.click('[data-tab=feed]');
    const rows = f.qa('[data-testid=publication]');
    expect(rows[0].querySelector('[data-testid=publication-details]')).not.toBe(null);
    expect(rows[1].querySelector('[data-testid=publication-details]')).toBe(null);
    expect(rows[1].textContent).toContain('исполняемые файлы не менялись');
    expect(rows[1].textContent).toMatch(/^—/);
    await f.click(rows[0].querySelector('[data-testid=publication-details]'));
    expect(f.text('[data-testid=publication-changes]')).toBe('Добавлено: 1 system/new.exe');
  });

  test('a project opened from the queue shows the editor; back reloads the tab', async () => {
    const d = details({ status: 'review' });
    const f = await shell({ Account: admin(), AdminSummary: { review: 1, requests: 0 }, AdminProjects: adminProjects([d.project], 1, 1, 0), ManagedProject: d, AdminReview: { ...d, project: { ...d.project, status: 'published' } } }, 'moderation');
    await f.click('[data-testid=mod-open]');
    expect(f.q('[data-testid=admin-panel]')).not.toBe(null);
    await f.click('[data-decision=approve]');
    expect(f.text('[data-testid=project-status]')).toBe('Опубликован');
    const loads = f.script.callsOf('AdminProjects').length;
    await f.click('[data-testid=project-back]');
    expect(f.q('[data-testid=moderation]')).not.toBe(null);
    expect(f.script.callsOf('AdminProjects')).toHaveLength(loads + 1);
  });

  test('channels: hide form per channel, confirm waits for a note', async () => {
    const ch = { id: '8', platform: 'kick', name: 'k', avatar: '', url: 'u', project: { id: '1', name: 'Aurora' }, projectHidden: false, hidden: false, live: false, viewers: 0 };
    const f = await shell({
      Account: admin(),
      AdminChannels: { channels: [ch], platforms: [{ platform: 'twitch', enabled: true, failedAt: '2026-01-15T08:00:00Z', failure: 'timeout' }, { platform: 'youtube', enabled: false }] },
      AdminHideChannel: { ...ch, hidden: true, hiddenNote: 'spam' },
    }, 'moderation');
    await f.click('[data-tab=channels]');
    expect(f.qa('[data-testid=channel-platforms] [data-state]').map((e) => e.dataset.state)).toEqual(['bad', 'off']);
    // The hub's own word follows the page's sentence in an element of its own.
    expect(f.text('[data-testid=channel-platforms] [data-state=bad] .cs-bad')).toMatch(/^Опрос не удался 15 янв/);
    expect(f.text('[data-testid=channel-platforms] [data-hub-detail]')).toBe('timeout');
    expect(f.text('[data-testid=channel-row]')).toContain('Aurora');
    await f.click('[data-testid=channel-hide]');
    const confirm = f.button('Скрыть канал');
    expect(confirm.disabled).toBe(true);
    await f.type(f.q('[data-testid=channel-hide-form] input'), ' spam ');
    await f.click(confirm);
    expect(f.script.callsOf('AdminHideChannel')[0].args).toEqual(['8', true, ' spam ']);
    expect(f.q('[data-testid=channel-hide-form]')).toBe(null);
    expect(f.text('[data-testid=channel-row]')).toContain('Причина: spam');
  });
});

describe('audit page', () => {
  const entry = (id, action, over = {}) => ({ id: String(id), at: '2026-01-15T08:00:00Z', actorId: '0', actor: '', action, target: 'node:5', meta: {}, ...over });
  test('tones, actors, more while the cursor is above 0', async () => {
    const f = await shell({
      Account: admin(),
      AuditLog: (group, q, before) =>
        before > 0
          ? { entries: [entry(3, 'login', { actor: 'Ann', ip: '10.0.0.1' })], next: 0 }
          : { entries: [entry(1, 'node_delete', { actorId: '77' }), entry(2, 'release_publish', { meta: { title: '<img src=x>' } })], next: 2 },
    }, 'audit');
    expect(f.qa('[data-testid=audit-entry]').map((e) => e.dataset.tone)).toEqual(['bad', 'ok']);
    expect(f.qa('[data-testid=audit-entry]')[1].textContent).toContain('<img src=x>');
    expect(f.q('[data-testid=audit] img')).toBe(null);
    expect(f.qa('[data-testid=audit-entry]')[0].textContent).toContain('77');
    await f.click('[data-testid=audit-more]');
    expect(f.script.callsOf('AuditLog').at(-1).args).toEqual(['', '', 2]);
    expect(f.qa('[data-testid=audit-entry]')).toHaveLength(3);
    expect(f.q('[data-testid=audit-more]')).toBe(null);
  });
  test('empty journal, empty search, a failure with a retry', async () => {
    const f = await shell({ Account: admin(), AuditLog: { entries: [], next: 0 } }, 'audit');
    expect(f.text('[data-testid=audit-empty]')).toBe(f.page.t('audit.empty'));
    await f.click('[data-group=nodes]');
    expect(f.script.callsOf('AuditLog').at(-1).args).toEqual(['nodes', '', 0]);
    expect(f.text('[data-testid=audit-empty]')).toBe(f.page.t('audit.empty.found'));
    f.script.fail('AuditLog', 'network', { once: true });
    await f.click('[data-testid=audit-refresh]');
    expect(f.q('[data-testid=audit-failed]')).not.toBe(null);
    await f.click(f.button('Повторить'));
    expect(f.q('[data-testid=audit-failed]')).toBe(null);
  });
});

const node = (over = {}) => ({
  id: '601', name: 's1', url: 'https://s1.nodes.example', location: 'Рига', state: 'active', enabled: true, agentVersion: '2.3.1', joinedAt: '2025-01-01T00:00:00Z', lastSeenAt: '2026-01-15T08:59:00Z',
  diskTotalBytes: 1000 * GiB, diskFreeBytes: 400 * GiB, blobs: 10, blobBytes: 100, missingBlobs: 0, transfers: 1, tasks: 0,
  traffic: { usedBytes: 10 * GiB, periodEnd: '2026-02-01T00:00:00Z' },
  limits: { trafficLimitBytes: 100 * GiB, trafficResetDay: 1, trafficMode: 'sum', maxConnections: 0, speedLimitBps: 0, diskReserveBytes: 5 * GiB },
  ...over,
});

describe('storage nodes page', () => {
  test('add suggests the first free name; the command panel follows', async () => {
    const f = await shell({
      Account: admin(),
      Nodes: { nodes: [node(), node({ id: '603', name: 's3', state: 'pending', joinedAt: undefined, limits: { ...node().limits, trafficLimitBytes: 0 } })], libraryBlobs: 12000, libraryBytes: GiB },
      AddNode: { node: node({ id: '604', name: 's2' }), command: 'curl x | sh', expiresAt: '2026-01-15T10:05:00Z' },
    }, 'nodes');
    expect(f.text('[data-testid=nodes-library]')).toContain('12');
    const cards = f.qa('[data-testid=node]');
    expect(cards[0].querySelector('[data-testid=node-meters]')).not.toBe(null);
    expect(cards[1].querySelector('[data-testid=node-meters]')).toBe(null);
    expect(cards[1].querySelector('[data-testid=node-hint]').textContent).toBe(f.page.t('nodes.hint.pending'));
    await f.click('[data-testid=nodes-add]');
    expect(f.q('[data-testid=node-name]').value).toBe('s2');
    expect(f.q('[data-testid=node-domain]').value).toBe('s2.nodes.tavrin.example');
    expect(f.q('[data-testid=nodes-add]').disabled).toBe(true);
    await f.type('[data-testid=node-location]', ' Рига ');
    await f.click('[data-testid=node-create]');
    expect(f.script.callsOf('AddNode')[0].args).toEqual([{ name: 's2', domain: 's2.nodes.tavrin.example', location: 'Рига' }]);
    expect(f.text('[data-testid=node-command-text]')).toBe('curl x | sh');
    expect(f.q('[data-testid=node-reinstall]')).toBe(null);
    expect(f.text('[data-testid=node-command] .lead')).toContain(new Intl.DateTimeFormat('ru', { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' }).format(new Date('2026-01-15T10:05:00Z')));
    await f.click('[data-testid=node-copy]');
    expect(f.script.clipboard.text).toBe('curl x | sh');
  });

  test('settings: "1,5" GiB of traffic, an empty speed, day 31', async () => {
    const f = await shell({ Account: admin(), Nodes: { nodes: [node()], libraryBlobs: 0, libraryBytes: 0 }, UpdateNode: node() }, 'nodes');
    await f.click('[data-testid=node-settings]');
    expect(f.q('[data-testid=limit-traffic]').value).toBe('100');
    await f.type('[data-testid=limit-traffic]', '1,5');
    await f.type('[data-testid=limit-speed]', '');
    await f.type('[data-testid=limit-day]', '31');
    await f.click('[data-testid=limits-save]');
    expect(f.script.callsOf('UpdateNode')[0].args).toEqual(['601', { location: 'Рига', trafficLimitBytes: 1610612736, trafficResetDay: 31, trafficMode: 'sum', speedLimitBps: 0, maxConnections: 0, diskReserveBytes: 5 * GiB }]);
    expect(f.q('[data-testid=node-settings-panel]')).toBe(null);
  });

  test('a delete refused for sole copies turns into a forced delete', async () => {
    const f = await shell({ Account: admin(), Nodes: { nodes: [node()], libraryBlobs: 0, libraryBytes: 0 } }, 'nodes');
    f.script.fail('DeleteNode', 'sole_copies: only copies of files: 37', { once: true });
    await f.click('[data-testid=node-delete]');
    expect(f.text('[data-testid=node-delete-yes]')).toBe(f.page.t('nodes.delete.yes'));
    await f.click('[data-testid=node-delete-yes]');
    expect(f.text('[data-testid=node-sole]')).toBe(f.page.t('nodes.delete.sole', { n: '37' }));
    expect(f.text('[data-testid=node-delete-yes]')).toBe(f.page.t('nodes.delete.force'));
    await f.click('[data-testid=node-delete-yes]');
    expect(f.script.callsOf('DeleteNode').map((c) => c.args)).toEqual([['601', false], ['601', true]]);
    expect(f.q('[data-testid=node-delete-panel]')).toBe(null);
  });

  test('the agent roll-out: an updated node reads its time without a leading comma', async () => {
    const agentUpdate = { version: '2.4.0', state: 'done', nodes: [{ id: '601', name: 's1', version: '2.4.0', state: 'updated', updatedAt: '2026-01-15T08:59:00Z', checkedAt: '2026-01-15T09:00:00Z', hold: '' }] };
    const f = await shell({ Account: admin(), Nodes: { nodes: [node()], libraryBlobs: 0, libraryBytes: 0, agentUpdate } }, 'nodes');
    const parts = [...f.q('[data-testid=agents-node]').children].map((e) => e.textContent.trim());
    expect(parts).toEqual(['s1', '2.4.0', f.page.t('agents.node.updated'), f.page.t('agents.node.since', { date: f.page.formatDate('2026-01-15T08:59:00Z') })]);
    expect(f.text('[data-testid=agents-node]')).not.toMatch(/\s,|^,/);
  });

  test('a traffic limit of 0 reads unlimited; the list polls every 10 s', async () => {
    const f = await shell({ Account: admin(), Nodes: { nodes: [node({ limits: { ...node().limits, trafficLimitBytes: 0 } })], libraryBlobs: 0, libraryBytes: 0 } }, 'nodes');
    expect(f.q('[data-testid=node-traffic] .bar')).toBe(null);
    expect(f.text('[data-testid=node-traffic]')).toContain(f.page.t('nodes.trafficUnlimited', { used: f.page.formatBytes(10 * GiB) }));
    const n = f.script.callsOf('Nodes').length;
    await f.step(10000);
    expect(f.script.callsOf('Nodes')).toHaveLength(n + 1);
    f.page.openPage('home');
    await f.step(20000);
    expect(f.script.callsOf('Nodes')).toHaveLength(n + 1);
  });

  test('releases: buttons by state, questions, notes in another language', async () => {
    const rel = (id, state, over = {}) => ({ id, version: '1.' + id + '.0', size: 1000, notes: { en: 'English only' }, mandatory: false, state, by: '', createdAt: '2026-01-10T00:00:00Z', nodes: 0, ...over });
    const f = await shell({ Account: admin(), Nodes: { nodes: [], libraryBlobs: 0, libraryBytes: 0 }, Releases: { releases: [rel('1', 'draft'), rel('2', 'public', { mandatory: true }), rel('3', 'withdrawn')], signing: false }, Backup: { known: false } }, 'nodes');
    const actions = f.qa('[data-testid=release]').map((r) => [...r.querySelectorAll('[data-action]')].map((b) => b.dataset.action));
    expect(actions).toEqual([['publish', 'mandatory', 'withdraw', 'delete'], ['mandatory', 'withdraw'], ['publish', 'delete']]);
    expect(f.q('[data-testid=release][data-id="2"] [data-action=mandatory]').textContent.trim()).toBe(f.page.t('releases.makeOptional'));
    expect(f.text('[data-testid=release-notes]')).toBe('English only');
    expect(f.q('[data-testid=releases-nosigning]')).not.toBe(null);
    expect(f.q('[data-testid=backup-none]')).not.toBe(null);
    f.script.fail('PublishRelease', 'forbidden', { once: true });
    await f.click('[data-testid=release][data-id="1"] [data-action=publish]');
    expect(f.text('[data-testid=release-question]')).toContain(f.page.t('releases.confirm.publish', { v: '1.1.0' }));
    await f.click('[data-testid=release-yes]');
    expect(f.script.callsOf('PublishRelease')[0].args).toEqual(['1']);
    expect(f.q('[data-testid=release-question]')).toBe(null);
    expect(f.q('[data-testid=release-error]')).not.toBe(null);
  });

  test('backups: state chip, stores', async () => {
    const f = await shell({ Account: admin(), Nodes: { nodes: [], libraryBlobs: 0, libraryBytes: 0 }, Backup: { known: true, time: '2026-01-15T03:00:00Z', ok: true, stale: true, files: 3, bytes: 10, new: 1, newBytes: 2, local: { ok: true, snapshots: 4, bytes: 40 } } }, 'nodes');
    expect(f.text('[data-testid=backup-state]')).toBe(f.page.t('backup.state.stale'));
    expect(f.qa('[data-testid=backup-store]').map((e) => e.dataset.ok)).toEqual(['true', '']);
    expect(f.qa('[data-testid=backup-store]')[1].textContent).toContain(f.page.t('backup.box.none'));
  });
});

// The hub's own words (sent as they are, often in English) stand in an
// element of their own right after the page's sentence, on every place that
// shows them: never glued into the sentence, never alone without one.
describe("the hub's own words on the Russian page", () => {
  const failedBackup = { known: true, time: '2026-01-15T03:00:00Z', ok: false, stale: false, files: 3, bytes: 10, new: 0, newBytes: 0, error: 'upload timed out', local: { ok: false, snapshots: 4, bytes: 40, error: 'disk quota hit' }, box: { ok: false, snapshots: 2, bytes: 20, error: 'auth rejected' } };
  const rollout = { version: '2.4.0', state: 'failed', failedNode: 's1', failedAt: '2026-01-15T08:00:00Z', failedError: 'agent exited 3', nodes: [] };
  const nodes = { nodes: [node({ state: 'unreachable', problem: 'connection refused' }), node({ id: '602', name: 's2', lastTaskError: 'checksum mismatch' })], libraryBlobs: 0, libraryBytes: 0, agentUpdate: rollout };
  const channels = { channels: [], platforms: [{ platform: 'youtube', enabled: true, failedAt: '2026-01-15T08:00:00Z', failure: 'quota exceeded' }] };
  test.each([
    ['nodes', { Nodes: nodes, Backup: failedBackup }, null, ['connection refused', 'checksum mismatch', 'agent exited 3', 'upload timed out', 'disk quota hit', 'auth rejected']],
    ['moderation', { AdminChannels: channels }, '[data-tab=channels]', ['quota exceeded']],
  ])('on the %s screen', async (at, defaults, tab, words) => {
    const f = await shell({ Account: admin(), ...defaults }, at);
    if (tab) await f.click(tab);
    const faults = [];
    for (const w of words) {
      const walker = document.createTreeWalker(f.target, NodeFilter.SHOW_TEXT);
      const holders = [];
      while (walker.nextNode()) if (walker.currentNode.textContent.includes(w)) holders.push(walker.currentNode.parentElement);
      if (holders.length === 0) faults.push(w + ': not shown');
      for (const el of holders) {
        const sentence = el.previousElementSibling?.textContent ?? '';
        if (el.textContent.trim() !== w) faults.push(w + ': inside "' + el.textContent.trim() + '"');
        else if (!el.hasAttribute('data-hub-detail') || !/[а-яё]/i.test(sentence) || sentence.includes(w)) faults.push(w + ': not set apart after a sentence of the page');
      }
    }
    expect(faults).toEqual([]);
  });
});
