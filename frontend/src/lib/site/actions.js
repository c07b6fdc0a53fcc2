// The vote site's store actions: the lists, the vote state with its
// cool-down timer, and the steps of the vote dialog.
import { startCoolDown, readyState } from '../votetimer.js';
import { voteDialogDefault } from '../defaults.js';
import { checkNick } from './logic.js';

export const RATING_PERIODS = ['day', 'week', 'month', 'all'];
// The public vote site, set for the build by TAVRIN_VOTE_SITE (vite.config.js);
// its pages "rating.html" and "cabinet.html" are opened in the browser.
/* global __TAVRIN_VOTE_SITE__ */
export const VOTE_SITE = typeof __TAVRIN_VOTE_SITE__ === 'string' ? __TAVRIN_VOTE_SITE__ : 'https://vote.tavrin.gg';

export function createSiteActions({ s, facade, timers, signedIn, toPageError, sameId, load }) {
  const f = () => facade();

  const loadAnnounces = (force = false) => load(() => s.site.announces, (fc) => fc.siteAnnounces(force));
  const loadRating = (period, force = false) => {
    if (!RATING_PERIODS.includes(period)) return Promise.resolve();
    return load(() => s.site.rating[period], (fc) => fc.siteRating(period, force));
  };
  function refreshSiteLists() {
    const p = s.site.ratingView.period;
    const all = [loadAnnounces(true), loadRating(p, true)];
    if (p !== 'month') all.push(loadRating('month', true));
    return Promise.all(all);
  }
  async function openServerSiteNow(id) {
    s.site.error = '';
    if (!f()) return;
    try {
      await f().openServerSite(id);
    } catch (err) {
      s.site.error = toPageError(err).code;
    }
  }
  async function openSitePage(path) {
    s.site.error = '';
    if (!f()) return;
    try {
      await f().openInBrowser(VOTE_SITE + '/' + path);
    } catch {
      s.site.error = 'browser_failed';
    }
  }

  let cancelTimer = () => {};
  // The lists' refresh a while after a vote; the page's stop cancels it.
  let refreshTimer = null;
  function stopSite() {
    cancelTimer();
    timers.clearTimeout(refreshTimer);
    refreshTimer = null;
  }
  function setVoteState(state) {
    cancelTimer();
    s.vote.state = state;
    cancelTimer = startCoolDown(
      state,
      () => {
        if (s.vote.state) s.vote.state = readyState(s.vote.state);
      },
      timers,
    );
  }
  async function loadVoteState() {
    if (!f()) return;
    if (!signedIn()) {
      setVoteState(null);
      return;
    }
    const user = s.account?.me?.user?.id;
    try {
      const v = await f().voteState();
      if (signedIn() && sameId(s.account?.me?.user?.id, user)) setVoteState(v);
    } catch {
      // the buttons keep the previous state
    }
  }
  const voteCoolingDown = () => !!s.vote.state && s.vote.state.canVote === false && !!s.vote.state.nextVoteAt;

  const d = () => s.vote.dialog;
  async function openVote(server) {
    s.vote.dialog = { ...voteDialogDefault(), open: true, server };
    if (!f()) return;
    if (!signedIn()) {
      d().step = 'signin';
      return;
    }
    const dialog = s.vote.dialog;
    const still = () => s.vote.dialog.open && sameId(s.vote.dialog.server?.id, server.id) && s.vote.dialog === dialog;
    try {
      const r = await f().voteOptions(server.id);
      if (!still()) return;
      setVoteState({ ...r, servers: [] });
      if (!r.canVote) {
        d().step = 'voted';
        return;
      }
      const choices = r.servers?.length ? r.servers : [{ id: server.id, name: server.title || server.name, rate: server.rate, chronicle: server.chronicle }];
      d().choices = choices;
      d().character = r.character ?? '';
      if (choices.length > 1) d().step = 'server';
      else {
        d().target = choices[0];
        d().step = 'nick';
      }
    } catch (err) {
      if (!still()) return;
      const code = toPageError(err).code;
      if (code === 'telegram_required') d().step = 'telegram';
      else if (code === 'signed_out') d().step = 'signin';
      else {
        d().step = 'failed';
        d().error = code;
      }
    }
  }
  function closeVote() {
    if (!d().busy) s.vote.dialog = voteDialogDefault();
  }
  function pickVoteServer(choice) {
    d().target = choice;
    d().error = '';
    d().step = 'nick';
  }
  function setVoteNick(text) {
    const r = checkNick(text);
    d().character = r.character;
    d().error = r.error;
    if (!r.error) d().step = 'stars';
  }
  function voteBack() {
    if (d().busy) return;
    d().error = '';
    if (d().step === 'stars') d().step = 'nick';
    else if (d().step === 'nick' && d().choices.length > 1) d().step = 'server';
  }
  function applyVoteResult(result) {
    const bump = (list, exact) => {
      if (!list) return;
      const srv = (list.servers ?? []).find((x) => sameId(x.id, result.serverId));
      if (!srv) return;
      srv.votes = exact ? result.votes : (srv.votes ?? 0) + 1;
      srv.votesTotal = result.votes;
      if (list.totals) list.totals.votes = (list.totals.votes ?? 0) + 1;
    };
    bump(s.site.announces.data, true);
    for (const p of RATING_PERIODS) bump(s.site.rating[p].data, p === 'all');
    setVoteState({ enabled: true, telegram: true, canVote: false, nextVoteAt: result.nextVoteAt, votedServerId: result.serverId, character: result.character, servers: [] });
  }
  async function castVote(stars) {
    const dialog = d();
    if (!f() || dialog.busy || !dialog.target) return;
    dialog.busy = true;
    dialog.error = '';
    try {
      const r = await f().vote(dialog.target.id, dialog.character, stars);
      d().result = r;
      d().step = 'done';
      applyVoteResult(r);
      timers.clearTimeout(refreshTimer);
      refreshTimer = timers.setTimeout(() => {
        refreshTimer = null;
        refreshSiteLists();
      }, 2500);
    } catch (err) {
      const code = toPageError(err).code;
      if (code === 'vote_cooldown') {
        await loadVoteState();
        d().step = 'voted';
      } else if (code === 'bad_nick' || code === 'nick_required') {
        d().step = 'nick';
        d().error = code;
      } else if (code === 'telegram_required') d().step = 'telegram';
      else if (code === 'signed_out') d().step = 'signin';
      else {
        d().error = code;
        if (code === 'vote_unavailable' || code === 'network' || code === 'internal') {
          await loadVoteState();
          if (voteCoolingDown()) {
            d().error = '';
            d().step = 'voted';
            refreshSiteLists();
          }
        }
      }
    } finally {
      d().busy = false;
    }
  }

  return {
    loadAnnounces,
    loadRating,
    refreshSiteLists,
    openServerSiteNow,
    openSitePage,
    setVoteState,
    loadVoteState,
    voteCoolingDown,
    openVote,
    closeVote,
    pickVoteServer,
    setVoteNick,
    voteBack,
    castVote,
    applyVoteResult,
    stopSite,
  };
}
