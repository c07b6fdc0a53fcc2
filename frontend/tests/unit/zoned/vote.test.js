// @vitest-environment jsdom
// The vote site's screens and the vote dialog on the test bench.
import { afterEach, describe, expect, test } from 'vitest';
import { shell, closeShell, local } from './shell.js';
import { server, siteList, canVote } from './fixtures.js';
import { signedIn } from '../helpers.js';

afterEach(closeShell);
const H = 3600 * 1000;

async function ratingPage(defaults = {}, opts = {}) {
  const servers = [server(1, { title: 'x100' }), server(2), server(3, { inRating: false })];
  const f = await shell({ page: 'rating', defaults: { Account: signedIn('5'), VoteState: canVote(), SiteRating: () => siteList(servers.map((x) => ({ ...x }))), SiteAnnounces: () => siteList(servers.map((x) => ({ ...x }))), ...defaults }, ...opts });
  await f.step();
  return f;
}
const step = (f) => f.q('[data-testid=vote-dialog]')?.dataset.step ?? null;
const openFor = async (f, id) => f.click(f.q(`[data-testid=rating-table] [data-testid=vote-button][data-server="${id}"]`));

describe('vote dialog', () => {
  test('one server: straight to the name, back stays there; name, stars, done, lists updated', async () => {
    const f = await ratingPage({ VoteOptions: canVote({ character: 'Old Hero' }), Vote: () => ({ serverId: 2, votes: 77, character: 'New Hero', nextVoteAt: new Date(Date.now() + 10 * H).toISOString() }) });
    expect(f.qa('[data-testid=rating-table] tbody tr').length).toBe(3);
    await openFor(f, 2);
    expect(step(f)).toBe('nick');
    expect(f.q('[data-testid=vote-nick]').value).toBe('Old Hero');
    expect(f.q('[data-testid=vote-dialog] .btn:not([type=submit])').textContent).not.toBe(f.page.t('vote.back'));
    f.page.voteBack();
    await f.step();
    expect(step(f)).toBe('nick');
    await f.type('[data-testid=vote-nick]', 'Bad!');
    await f.click('[data-testid=vote-nick-next]');
    expect(f.text('[data-testid=vote-error]')).toBe(f.page.errorText('bad_nick'));
    await f.type('[data-testid=vote-nick]', '  New   Hero ');
    expect(f.q('[data-testid=vote-error]')).toBe(null);
    await f.click('[data-testid=vote-nick-next]');
    expect(step(f)).toBe('stars');
    expect(f.qa('[data-stars]').map((b) => b.textContent)).toEqual(['★★★★★', '★★★★', '★★★', '★★', '★']);
    await f.click('[data-stars="4"]');
    expect(f.script.callsOf('Vote').map((c) => c.args)).toEqual([[2, 'New Hero', 4]]);
    expect(step(f)).toBe('done');
    expect(f.text('[data-testid=vote-done]')).toContain('New Hero');
    // the month list grows by one, the announces list takes the count
    expect(f.s.site.rating.month.data.servers.find((x) => x.id === 2).votes).toBe(21);
    expect(f.page.voteCoolingDown()).toBe(true);
    const rated = f.script.callsOf('SiteRating').length;
    await f.click(f.q('[data-testid=vote-dialog] .btn--primary'));
    expect(step(f)).toBe(null);
    expect(f.q('[data-server="2"].vote--mine')).not.toBe(null);
    await f.step(2500);
    expect(f.script.callsOf('SiteRating').slice(rated).map((c) => c.args)).toEqual([['month', true]]);
  });

  test('several servers: choose one; back from the name returns to the choice', async () => {
    const f = await ratingPage({ VoteOptions: canVote({ servers: [{ id: 11, name: 'x10', rate: 'x10', chronicle: 'Interlude' }, { id: 12, name: 'x1000', rate: '1000', chronicle: 'Interlude' }] }) });
    await openFor(f, 1);
    expect(step(f)).toBe('server');
    expect(f.qa('[data-choice]').map((b) => b.textContent.trim())).toEqual(['x10Interlude · x10', 'x1000Interlude · x1000']);
    await f.click('[data-choice="12"]');
    expect(step(f)).toBe('nick');
    expect(f.text('#vote-title')).toBe(f.page.t('vote.nick.title') + ' Server1');
    f.page.voteBack();
    await f.step();
    expect(step(f)).toBe('server');
  });

  test('refusals lead to the step that fixes them', async () => {
    const f = await ratingPage();
    for (const [code, want] of [['telegram_required', 'telegram'], ['signed_out', 'signin'], ['vote_off', 'failed']]) {
      f.script.fail('VoteOptions', code, { once: true });
      await openFor(f, 1);
      expect(step(f), code).toBe(want);
      f.page.closeVote();
      await f.step();
    }
    f.script.fail('VoteOptions', 'vote_off', { once: true });
    await openFor(f, 1);
    expect(f.text('[data-testid=vote-dialog] .actions')).not.toContain(f.page.t('vote.retry'));
    await f.click(f.q('[data-testid=vote-dialog] .actions .btn--primary'));
    expect(f.script.callsOf('OpenInBrowser').at(-1).args[0]).toMatch(/^https:\/\/.+\/rating\.html$/);
  });

  test('signed out: the sign-in step without asking the hub', async () => {
    const f = await ratingPage({ Account: { status: 'signedOut', me: null, providers: {}, login: { phase: '' } } });
    await openFor(f, 1);
    expect(step(f)).toBe('signin');
    expect(f.script.callsOf('VoteOptions').length).toBe(0);
    await f.click(f.q('[data-testid=vote-dialog] .btn--primary'));
    expect(f.s.page).toBe('profile');
  });

  test('a vote answered "network" that was counted after all ends in voted', async () => {
    const f = await ratingPage({ VoteOptions: canVote() });
    const later = new Date(f.clock.now() + 5 * H).toISOString();
    await openFor(f, 2);
    await f.type('[data-testid=vote-nick]', 'Hero');
    await f.click('[data-testid=vote-nick-next]');
    f.script.fail('Vote', 'network');
    f.script.answer('VoteState', canVote({ canVote: false, nextVoteAt: later, votedServerId: 2 }));
    const rated = f.script.callsOf('SiteRating').length;
    await f.click('[data-stars="5"]');
    expect(step(f)).toBe('voted');
    expect(f.s.vote.dialog.error).toBe('');
    expect(f.text('[data-testid=vote-dialog]')).toContain('Server2');
    expect(f.text('[data-testid=vote-left]')).toBe(f.page.t('vote.voted.left', { time: f.page.formatDuration(5 * 3600) }));
    expect(f.script.callsOf('SiteRating').length).toBeGreaterThan(rated);
  });

  test('voted: the time to the next vote counts down while the dialog is open', async () => {
    const next = new Date(local(2026, 1, 15, 12, 0) + 2 * H).toISOString();
    const f = await ratingPage({ VoteState: canVote({ canVote: false, nextVoteAt: next, votedServerId: 1 }), VoteOptions: canVote({ canVote: false, nextVoteAt: next, votedServerId: 1 }) });
    await openFor(f, 2);
    expect(step(f)).toBe('voted');
    const left = (s) => f.page.t('vote.voted.left', { time: f.page.formatDuration(s) });
    expect(f.text('[data-testid=vote-left]')).toBe(left(2 * 3600));
    await f.step(10 * 60 * 1000);
    expect(f.text('[data-testid=vote-left]')).toBe(left(2 * 3600 - 600));
    await f.step(2 * H - 600 * 1000 - 30 * 1000);
    expect(f.q('[data-testid=vote-left]')).toBe(null);
  });

  test('Escape and the veil close the dialog, but not while a vote is sent', async () => {
    const f = await ratingPage({ VoteOptions: canVote() });
    await openFor(f, 2);
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    await f.step();
    expect(step(f)).toBe(null);
    await openFor(f, 2);
    await f.type('[data-testid=vote-nick]', 'Hero');
    await f.click('[data-testid=vote-nick-next]');
    f.script.delay('Vote', 1000);
    f.q('[data-stars="3"]').click();
    await f.step();
    expect(f.q('[data-testid=vote-sending]')).not.toBe(null);
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    await f.click('[data-dialog=vote]');
    expect(step(f)).toBe('stars');
    await f.step(1000);
    expect(step(f)).toBe('done');
  });
});

