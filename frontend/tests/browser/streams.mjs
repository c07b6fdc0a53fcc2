// Browser tests of the home, streams, vote site and profile screens, loaded
// by run.mjs with its helpers. One screenshot per screen.
export function register({ test, open, clean, shot, text, ready, waitFor, expect }) {
  const screen = (page, id) => waitFor(page, (i) => document.querySelector('[data-screen]')?.dataset.screen === i, id, 'screen ' + id);
  const go = async (page, id) => {
    await page.click(`[data-nav=${id}]`);
    await screen(page, id);
  };

  test('home on the preview: live streams, openings and the fresh projects', async () => {
    const page = await open();
    await ready(page);
    await page.waitForSelector('[data-testid=stream-card]');
    await page.waitForSelector('[data-testid=home-openings] .orow');
    expect((await page.$$('[data-testid=stream-card]')).length === 5, 'five stream cards');
    // The fresh block: the newest six publications, newest first, with the
    // projects' logos where they have one.
    await page.waitForSelector('[data-testid=home-fresh] .tile');
    const fresh = await page.$$eval('[data-testid=home-fresh] .tile', (tiles) =>
      tiles.map((t) => ({ name: t.querySelector('strong').textContent, line: t.querySelector('.dim').textContent, logo: !!t.querySelector('img.tile__logo') })),
    );
    expect(fresh.length === 6, 'six fresh projects: ' + fresh.length);
    expect(fresh.slice(0, 3).map((f) => f.name).join() === 'Elmore,Aurora,Valhalla', 'newest first: ' + fresh.map((f) => f.name).join());
    expect(fresh[0].line.startsWith('Новинка') && !fresh[0].logo, 'a new project without a logo: ' + JSON.stringify(fresh[0]));
    expect(fresh[1].line.startsWith('Обновлено: версия 3') && fresh[1].logo, 'an updated project with its logo: ' + JSON.stringify(fresh[1]));
    await shot(page, 'screen-home');
    await clean(page);
  });

  test('streams page on the preview: platform filter and the player call', async () => {
    const page = await open('', { lang: 'en-US' });
    await ready(page);
    await go(page, 'streams');
    await page.waitForSelector('[data-testid=stream-card]');
    await page.click('[data-platform=youtube]');
    await waitFor(page, () => document.querySelectorAll('[data-testid=stream-card]').length === 2, null, 'youtube streams');
    expect((await text(page, '[data-testid=streams-count]')).includes('2'), 'count');
    await shot(page, 'screen-streams');
    await clean(page);
  });

  test('scripted runtime: a hub title with markup stays text (fake timers, feed poll)', async () => {
    const page = await open('?x', {
      bench: {
        script: () => {
          const s = window.TavrinBench.start({ fakeTimers: true });
          s.answer('Streams', { platforms: ['twitch'], streams: [{ channelId: 1, platform: 'twitch', name: '<img src=x onerror="window.__hit=1">', avatar: '', url: 'https://www.twitch.tv/a', embed: '/embed/a', title: '<b id=bold>bold</b>', category: '', viewers: 3, since: '', preview: '', project: null }] });
          s.answer('Announcements', { now: '', servers: [] });
        },
      },
    });
    await ready(page);
    await page.evaluate(() => window.TavrinBench.clock.advance(0));
    await page.waitForSelector('[data-testid=stream-card]');
    expect((await page.$('#bold')) === null, 'no element from the title');
    expect((await text(page, '.scard__title')) === '<b id=bold>bold</b>', 'title as text');
    expect((await page.evaluate(() => window.__hit)) === undefined, 'no handler ran');
    const n = await page.evaluate(() => window.TavrinBench.script.callsOf('Streams').length);
    await page.evaluate(() => window.TavrinBench.clock.advance(60000));
    expect((await page.evaluate(() => window.TavrinBench.script.callsOf('Streams').length)) === n + 1, 'polled after a minute');
    await page.click('[data-nav=settings]');
    await page.evaluate(() => window.TavrinBench.clock.advance(180000));
    expect((await page.evaluate(() => window.TavrinBench.script.callsOf('Streams').length)) === n + 1, 'no poll after leaving');
    await clean(page);
  });

  test('announces and rating on the preview, and the vote dialog up to the stars', async () => {
    const page = await open('', { lang: 'en-US' });
    await ready(page);
    await go(page, 'announces');
    await page.waitForSelector('[data-testid=col-soon] .row');
    await shot(page, 'screen-announces');
    await go(page, 'rating');
    await page.waitForSelector('[data-testid=rating-table] tbody tr');
    expect((await page.$$('[data-testid=pager] button')).length >= 3, 'pager');
    await shot(page, 'screen-rating');
    await page.click('[data-testid=rating-table] [data-testid=vote-button]');
    await waitFor(page, () => document.querySelector('[data-testid=vote-dialog]')?.dataset.step === 'signin', null, 'sign-in step');
    await shot(page, 'dialog-vote-signin');
    await page.keyboard.press('Escape');
    await clean(page);
  });

  test('scripted runtime: the vote dialog from the name to done', async () => {
    const page = await open('', {
      bench: {
        script: () => {
          const acc = { status: 'signedIn', me: { user: { id: '5', name: 'Ann', createdAt: '2025-01-01T00:00:00Z' }, identities: [{ provider: 'telegram', display: '@ann', linkedAt: '2025-01-01T00:00:00Z' }], roles: { admin: false, projects: 0 } }, stale: false, notice: '', providers: { telegram: true, google: true, email: true }, login: { phase: '' } };
          const srv = { id: 9, name: 'Gold', title: '', website: '', chronicle: 'Interlude', chronicleSlug: 'i', rate: 'x50', players: 10, votes: 41, votesTotal: 41, tier: 0, inRating: true, registered: '2025-01-01', opensOn: '2025-01-01', projectId: 0 };
          const list = { enabled: true, servers: [srv], chronicles: [{ slug: 'i', name: 'Interlude', main: true, count: 1 }], totals: { servers: 1, votes: 41 }, updatedAt: '', stale: false, now: '' };
          const s = window.TavrinBench.start({ defaults: { Account: acc } });
          s.answer('SiteRating', list);
          s.answer('VoteState', { enabled: true, telegram: true, canVote: true, nextVoteAt: null, votedServerId: 0, character: '', servers: [] });
          s.answer('VoteOptions', { enabled: true, telegram: true, canVote: true, nextVoteAt: null, votedServerId: 0, character: 'Hero', servers: [] });
          s.answer('Vote', { serverId: 9, votes: 42, character: 'Hero', nextVoteAt: new Date(Date.now() + 3600e3 * 10).toISOString() }, { delay: 300 });
        },
      },
    });
    await ready(page);
    await go(page, 'rating');
    await page.click('[data-testid=rating-table] [data-testid=vote-button]');
    await waitFor(page, () => document.querySelector('[data-testid=vote-dialog]')?.dataset.step === 'nick', null, 'nick step');
    expect((await page.evaluate(() => document.activeElement?.dataset.testid)) === 'vote-nick', 'name field focused');
    await shot(page, 'dialog-vote-nick');
    await page.click('[data-testid=vote-nick-next]');
    await waitFor(page, () => document.querySelector('[data-testid=vote-dialog]')?.dataset.step === 'stars', null, 'stars');
    await shot(page, 'dialog-vote-stars');
    await page.click('[data-stars="5"]');
    await waitFor(page, () => document.querySelector('[data-testid=vote-dialog]')?.dataset.step === 'done', null, 'done');
    await shot(page, 'dialog-vote-done');
    const args = await page.evaluate(() => window.TavrinBench.script.callsOf('Vote')[0].args);
    expect(JSON.stringify(args) === '[9,"Hero",5]', 'vote args ' + JSON.stringify(args));
    await page.click('[data-testid=vote-dialog] .btn--primary');
    await waitFor(page, () => document.querySelector('.vote--mine') !== null, null, 'mine marked');
    await clean(page);
  });

  test('profile: sign-in panel, e-mail code step with its countdown (fake timers), account page', async () => {
    const page = await open('', {
      bench: {
        script: () => {
          const s = window.TavrinBench.start({ fakeTimers: true });
          const out = { status: 'signedOut', me: null, stale: false, notice: '', providers: { telegram: true, google: false, email: true }, login: { phase: '' } };
          s.answer('Account', out);
          s.answer('SignInEmail', (address) => {
            const now = Date.now();
            s.emit('account:changed', { ...out, login: { phase: 'code', provider: 'email', email: address, expiresAt: new Date(now + 600000).toISOString(), resendAt: new Date(now + 60000).toISOString() } });
            return { error: '', retryAfterSec: 0 };
          });
          s.answer('SubmitEmailCode', () => {
            s.emit('account:changed', { status: 'signedIn', me: { user: { id: '5', name: 'ann', createdAt: '2025-01-01T00:00:00Z' }, identities: [{ provider: 'email', display: 'me@example.com', linkedAt: '2025-01-01T00:00:00Z' }], roles: { admin: false, projects: 0 }, identityChangesUntil: new Date(Date.now() + 600000).toISOString() }, stale: false, notice: '', providers: out.providers, login: { phase: '' } });
            return { error: '', retryAfterSec: 0 };
          });
          s.answer('Devices', { sessions: [{ id: 's', device: 'Linux PC', appVersion: '1.4.2', ip: '127.0.0.1', lastSeenAt: '2026-01-15T08:00:00Z', current: true }] });
          s.answer('MyProjects', { telegramLinked: false, projects: [], syncedAt: '' });
          s.answer('MyChannels', { channels: [{ id: 3, platform: 'twitch', name: '<i>chan</i>', avatar: '', url: 'https://www.twitch.tv/c', project: null, projectHidden: false, hidden: false, hiddenNote: '', live: true, title: '', viewers: 12 }], platforms: ['twitch'], limit: 3 });
        },
      },
    });
    await waitFor(page, () => !!window.TavrinBench.clock, null, 'bench');
    await page.evaluate(() => window.TavrinBench.clock.advance(0));
    await ready(page);
    await go(page, 'profile');
    await page.waitForSelector('[data-testid=signin]');
    await shot(page, 'screen-profile-signin');
    await page.click('[data-provider=email]');
    await page.fill('[data-testid=email-address]', 'me@example.com');
    await page.click('[data-testid=email-send]');
    await page.evaluate(() => window.TavrinBench.clock.advance(0));
    await waitFor(page, () => document.querySelector('[data-testid=email-signin]')?.dataset.step === 'code', null, 'code step');
    await page.evaluate(() => window.TavrinBench.clock.advance(15000));
    const resend = await text(page, '[data-testid=email-resend]');
    expect(resend.includes('0:45'), 'resend countdown ' + resend);
    await shot(page, 'screen-profile-code');
    await page.type('[data-testid=email-code]', '12a3456');
    await page.evaluate(() => window.TavrinBench.clock.advance(0));
    await page.waitForSelector('[data-testid=account]');
    const sent = await page.evaluate(() => window.TavrinBench.script.callsOf('SubmitEmailCode').map((c) => c.args[0]));
    expect(sent.join() === '123456', 'code sent once: ' + sent);
    await page.waitForSelector('[data-testid=my-channels] .crow');
    expect((await page.$('[data-testid=my-channels] i')) === null, 'channel name as text');
    await shot(page, 'screen-profile-account');
    await clean(page);
  });
}
