// The screens other than home are scripts of their own, fetched when first
// shown: the first screen waits only for the frame and home.
// By page id; a test may stand a failing fetch in for one.
export const loaders = {
  library: () => import('./library/LibraryScreen.svelte'),
  downloads: () => import('./library/DownloadsScreen.svelte'),
  settings: () => import('./settings/SettingsScreen.svelte'),
  projects: () => import('./owner/ProjectsPage.svelte'),
  moderation: () => import('./admin/Moderation.svelte'),
  audit: () => import('./admin/Audit.svelte'),
  nodes: () => import('./nodes/NodesPage.svelte'),
  streams: () => import('./streams/Streams.svelte'),
  announces: () => import('./site/Announces.svelte'),
  rating: () => import('./site/Rating.svelte'),
  profile: () => import('./profile/Profile.svelte'),
};

// The loaded screens by page id, and those whose script failed to load (the
// screen then offers to try again).
export const loadedScreens = $state({});
export const failedScreens = $state({});

const pending = {};
export function loadScreen(id) {
  if (loadedScreens[id] || !loaders[id]) return Promise.resolve();
  pending[id] ??= loaders[id]().then(
    (m) => {
      loadedScreens[id] = m.default;
      delete failedScreens[id];
    },
    () => {
      // the next showing, or the retry, tries again
      delete pending[id];
      failedScreens[id] = true;
    },
  );
  return pending[id];
}

export function retryScreen(id) {
  delete failedScreens[id];
  return loadScreen(id);
}

// Every screen loaded, for tests that switch screens on a fake clock.
export const loadAllScreens = () => Promise.all(Object.keys(loaders).map(loadScreen));
