// Default records of the page state, built fresh each time one is needed.
import { emptyPageError } from './errors.js';

export const PAGE_IDS = ['home', 'announces', 'rating', 'library', 'streams', 'downloads', 'profile', 'settings', 'projects', 'moderation', 'nodes', 'audit'];

export const slot = () => ({ data: null, loading: false, error: '' });
export const pageError = emptyPageError;

export const hubDefault = () => ({ state: 'checking', reason: '', httpStatus: 0, latencyMs: 0, hubVersion: '', checkedAt: '', url: '' });
export const loginDefault = () => ({ phase: '', provider: '', link: false, verifyCode: '', qr: '', expiresAt: '', email: '', resendAt: '', error: '' });
export const accountDefault = () => ({
  status: 'unknown',
  me: null,
  stale: false,
  notice: '',
  providers: { telegram: false, google: false, email: false },
  login: loginDefault(),
});
export const publishDefault = () => ({
  phase: 'idle',
  projectId: 0,
  packageId: 0,
  path: '',
  scan: { listing: false, files: 0, filesTotal: 0, bytes: 0, bytesTotal: 0, current: '' },
  summary: null,
  version: null,
  upload: { filesTotal: 0, filesDone: 0, bytesTotal: 0, bytesDone: 0, speed: 0, current: '', waiting: false, detour: [] },
  error: '',
  errorDetail: '',
  canResume: false,
});
export const updateDefault = () => ({
  phase: 'idle', current: '', version: '', mandatory: false, draft: false, notes: '', size: 0, done: 0,
  error: '', updatedFrom: '', failedVersion: '', checkedAt: 0,
});
export const settingsDefault = () => ({
  theme: 'dark', language: '', libraryDir: '', parallel: 6, speedLimitKb: 0, copyFiles: false,
  cacheDays: 90, cacheMaxGb: 0, autoUpdate: false, playerOnTop: false, revision: 0,
});
export const moveDefault = () => ({
  active: false, stopping: false, from: '', to: '', phase: '', files: 0, filesDone: 0, bytes: 0, bytesDone: 0,
  result: '', problem: '', detail: '', leftover: false, recovered: false,
});
export const installDefault = () => ({
  open: false, packageId: 0, reviewProjectId: 0, step: '', choices: [], dir: '', refused: '', plan: null, source: '', loading: false, error: pageError(),
});
export const voteDialogDefault = () => ({ open: false, server: null, step: 'loading', choices: [], target: null, character: '', busy: false, error: '', result: null });
export const projectDefault = () => ({ id: 0, from: '', data: null, loading: false, error: '' });
export const emailFormDefault = () => ({ open: false, address: '', busy: false, error: '', retryAt: 0 });

export const libraryDefault = () => ({
  state: null,
  catalog: slot(),
  games: [],
  jobs: [],
  page: { id: 0, data: null, loading: false, error: '' },
  busy: false,
  error: pageError(),
  cache: null,
  move: moveDefault(),
  movePlan: null,
  moveBusy: false,
  moveError: pageError(),
  reset: null,
  resetDone: false,
  lostBusy: false,
  lostError: pageError(),
});

export function pageStateDefault() {
  return {
    page: 'home',
    ready: false,
    preview: false,
    info: null,
    theme: 'dark',
    language: '',
    hub: hubDefault(),
    checking: false,
    saveFailed: false,
    account: accountDefault(),
    devices: slot(),
    projects: slot(),
    accountError: '',
    accountBusy: false,
    emailForm: emailFormDefault(),
    nodes: slot(),
    nodeBusy: false,
    nodeError: pageError(),
    managed: slot(),
    project: projectDefault(),
    projectBusy: false,
    projectError: pageError(),
    publish: publishDefault(),
    adminSummary: { review: 0, requests: 0 },
    settings: settingsDefault(),
    library: libraryDefault(),
    install: installDefault(),
    streams: { feed: slot(), platforms: [], announce: slot(), now: '', mine: slot(), busy: false, error: pageError() },
    site: {
      announces: slot(),
      rating: { day: slot(), week: slot(), month: slot(), all: slot() },
      announcesView: { chronicle: '', query: '', sort: 'date' },
      ratingView: { chronicle: '', query: '', sort: 'votes', period: 'month', page: 1 },
      error: '',
    },
    vote: { state: null, dialog: voteDialogDefault() },
    update: updateDefault(),
    updateOpen: false,
    updateLater: false,
    updateChecking: false,
    updateError: '',
    releases: slot(),
    releaseBusy: false,
    releaseError: pageError(),
    backup: slot(),
  };
}
