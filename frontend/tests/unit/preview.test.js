import { afterEach, describe, expect, test } from 'vitest';
import { createPreview, readPreviewSettings, PREVIEW_SETTINGS_KEY } from '../../src/lib/preview/backend.js';
import { createClock } from '../../src/lib/bench/index.js';
import { toPageError } from '../../src/lib/errors.js';

let preview = null;
afterEach(() => preview?.stop());

function make(query = '') {
  const clock = createClock();
  const store = new Map();
  const win = {
    location: { href: 'http://page.test/index.html' + query },
    localStorage: { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => store.set(k, String(v)) },
  };
  preview = createPreview({ win, timers: clock });
  // Runs a member to its answer, moving the clock over the preview's waits.
  const run = async (member, ...args) => {
    const p = preview[member](...args);
    let out;
    p.then((v) => (out = { v }), (e) => (out = { e }));
    for (let i = 0; i < 40 && !out; i++) await clock.advance(100);
    if (out.e) throw out.e;
    return out.v;
  };
  const code = async (member, ...args) => {
    try {
      await run(member, ...args);
      return null;
    } catch (e) {
      return toPageError(e);
    }
  };
  return { preview, clock, store, win, run, code };
}

describe('preview back end', () => {
  test('settings survive in local storage; broken text gives the defaults', async () => {
    const p = make();
    expect((await p.run('settings')).parallel).toBe(6);
    const saved = await p.run('saveSettings', { ...(await p.run('settings')), theme: 'light', parallel: 3 });
    expect(saved.parallel).toBe(3);
    expect(JSON.parse(p.store.get(PREVIEW_SETTINGS_KEY)).theme).toBe('light');
    expect((await p.run('settings')).theme).toBe('light');
    const broken = { getItem: () => '{not json' };
    expect(readPreviewSettings(broken)).toMatchObject({ theme: 'dark', language: '', cacheDays: 90, revision: 0 });
    expect(readPreviewSettings({ getItem: () => '{"theme":"blue","language":7}' })).toMatchObject({ theme: 'dark', language: '' });
  });

  test('info and hub status mark the preview', async () => {
    const p = make();
    expect(p.preview.preview).toBe(true);
    expect(await p.run('info')).toMatchObject({ version: 'preview', os: 'browser', debug: true });
    expect(await p.run('hubStatus')).toMatchObject({ state: 'online', latencyMs: 42, hubVersion: 'preview' });
  });

  test('update switches', async () => {
    expect((await make('?update=mandatory').run('updateState')).mandatory).toBe(true);
    const failed = make('?update=failed');
    const st = await failed.run('updateState');
    expect(st.failedVersion).toBe(st.version);
    const events = [];
    failed.preview.onUpdate((u) => events.push(u.phase));
    await failed.run('installUpdate');
    await failed.clock.advance(24 * 140 + 50);
    expect(events.at(-1)).toBe('failed');
    expect((await failed.run('updateState')).error).toBe('unavailable');
    expect((await make('?update=off').run('updateState')).phase).toBe('off');
    expect((await make('?update=updated').run('updateState')).updatedFrom).not.toBe('');
    expect((await make().run('updateState')).phase).toBe('idle');
  });

  test('a lost library: the first retry fails, the second brings it back', async () => {
    const p = make('?library=lost');
    expect((await p.run('library')).problem).toBe('library_unavailable');
    expect(await p.code('retryLibrary')).toEqual({ code: 'library_unavailable', detail: '' });
    expect((await p.run('retryLibrary')).ready).toBe(true);
    expect(await make().code('retryLibrary')).toEqual({ code: 'library_not_set', detail: '' });
  });

  test('nodes: sole copies without force, then deleted with force; name rules', async () => {
    const p = make();
    const { nodes } = await p.run('nodes');
    expect(nodes.map((n) => n.state)).toEqual(['active', 'syncing', 'exhausted', 'unreachable', 'offline', 'pending']);
    const err = await p.code('deleteNode', nodes[0].id, false);
    expect(err.code).toBe('sole_copies');
    expect(err.detail).toMatch(/37$/);
    expect(await p.code('deleteNode', nodes[0].id, true)).toBe(null);
    expect((await p.run('nodes')).nodes).toHaveLength(5);
    expect((await p.code('addNode', 'Bad Name', 'x', '')).code).toBe('invalid');
    expect((await p.code('addNode', 'ams-2', 'x', '')).code).toBe('node_exists');
    expect((await p.run('addNode', 'new-1', 'new-1.example', '')).node.state).toBe('pending');
  });

  test('invite codes of 19 or 21 characters are refused', async () => {
    const p = make();
    expect((await p.code('acceptInvite', ' ' + 'A'.repeat(19) + ' ')).code).toBe('invite_invalid');
    expect((await p.code('acceptInvite', 'A'.repeat(21))).code).toBe('invite_invalid');
    expect(await p.code('acceptInvite', '  ' + 'A'.repeat(20))).toBe(null);
    expect((await p.run('inviteMember', '101')).code).toHaveLength(20);
  });

  test('sign-in by e-mail and by a provider reach the account listeners', async () => {
    const p = make();
    const seen = [];
    p.preview.onAccount((a) => seen.push(a.status + ':' + a.login.phase));
    expect((await p.run('signInEmail', 'not-an-address')).error).toBe('invalid_email');
    expect((await p.run('submitEmailCode', '123456')).error).toBe('login_not_found');
    expect((await p.run('signInEmail', ' Player@Example.COM ')).error).toBe('');
    expect((await p.run('account')).login.email).toBe('player@example.com');
    expect((await p.run('submitEmailCode', '000000')).error).toBe('wrong_code');
    expect((await p.run('submitEmailCode', '424242')).error).toBe('');
    expect((await p.run('account')).status).toBe('signedIn');
    await p.run('signOut');
    await p.run('signIn', 'telegram');
    await p.clock.advance(5000);
    const acc = await p.run('account');
    expect(acc.status).toBe('signedIn');
    expect(acc.me.roles.admin).toBe(true);
    expect(seen).toContain('signedIn:');
  });

  test('every answer is a copy: the page cannot change the samples', async () => {
    const p = make();
    const games = await p.run('games');
    games[0].title = 'changed';
    expect((await p.run('games'))[0].title).not.toBe('changed');
  });

  test('owner console refusals and changes', async () => {
    const p = make();
    const managed = await p.run('managedProjects');
    expect(managed.projects.every((x) => x.role !== 'admin')).toBe(true);
    const [first, , , , fresh] = managed.projects;
    const d = await p.run('managedProject', first.id);
    expect(d.packages).toHaveLength(2);
    const uploading = d.packages[0].versions.find((v) => v.state === 'uploading');
    expect((await p.code('publishVersion', uploading.id, '')).code).toBe('version_not_ready');
    const ready = d.packages[1].versions[0];
    expect((await p.run('publishVersion', ready.id, '  patch  ')).changelog).toBe('patch');
    expect((await p.code('submitProject', fresh.id)).code).toBe('nothing_to_publish');
    expect((await p.code('managedProject', '999')).code).toBe('not_found');
    expect((await p.code('saveProjectPage', first.id, { about: '', aboutEn: '', links: [{ kind: 'site', url: 'http://x' }] })).code).toBe('invalid');
    for (let i = 0; i < 5; i++) await p.run('pickProjectImage', first.id, 'shot');
    const ninth = await p.code('pickProjectImage', first.id, 'shot');
    expect(ninth.code).toBe('limit_reached');
    expect(ninth.detail).not.toBe('');
    expect((await p.code('createPackage', first.id, { kind: 'client', title: '  ' })).code).toBe('invalid');
  });

  test('the samples agree with themselves: logos, build titles, streams only on switched-on platforms', async () => {
    const p = make();
    // A managed project shows in the lists with the logo its page has, and follows its changes.
    const logoOf = (d) => d.media.find((m) => m.kind === 'logo')?.path ?? '';
    const listed = (await p.run('managedProjects')).projects;
    for (const m of listed) expect(m.logo, m.name).toBe(logoOf(await p.run('managedProject', m.id)));
    expect(listed.find((m) => m.id === '101').logo).not.toBe('');
    const picked = await p.run('pickProjectImage', '102', 'logo');
    expect((await p.run('managedProjects')).projects.find((m) => m.id === '102').logo).toBe(picked.media.path);
    await p.run('deleteProjectMedia', picked.media.id);
    expect((await p.run('managedProjects')).projects.find((m) => m.id === '102').logo).toBe('');
    // Build titles read as names, never as chronicle codes.
    const codes = /INTERLUDE|HIGH_FIVE|ESSENCE|CUSTOM|OTHER/;
    const titles = (await p.run('catalog', false)).projects.flatMap((c) => c.packages.map((k) => k.title));
    expect(titles.filter((t) => codes.test(t))).toEqual([]);
    expect(titles).toContain('Клиент Interlude+');
    // Live streams come only from the platforms the feed has switched on.
    const feed = await p.run('streams', false);
    expect(feed.streams.length).toBeGreaterThan(0);
    expect(feed.streams.filter((x) => !feed.platforms.includes(x.platform)).map((x) => x.platform)).toEqual([]);
    for (const x of feed.streams) expect(x.embed.startsWith('/embed/' + x.platform + '/'), x.embed).toBe(true);
  });

  test('version files: 107 files, filtered and sliced', async () => {
    const p = make();
    const d = await p.run('managedProject', '101');
    const v = d.packages[0].versions[1].id;
    const all = await p.run('versionFiles', v, '', false, 0, 10);
    expect([all.allFiles, all.execs, all.total, all.files.length]).toEqual([107, 4, 107, 10]);
    const ex = await p.run('versionFiles', v, 'SYSTEM', true, 0, 100);
    expect(ex.total).toBe(4);
  });

  test('administrator and channels rules', async () => {
    const p = make();
    expect((await p.code('adminUnpublish', '102')).code).toBe('wrong_state');
    expect((await p.code('adminReview', '103', false, ' ')).code).toBe('invalid');
    expect((await p.run('adminReview', '103', true, '')).project.status).toBe('published');
    expect((await p.code('adminBlock', '101', true, '')).code).toBe('invalid');
    expect((await p.code('addChannel', 'https://example.com/x', '0')).code).toBe('invalid');
    expect((await p.code('addChannel', 'twitch.tv/nobody_here', '0')).code).toBe('channel_not_found');
    expect((await p.code('addChannel', 'https://kick.com/someone', '0')).code).toBe('platform_off');
    expect((await p.code('addChannel', 'https://www.twitch.tv/Aurora_Live', '0')).code).toBe('channel_exists');
    const added = await p.run('addChannel', 'https://youtube.com/@fresh_one', '101');
    expect(added.project).toEqual({ id: '101', name: 'Aurora', domain: 'aurora.example' });
    expect('owner' in added).toBe(false);
    await p.run('adminHideChannel', added.id, true, 'spam');
    const admin = await p.run('adminChannels', 'fresh');
    expect(admin.channels.map((c) => [c.name, c.hidden, c.hiddenNote, c.owner])).toEqual([['fresh_one', true, 'spam', 'Алексей Воронов']]);
    expect(admin.platforms.map((x) => x.platform)).toEqual(['twitch', 'youtube', 'kick']);
  });

  test('audit log: group, search and the cursor of the next page', async () => {
    const p = make();
    const first = await p.run('auditLog', '', '', 0);
    expect(first.entries).toHaveLength(15);
    const second = await p.run('auditLog', '', '', first.next);
    expect(Number(second.entries[0].id)).toBeLessThan(first.next);
    expect(second.entries.some((e) => first.entries.some((f) => f.id === e.id))).toBe(false);
    const nodes = await p.run('auditLog', 'nodes', '', 0);
    expect(new Set(nodes.entries.map((e) => e.action))).toEqual(new Set(['node_update', 'node_create']));
    expect(nodes.next).toBe(0);
    const found = await p.run('auditLog', '', 'channel:8803', 0);
    expect(found.entries.length).toBe(5);
    expect(found.entries.every((e) => e.target === 'channel:8803')).toBe(true);
    expect((await p.run('auditLog', 'releases', 'nothing such', 0)).entries).toEqual([]);
  });

  test('vote: the servers of the same name, a missing server, the next Moscow midnight', async () => {
    const p = make();
    expect((await p.code('voteOptions', '10004')).code).toBe('telegram_required');
    await p.run('signIn', 'telegram');
    await p.clock.advance(6000);
    const two = await p.run('voteOptions', '10004');
    expect(two.servers.map((x) => x.id)).toEqual([10004, 10005]);
    expect((await p.run('voteOptions', '10002')).servers.map((x) => x.id)).toEqual([10002]);
    expect((await p.code('voteOptions', '999')).code).toBe('not_found');
    expect((await p.code('vote', '10004', 'bad/nick', 5)).code).toBe('bad_nick');
    expect((await p.code('vote', '10004', 'Hero', 0)).code).toBe('stars_required');
    expect((await p.code('vote', '10004', 'busy', 5)).code).toBe('vote_unavailable');
    // The clock starts at 2026-01-15 12:00 in Moscow (09:00 UTC).
    const r = await p.run('vote', '10004', 'Hero', 5);
    expect(r.nextVoteAt).toBe('2026-01-15T21:00:00.000Z');
    expect(r.votes).toBeGreaterThan(1);
    expect(r.character).toBe('Hero');
    expect((await p.run('voteState')).canVote).toBe(false);
    expect((await p.code('vote', '10004', 'Hero', 5)).code).toBe('vote_cooldown');
  });

  test('statistics: 30 days by default, all zero with ?stats=empty', async () => {
    const full = await make().run('projectStats', '101', 0);
    expect(full.days).toHaveLength(30);
    expect(full.period.launches).toBeGreaterThan(0);
    const empty = await make('?stats=empty').run('projectStats', '101', 7);
    expect(empty.days).toHaveLength(7);
    expect(empty.period).toEqual({ installs: 0, updates: 0, launches: 0 });
    expect(empty.allTime).toEqual({ installs: 0, updates: 0, launches: 0 });
  });
});
