// Runs in several time zones (npm run test:zones): every expectation is
// written in the local time of the zone the run has.
import { describe, expect, test } from 'vitest';
import { groupOpenings, openingTimeText, liveSeconds, freshProjects, platformName } from '../../../src/lib/streams/logic.js';
import { formatRate, announcesColumns, domainAge, siteDay, pagerItems, checkNick, siteAvatar, sortServers, voteBar, referenceDay, shortDay, fullVoteName, ratingTopBlocks } from '../../../src/lib/site/logic.js';
import { local } from './shell.js';

const iso = (ms) => new Date(ms).toISOString();
const ymd = (ms) => {
  const d = new Date(ms);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
};

describe('openings by local day', () => {
  test('the hub clock at 23:30 local: 00:30 next day is tomorrow, 22:00 the day before is opened', () => {
    const now = iso(local(2026, 3, 10, 23, 30));
    const o = (id, ms) => ({ serverId: id, opensAt: iso(ms) });
    const g = groupOpenings(
      [o(1, local(2026, 3, 11, 0, 30)), o(2, local(2026, 3, 9, 22, 0)), o(3, local(2026, 3, 10, 1, 0)), o(4, local(2026, 3, 10, 23, 59)), o(5, local(2026, 3, 17, 12)), o(6, local(2026, 3, 18, 12)), o(7, local(2026, 3, 8, 10)), { serverId: 8, opensAt: 'soon' }, o(9, local(1999, 12, 31, 12))],
      now,
    );
    expect(g.today.map((x) => x.serverId)).toEqual([3, 4]);
    expect(g.tomorrow.map((x) => x.serverId)).toEqual([1]);
    expect(g.week.map((x) => x.serverId)).toEqual([5]);
    expect(g.opened.map((x) => x.serverId)).toEqual([2, 7]);
  });
  test('an unreadable or pre-2000 hub clock counts from now', () => {
    const at = local(2026, 5, 1, 10);
    for (const bad of ['', 'later', '1999-06-01T00:00:00Z', null]) {
      const g = groupOpenings([{ serverId: 1, opensAt: iso(local(2026, 5, 1, 20)) }, { serverId: 2, opensAt: iso(local(2026, 5, 2, 1)) }], bad, at);
      expect([g.today.length, g.tomorrow.length], String(bad)).toEqual([1, 1]);
    }
  });
  test('time texts by group', () => {
    const ms = local(2026, 3, 11, 7, 5);
    expect(openingTimeText(iso(ms), 'today', 'ru')).toBe('07:05');
    expect(openingTimeText(iso(ms), 'week', 'en')).toBe('Wed, Mar 11, 07:05 AM');
    expect(openingTimeText(iso(ms), 'opened', 'ru')).toBe('11 мар.');
  });
  test('live-for time: none for a future or unreadable start', () => {
    const now = local(2026, 1, 1, 12);
    expect(liveSeconds(iso(now - 90000), now)).toBe(90);
    expect(liveSeconds(iso(now + 1000), now)).toBe(0);
    expect(liveSeconds('', now)).toBe(0);
  });
});

describe('fresh projects and platforms', () => {
  test('newest first, new or updated by the version, undated left out, six kept', () => {
    const pk = (number, at) => ({ id: number, version: { number, publishedAt: at } });
    const projects = [
      { id: 1, name: 'Old new', publishedAt: '2026-01-01T00:00:00Z', packages: [pk(1, '2026-01-02T00:00:00Z')] },
      { id: 2, name: 'Updated', publishedAt: '2025-01-01T00:00:00Z', packages: [pk(4, '2026-01-05T00:00:00Z'), pk(2, '2026-01-03T00:00:00Z')] },
      { id: 3, name: 'No time', publishedAt: '', packages: [] },
      { id: 4, name: 'Republished', publishedAt: '2026-01-06T00:00:00Z', packages: [pk(3, '2026-01-04T00:00:00Z')] },
      ...Array.from({ length: 5 }, (_, i) => ({ id: 10 + i, name: 'p' + i, publishedAt: `2025-0${i + 1}-01T00:00:00Z`, packages: [] })),
    ];
    const f = freshProjects(projects);
    expect(f.map((x) => x.project.id)).toEqual([4, 2, 1, 14, 13, 12]);
    expect(f.map((x) => [x.number, x.isNew]).slice(0, 3)).toEqual([[3, true], [4, false], [1, true]]);
  });
  test('platform names', () => {
    expect(['twitch', 'youtube', 'kick', 'vk'].map(platformName)).toEqual(['Twitch', 'YouTube', 'Kick', 'vk']);
  });
});

