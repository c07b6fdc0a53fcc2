import { describe, expect, test } from 'vitest';
import METHODS from '../../src/lib/methods.json';
import { createFacade, mediaURL } from '../../src/lib/facade.js';
import { createScriptedRuntime, rawJSON } from '../../src/lib/bench/index.js';

function facade() {
  const script = createScriptedRuntime();
  return { f: createFacade(script.runtime), script };
}

describe('facade', () => {
  test('passes arguments in order to the method id', async () => {
    const { f, script } = facade();
    script.answer('PlanInstall', (a, b) => ({ a, b }));
    expect(await f.planInstall('12', 'C:\\x')).toEqual({ a: '12', b: 'C:\\x' });
    expect(script.calls[0]).toMatchObject({ id: METHODS.PlanInstall, args: ['12', 'C:\\x'] });
  });

  test('a failure is an Error carrying the back end text', async () => {
    const { f, script } = facade();
    script.fail('AddNode', 'invalid: bad name');
    await expect(f.addNode('x')).rejects.toThrow('invalid: bad name');
    const odd = createFacade({ callById: () => Promise.reject('library_moving'), on: () => () => {} });
    await expect(odd.library()).rejects.toThrow('library_moving');
  });

  test('while held, answers, failures and events wait, then come in the order they came', async () => {
    const script = createScriptedRuntime();
    let release;
    let hold = new Promise((r) => (release = r));
    const f = createFacade(script.runtime, () => hold);
    const seen = [];
    f.onHubStatus((v) => seen.push('event ' + v.state));
    script.answer('Info', { version: '1' });
    script.fail('AddNode', 'invalid: bad name');
    const answered = f.info().then((v) => seen.push('answer ' + v.version));
    const failed = f.addNode('x').catch((e) => seen.push('failure ' + e.message));
    await new Promise((r) => setTimeout(r, 0));
    expect(script.calls.every((c) => c.done)).toBe(true);
    script.emit('hub:status', { state: 'offline' });
    await new Promise((r) => setTimeout(r, 0));
    expect(seen).toEqual([]);
    hold = null;
    release();
    // Each in a task of its own.
    await Promise.all([answered, failed]);
    expect(seen).toEqual(['answer 1', 'failure invalid: bad name']);
    await new Promise((r) => setTimeout(r, 0));
    expect(seen).toEqual(['answer 1', 'failure invalid: bad name', 'event offline']);
    // Once open, nothing waits.
    script.emit('hub:status', { state: 'online' });
    expect(seen.at(-1)).toBe('event online');
    expect((await f.info()).version).toBe('1');
  });

  test('copySignInLink and copyText answer true or false and never fail', async () => {
    const { f, script } = facade();
    expect(await f.copySignInLink()).toBe(true);
    script.fail('CopySignInLink', 'login_not_found');
    expect(await f.copySignInLink()).toBe(false);
    expect(await f.copyText('abc')).toBe(true);
    expect(script.clipboard.text).toBe('abc');
    script.clipboard.fail = true;
    expect(await f.copyText('abc')).toBe(false);
  });

  const shapes = [
    ['devices', 'Devices', { sessions: [{ id: '1' }] }, [{ id: '1' }]],
    ['devices', 'Devices', {}, []],
    ['projectMembers', 'ProjectMembers', { members: [{ userId: '3' }] }, [{ userId: '3' }]],
    ['projectMembers', 'ProjectMembers', null, []],
    ['adminPublications', 'AdminPublications', { items: [1] }, [1]],
    ['adminPublications', 'AdminPublications', {}, []],
    ['libraryChoices', 'LibraryChoices', null, []],
    ['games', 'InstalledGames', null, []],
    ['downloads', 'Downloads', null, []],
    ['searchProjects', 'SearchProjects', null, []],
    ['projectChannels', 'ProjectChannels', null, []],
    ['hideProjectChannel', 'HideProjectChannel', null, []],
    ['games', 'InstalledGames', [{ id: '1' }], [{ id: '1' }]],
    ['projectStats', 'ProjectStats', { total: 1, packages: [{ id: '2' }, { id: '3', days: [4] }] }, { total: 1, days: [], packages: [{ id: '2', days: [] }, { id: '3', days: [4] }] }],
    ['projectStats', 'ProjectStats', {}, { days: [], packages: [] }],
    ['pickProjectImage', 'PickProjectImage', { cancelled: true, media: { id: '1' } }, null],
    ['pickProjectImage', 'PickProjectImage', { cancelled: false, media: { id: '1' } }, { id: '1' }],
    ['siteAnnounces', 'SiteAnnounces', {}, { servers: [], chronicles: [], period: '' }],
    ['siteRating', 'SiteRating', { servers: [1], period: 'day' }, { servers: [1], chronicles: [], period: 'day' }],
    ['voteState', 'VoteState', { canVote: true }, { canVote: true, servers: [] }],
    ['voteOptions', 'VoteOptions', {}, { servers: [] }],
  ];
  test.each(shapes)('%s reshapes %s answer %j', async (member, method, answer, want) => {
    const { f, script } = facade();
    script.answer(method, answer);
    expect(await f[member]()).toEqual(want);
  });

  test('mediaURL maps hub media paths to the page route', () => {
    expect(mediaURL('/media/ab/cd.png')).toBe('/hubmedia/ab/cd.png');
    expect(mediaURL('/streampic/x')).toBe('');
    expect(mediaURL('https://x/media/a')).toBe('');
    expect(mediaURL('')).toBe('');
  });

  test('events: lists arrive as [] for null, other values as sent', async () => {
    const { f, script } = facade();
    const got = {};
    f.onGames((v) => (got.games = v));
    f.onDownloads((v) => (got.jobs = v));
    f.onHubStatus((v) => (got.hub = v));
    f.onNavigate((v) => (got.nav = v));
    script.emit('library:games', null);
    script.emit('library:jobs', null);
    script.emit('hub:status', { state: 'offline' });
    script.emit('app:navigate', 'library');
    expect(got).toEqual({ games: [], jobs: [], hub: { state: 'offline' }, nav: 'library' });
  });

  test('64-bit ids as strings stay exact both ways; as JSON numbers they would not', async () => {
    const { f, script } = facade();
    script.answer('InstalledGames', rawJSON('[{"id":"9007199254740993","packageId":"18446744073709551615"}]'));
    const games = await f.games();
    expect(games[0].id).toBe('9007199254740993');
    await f.uninstallGame(games[0].id);
    expect(script.callsOf('UninstallGame')[0].argsJSON).toBe('["9007199254740993"]');
    script.answer('Downloads', rawJSON('[{"id":9007199254740993}]'));
    expect(String((await f.downloads())[0].id)).toBe('9007199254740992');
  });
});