describe('cool-down timer', () => {
  test('a next vote 30 hours ahead turns active only then; one in the past after 1 s', async () => {
    const start = local(2026, 1, 15, 12, 0);
    const f = await shell({ start, page: 'settings', defaults: { Account: signedIn('5'), VoteState: canVote() } });
    f.page.setVoteState(canVote({ canVote: false, nextVoteAt: new Date(start + 30 * H).toISOString(), votedServerId: 1 }));
    await f.step(26 * H + 5000);
    expect(f.s.vote.state.canVote).toBe(false);
    await f.step(4 * H - 5000);
    expect(f.s.vote.state.canVote).toBe(false);
    await f.step(1000);
    expect(f.s.vote.state).toMatchObject({ canVote: true, nextVoteAt: null, votedServerId: 0 });
    f.page.setVoteState(canVote({ canVote: false, nextVoteAt: new Date(Date.now() - H).toISOString() }));
    await f.step(999);
    expect(f.s.vote.state.canVote).toBe(false);
    await f.step(1);
    expect(f.s.vote.state.canVote).toBe(true);
  });
});

describe('rating page', () => {
  test('61 servers: 3 pages; a period reloads with the month list beside it', async () => {
    const many = Array.from({ length: 61 }, (_, i) => server(i + 1));
    const f = await shell({ page: 'rating', defaults: { SiteRating: () => siteList(many), VoteState: canVote() } });
    await f.step();
    expect(f.qa('[data-testid=pager] button:not([aria-label])').map((b) => b.textContent)).toEqual(['1', '2', '3']);
    expect(f.qa('[data-testid=rating-table] tbody tr').length).toBe(30);
    expect(f.text('[data-testid=rating-table] tbody tr td')).toBe('1');
    await f.click(f.qa('[data-testid=pager] button')[3]);
    expect(f.qa('[data-testid=rating-table] tbody tr').length).toBe(1);
    expect(f.text('[data-testid=rating-table] tbody tr td')).toBe('61');
    const n = f.script.callsOf('SiteRating').length;
    await f.click('[data-period=week]');
    expect(f.script.callsOf('SiteRating').slice(n).map((c) => c.args)).toEqual([['week', false], ['month', false]]);
    expect(f.s.site.ratingView.page).toBe(1);
  });

  test('a switched-off list shows the notice without the toolbar', async () => {
    const f = await shell({ page: 'rating', defaults: { SiteRating: siteList([], { enabled: false }) } });
    await f.step();
    expect(f.text('[data-testid=empty-state]')).toContain(f.page.t('site.off.title'));
    expect(f.q('[data-testid=site-toolbar]')).toBe(null);
  });
});