describe('vote site rules', () => {
  test.each([
    ['x 50k', 'x50k'],
    ['12000', 'x12k'],
    ["12'000", 'x12k'],
    ['x12 000', 'x12k'],
    ['x1.5', 'x1.5'],
    ['X1200', 'x1200'],
    ['PvP', 'PvP'],
    ['  x3  ', 'x3'],
  ])('rate %s reads %s', (raw, want) => expect(formatRate(raw)).toBe(want));

  test('site dates only in the exact form', () => {
    expect(siteDay('2026-03-05')).toBe(Date.UTC(2026, 2, 5) / 86400000);
    for (const bad of ['2026-3-05', '05.03.2026', '2026-03-05T00:00', '']) expect(siteDay(bad)).toBe(null);
    expect(shortDay(siteDay('2026-03-05'))).toBe('05.03');
  });

  test('announces columns from the local day of the list clock', () => {
    const now = local(2026, 3, 10, 23, 30);
    const ref = referenceDay(iso(now));
    expect(ref).toBe(siteDay(ymd(now)));
    const day = (n) => ymd(local(2026, 3, 10 + n, 12));
    const srv = (id, n, more = {}) => ({ id, name: 'S' + id, title: '', website: '', chronicleSlug: 'c', opensOn: day(n), tier: 0, votes: id, ...more });
    const list = {
      now: iso(now),
      chronicles: [],
      servers: [srv(1, 0), srv(2, 1), srv(3, 3), srv(4, 9), srv(5, -1), srv(6, -5), srv(7, -20), srv(8, -31), srv(9, 2, { tier: 1 }), srv(10, 5, { tier: 2 }), srv(11, 0, { opensOn: 'x' })],
    };
    const c = announcesColumns(list, { chronicle: '', query: '', sort: 'date' }, now);
    expect(c.soon.promoted.map((r) => r.server.id)).toEqual([10, 9]);
    expect(c.soon.groups.map((g) => [g.id, g.rows.map((r) => r.server.id)])).toEqual([['today', [1]], ['tomorrow', [2]], ['week', [3]], ['later', [4]]]);
    expect(c.opened.groups.map((g) => [g.id, g.rows.map((r) => r.server.id)])).toEqual([['yesterday', [5]], ['last7', [6]], ['older', [7]]]);
    expect(c.soon.count).toBe(6);
    expect(c.opened.count).toBe(3);
  });

  test('domain age kinds', () => {
    const ref = siteDay('2026-03-10');
    expect(domainAge('2026-03-01', ref)).toEqual({ kind: 'new', n: 9, unit: 'site.days' });
    expect(domainAge('2025-12-10', ref)).toMatchObject({ kind: 'mid', n: 3 });
    expect(domainAge('2024-03-10', ref)).toMatchObject({ kind: 'old', n: 2 });
    expect(domainAge('2026-04-01', ref)).toMatchObject({ kind: 'new', n: 0 });
    expect(domainAge('', ref).kind).toBe('unknown');
  });

  test('pager: 3 pages without gap, 12 pages around 6', () => {
    expect(pagerItems(1, 3)).toEqual([1, 2, 3]);
    expect(pagerItems(6, 12)).toEqual([1, '…', 5, 6, 7, '…', 12]);
    expect(pagerItems(12, 12)).toEqual([1, '…', 9, 10, 11, 12]);
  });

  test('character names', () => {
    expect(checkNick('  Два   слова ')).toEqual({ character: 'Два слова', error: '' });
    expect(checkNick('a'.repeat(25)).error).toBe('bad_nick');
    expect(checkNick('Hero!').error).toBe('bad_nick');
    expect(checkNick('   ').error).toBe('nick_required');
    expect(checkNick('a_b.c-d 9').error).toBe('');
  });

  test('avatar letter and hues; full vote name', () => {
    expect(siteAvatar('L2-Gold.ru').letter).toBe('G');
    expect(siteAvatar('la2_x.com').letter).toBe('X');
    expect(siteAvatar('L2.ru').letter).toBe('L');
    expect(siteAvatar('L2 Aurora').letter).toBe('A');
    expect(siteAvatar('L2 ').letter).toBe('L');
    const a = siteAvatar('ab');
    expect([a.hue, a.hue2]).toEqual([(97 * 31 + 98) % 360, ((97 * 31 + 98) % 360 + 42) % 360]);
    expect(fullVoteName({ name: 'Gold' }, { name: 'gold' })).toBe('Gold');
    expect(fullVoteName({ name: 'Gold' }, { name: 'x100' })).toBe('Gold x100');
  });

  test('sorting by date puts the earliest first; bars scale to the first row', () => {
    const rows = sortServers([{ id: 1, opensOn: '2026-03-05', votes: 50 }, { id: 2, opensOn: 'x', votes: 9 }, { id: 3, opensOn: '2026-03-01', votes: 10 }], 'date');
    expect(rows.map((r) => r.id)).toEqual([3, 1, 2]);
    expect(voteBar(50, rows[0].votes)).toBe(100);
    expect(voteBar(5, rows[0].votes)).toBe(50);
  });

  test('top blocks: one per main chronicle and the others', () => {
    const list = { chronicles: [{ slug: 'a', name: 'A', main: true }, { slug: 'z', name: 'Z', main: false }], servers: [{ id: 1, chronicleSlug: 'a', votes: 1 }, { id: 2, chronicleSlug: 'z', votes: 5 }, { id: 3, chronicleSlug: 'a', votes: 7 }] };
    expect(ratingTopBlocks(list).map((b) => [b.title ?? b.titleKey, b.color, b.top.map((x) => x.id)])).toEqual([['A', '--acc', [3, 1]], ['rating.others', '--ok', [2]]]);
  });
});
