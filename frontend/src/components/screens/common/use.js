// Small helpers the screens share: the jump to a project in the library and
// whether the catalog holds a project.
export function openProjectIn(page, id) {
  page.openPage('library');
  page.openLibraryProject(id);
}
export const catalogHas = (page, id) => (page.state.library.catalog.data ?? []).some((p) => String(p.id) === String(id) && String(id) !== '0');
