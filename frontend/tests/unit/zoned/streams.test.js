// @vitest-environment jsdom
// Home and streams screens on the test bench, in the run's time zone.
import { afterEach, describe, expect, test } from 'vitest';
import { shell, closeShell, local } from './shell.js';
import { stream, feed } from './fixtures.js';

afterEach(closeShell);
const iso = (ms) => new Date(ms).toISOString();

describe('home', () => {
  test('openings split by the local day of the hub clock', async () => {
    const now = local(2026, 1, 15, 23, 30);
    const o = (id, ms, more = {}) => ({ serverId: id, projectId: 0, project: 'P' + id, domain: 'https://www.p' + id + '.example/', server: '', chronicle: 'INTERLUDE', rates: 0, opensAt: iso(ms), tier: 0, votes: 0, ...more });
    const f = await shell({
      start: now,
      defaults: {
        Streams: feed([]),
        Announcements: { now: iso(now), servers: [o(1, local(2026, 1, 16, 0, 30), { rates: 50, tier: 2 }), o(2, local(2026, 1, 14, 22, 0)), o(3, local(2026, 1, 15, 20, 0), { server: 'Main' })] },
      },
    });
    await f.step();
    const rows = (g) => f.qa(`[data-testid=openings-${g}] li`).map((li) => [...li.querySelectorAll('.orow__time, strong, .dim, small, .chip')].map((e) => e.textContent.trim()));
    expect(rows('today')).toEqual([['20:00', 'P3', 'Main', 'Interlude · p3.example']]);
    expect(rows('tomorrow')).toEqual([['00:30', 'P1', 'x50 · Interlude · p1.example', 'TOP']]);
    expect(f.text('[data-testid=home-openings]')).not.toContain('P2');
    expect(f.text('[data-testid=home-feed-state]')).toBe(f.page.t('home.noStreams'));
  });

  test('hub texts show as text, never as markup', async () => {
    const f = await shell({ defaults: { Streams: feed([stream(1, { name: '<img src=x onerror=alert(1)>', title: '<b>bold</b>' })]), Announcements: { now: '', servers: [] } } });
    await f.step();
    const card = f.q('[data-testid=stream-card]');
    expect(card.querySelector('b')).toBe(null);
    expect(card.querySelectorAll('img').length).toBe(1);
    expect(card.textContent).toContain('<b>bold</b>');
  });
});

describe('streams page', () => {
  test('feed states: loading, failed with retry, stale data, off, empty', async () => {
    const f = await shell({ defaults: { Streams: feed([stream(1)]) }, page: 'settings' });
    f.script.fail('Streams', 'network', { once: true });
    f.page.openPage('streams');
    await f.step();
    expect(f.text('[data-testid=streams-failed]')).toContain('Не удалось загрузить стримы.');
    await f.click('[data-testid=streams-failed] button');
    expect(f.qa('[data-testid=stream-card]').length).toBe(1);
    f.script.fail('Streams', 'network', { once: true });
    await f.click('[data-testid=streams-refresh]');
    expect(f.q('[data-testid=streams-stale]')).not.toBe(null);
    expect(f.qa('[data-testid=stream-card]').length).toBe(1);
    f.script.answer('Streams', feed([stream(2)], []), { once: true });
    await f.click('[data-testid=streams-refresh]');
    expect(f.text('[data-testid=empty-state]')).toContain(f.page.t('streams.off.title'));
    expect(f.qa('[data-testid=stream-card]').length).toBe(1);
    f.script.answer('Streams', feed([]), { once: true });
    await f.click('[data-testid=streams-refresh]');
    expect(f.text('[data-testid=empty-state]')).toContain(f.page.t('streams.empty.title'));
    expect(f.script.callsOf('Streams').map((c) => c.args)).toEqual([[false], [true], [true], [true], [true]]);
  });

  test('the poll runs every minute while shown and stops on leaving', async () => {
    const f = await shell({ defaults: { Streams: feed([stream(1)]), Announcements: { now: '', servers: [] } }, page: 'streams' });
    const calls = () => f.script.callsOf('Streams').length;
    const before = calls();
    await f.step(60000);
    expect(calls()).toBe(before + 1);
    await f.step(60000);
    expect(calls()).toBe(before + 2);
    f.page.openPage('settings');
    await f.step();
    const left = calls();
    await f.step(180000);
    expect(calls()).toBe(left);
  });

  test('a second load while one runs does nothing', async () => {
    const f = await shell({ defaults: { Streams: feed([]) }, page: 'settings' });
    const release = f.script.hold('Streams');
    f.page.loadFeed();
    f.page.loadFeed(true);
    await f.step();
    release();
    await f.step();
    expect(f.script.callsOf('Streams').length).toBe(1);
  });

  test('platform filter: only with two platforms, reset when the chosen one is switched off', async () => {
    const f = await shell({ defaults: { Streams: feed([stream(1), stream(2, { platform: 'youtube' })]) }, page: 'streams' });
    await f.click('[data-platform=youtube]');
    expect(f.qa('[data-testid=stream-card]').map((c) => c.dataset.channel)).toEqual(['2']);
    expect(f.text('[data-testid=streams-count]')).toContain('1');
    f.script.answer('Streams', feed([stream(1)], ['twitch']));
    await f.click('[data-testid=streams-refresh]');
    expect(f.q('[data-testid=platforms]')).toBe(null);
    expect(f.qa('[data-testid=stream-card]').map((c) => c.dataset.channel)).toEqual(['1']);
  });

  test('watch opens the player with embed, name and link; a failure reads player_failed', async () => {
    const f = await shell({ defaults: { Streams: feed([stream(7)]) }, page: 'streams' });
    await f.click('[data-testid=stream-watch]');
    expect(f.script.callsOf('OpenStream').map((c) => c.args)).toEqual([['/embed/twitch/s7', 'Streamer 7', 'https://www.twitch.tv/s7']]);
    f.script.fail('OpenStream', 'invalid: bad path');
    await f.click('[data-testid=stream-watch]');
    expect(f.text('[data-testid=streams-error]')).toBe(f.page.errorText('player_failed'));
  });

  test('the live-for text follows the 30 s clock; the on-top switch saves the settings', async () => {
    const start = local(2026, 1, 15, 12, 0);
    const f = await shell({ start, defaults: { Streams: feed([stream(1, { since: iso(start - 59000) })]) }, page: 'streams' });
    expect(f.text('[data-testid=stream-card]')).toContain('59 с');
    await f.step(30000);
    expect(f.text('[data-testid=stream-card]')).toContain('1 мин');
    f.q('[data-testid=player-on-top]').click();
    await f.step();
    expect(f.script.callsOf('SaveSettings').at(-1).args[0].playerOnTop).toBe(true);
  });
});
