// The back-end facade: one member per service method, on top of the page
// runtime that the application injects as window.tavrin.
import METHODS from './methods.json';

export const METHOD_NAMES = Object.keys(METHODS);

// The facade member of a method: its name in lower camel case; the one other
// name is `games` for InstalledGames.
export function memberName(method) {
  if (method === 'InstalledGames') return 'games';
  return method[0].toLowerCase() + method.slice(1);
}

export const EVENTS = {
  onHubStatus: 'hub:status',
  onAccount: 'account:changed',
  onPublish: 'publish:state',
  onNavigate: 'app:navigate',
  onLibraryMove: 'library:move',
  onCatalog: 'library:catalog',
  onGames: 'library:games',
  onDownloads: 'library:jobs',
  onUpdate: 'update:state',
};

// A failure as an Error whose message is the back end's text; anything that
// is not an error object is read as its string form.
export function asError(err) {
  if (err instanceof Error) return err;
  if (err == null) return new Error('');
  if (err && typeof err === 'object' && typeof err.message === 'string') return new Error(err.message);
  return new Error(String(err));
}

const orEmpty = (v) => (v == null ? [] : v);
// The methods whose answer is a list, [] when the back end sends none.
const LIST_METHODS = new Set(['LibraryChoices', 'InstalledGames', 'Downloads', 'SearchProjects', 'ProjectChannels', 'HideProjectChannel']);

// The members whose answers the page reshapes.
function reshape(f, call) {
  const list = (name) => async (...a) => orEmpty(await call(name, ...a));
  f.copySignInLink = async () => {
    try {
      await call('CopySignInLink');
      return true;
    } catch {
      return false;
    }
  };
  f.devices = async () => orEmpty((await call('Devices'))?.sessions);
  f.projectMembers = async (...a) => orEmpty((await call('ProjectMembers', ...a))?.members);
  f.adminPublications = async (...a) => orEmpty((await call('AdminPublications', ...a))?.items);
  for (const m of LIST_METHODS) f[memberName(m)] = list(m);
  f.projectStats = async (...a) => {
    const r = (await call('ProjectStats', ...a)) ?? {};
    return {
      ...r,
      days: orEmpty(r.days),
      packages: orEmpty(r.packages).map((p) => ({ ...p, days: orEmpty(p?.days) })),
    };
  };
  f.pickProjectImage = async (...a) => {
    const r = await call('PickProjectImage', ...a);
    return r?.cancelled ? null : (r?.media ?? null);
  };
  const siteList = (r) => ({ ...(r ?? {}), servers: orEmpty(r?.servers), chronicles: orEmpty(r?.chronicles), period: r?.period ?? '' });
  f.siteAnnounces = async (...a) => siteList(await call('SiteAnnounces', ...a));
  f.siteRating = async (...a) => siteList(await call('SiteRating', ...a));
  f.voteState = async (...a) => {
    const r = await call('VoteState', ...a);
    return { ...(r ?? {}), servers: orEmpty(r?.servers) };
  };
  f.voteOptions = async (...a) => {
    const r = await call('VoteOptions', ...a);
    return { ...(r ?? {}), servers: orEmpty(r?.servers) };
  };
}

export function mediaURL(path) {
  return typeof path === 'string' && path.startsWith('/media/') ? '/hubmedia/' + path.slice('/media/'.length) : '';
}

// Deliveries of answers and events while `held()` returns a promise: they
// wait for it, then each goes out in a task of its own, in the order they
// came (so that what one sets off runs before the next arrives, as without
// the wait); those that come while the queue goes out join its end.
// `waiting()` tells whether a delivery now would wait.
function deliveries(held) {
  let queued = 0;
  const waiting = () => queued > 0 || held() !== null;
  const send = (deliver) => {
    if (!waiting()) return deliver();
    const wait = held();
    queued++;
    const out = () =>
      setTimeout(() => {
        queued--;
        deliver();
      }, 0);
    if (wait) wait.then(out);
    else out();
  };
  return { send, waiting };
}

// The real facade over a page runtime { callById, on, clipboard }. `held`,
// when given, returns a promise while answers and events are to wait, or
// null.
export function createFacade(rt, held = () => null) {
  const { send, waiting } = deliveries(held);
  // An answer waits only while deliveries are held back: a call otherwise
  // costs nothing more than the runtime's own.
  const call = async (name, ...args) => {
    let answer;
    try {
      answer = await rt.callById(METHODS[name], ...args);
    } catch (err) {
      if (waiting()) await new Promise((resolve) => send(resolve));
      throw asError(err);
    }
    if (waiting()) await new Promise((resolve) => send(resolve));
    return answer;
  };
  const f = { preview: false };
  for (const m of METHOD_NAMES) f[memberName(m)] = (...a) => call(m, ...a);
  reshape(f, call);
  f.copyText = async (text) => {
    try {
      const ok = await rt.clipboard.set(text);
      return ok !== false;
    } catch {
      return false;
    }
  };
  f.mediaURL = mediaURL;
  for (const [member, event] of Object.entries(EVENTS)) {
    const listOnly = member === 'onGames' || member === 'onDownloads';
    f[member] = (cb) =>
      rt.on(event, (v) =>
        send(() => {
          try {
            cb(listOnly ? orEmpty(v) : v);
          } catch (e) {
            console.error('event listener of ' + event + ' failed:', e);
          }
        }),
      );
  }
  return f;
}

// The answers of the first calls that the application put into the page's
// document (an element of JSON data, method name to answer), by facade
// member and shaped as the members shape them; {} when there are none.
export const FIRST_ANSWERS_ID = 'first-answers';
export function firstAnswers(win) {
  let all;
  try {
    all = JSON.parse(win?.document?.getElementById?.(FIRST_ANSWERS_ID)?.textContent ?? '');
  } catch {
    return {};
  }
  if (!all || typeof all !== 'object' || Array.isArray(all)) return {};
  const out = {};
  for (const [method, value] of Object.entries(all)) {
    if (!Object.hasOwn(METHODS, method)) continue;
    out[memberName(method)] = LIST_METHODS.has(method) ? orEmpty(value) : value;
  }
  return out;
}

// The application's runtime, or null when the page runs without it.
export function pageRuntime(win) {
  const rt = win?.tavrin;
  return rt && typeof rt.callById === 'function' && typeof rt.on === 'function' ? rt : null;
}
