// The stream feed, the openings and the player: page actions.
import { pageError } from '../defaults.js';

export function createStreamActions({ s, facade, load, changeSettings }) {
  const f = () => facade();
  const loadFeed = (force = false) =>
    load(
      () => s.streams.feed,
      async (fc) => {
        const r = await fc.streams(force);
        s.streams.platforms = r?.platforms ?? [];
        return r?.streams ?? [];
      },
    );
  const loadAnnouncements = (force = false) =>
    load(
      () => s.streams.announce,
      async (fc) => {
        const r = await fc.announcements(force);
        s.streams.now = r?.now ?? '';
        return r?.servers ?? [];
      },
    );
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
  const setPlayerOnTop = (value) => changeSettings({ playerOnTop: !!value });
  return { loadFeed, loadAnnouncements, clearStreamsError, watchStream, setPlayerOnTop };
}
