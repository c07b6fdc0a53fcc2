// The stream feed, the openings and the player: store actions.
import { pageError } from '../defaults.js';

export function createStreamActions({ s, facade, toPageError, storeSettings }) {
  const f = () => facade();
  async function loadFeed(force = false) {
    const sl = s.streams.feed;
    if (!f() || sl.loading) return;
    sl.loading = true;
    try {
      const r = await f().streams(force);
      s.streams.platforms = r?.platforms ?? [];
      s.streams.feed = { data: r?.streams ?? [], loading: false, error: '' };
    } catch (err) {
      s.streams.feed.error = toPageError(err).code;
    } finally {
      s.streams.feed.loading = false;
    }
  }
  async function loadAnnouncements(force = false) {
    const sl = s.streams.announce;
    if (!f() || sl.loading) return;
    sl.loading = true;
    try {
      const r = await f().announcements(force);
      s.streams.now = r?.now ?? '';
      s.streams.announce = { data: r?.servers ?? [], loading: false, error: '' };
    } catch (err) {
      s.streams.announce.error = toPageError(err).code;
    } finally {
      s.streams.announce.loading = false;
    }
  }
  function clearStreamsError() {
    s.streams.error = pageError();
  }
  async function watchStream(stream) {
    if (!f()) return false;
    clearStreamsError();
    try {
      await f().openStream(stream.embed, stream.name, stream.url);
      return true;
    } catch {
      s.streams.error = { code: 'player_failed', detail: '' };
      return false;
    }
  }
  function setPlayerOnTop(value) {
    s.settings = { ...$state.snapshot(s.settings), playerOnTop: !!value };
    return storeSettings();
  }
  return { loadFeed, loadAnnouncements, clearStreamsError, watchStream, setPlayerOnTop };
}
