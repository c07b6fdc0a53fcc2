// Small helpers the screens share: the catalog fetch and the jump to a
// project in the library, when the library screens provide them.
export function fetchCatalogOf(page) {
  if (typeof page.fetchCatalog === 'function') return page.fetchCatalog();
  const f = page.facade;
  if (!f || page.state.library.catalog.loading) return;
  page.state.library.catalog.loading = true;
  return Promise.resolve()
    .then(() => f.catalog(false))
    .then((r) => page.applyCatalog(r?.projects ?? []))
    .catch(() => {})
    .finally(() => (page.state.library.catalog.loading = false));
}
export function openProjectIn(page, id) {
  page.openPage('library');
  if (typeof page.openLibraryProject === 'function') page.openLibraryProject(id);
}
export const catalogHas = (page, id) => (page.state.library.catalog.data ?? []).some((p) => String(p.id) === String(id) && String(id) !== '0');
