// The screens of the preview's administrator, each with what shows that its
// data arrived: every selector present and no loading marker left. A case
// that reads a screen reads it only then.
export const SCREENS = [
  ['home', ['[data-testid=home-game]', '[data-testid=stream-card]', '[data-testid=openings-today]']],
  ['announces', ['[data-testid=col-soon] [data-testid=vote-button]', '[data-testid=col-opened] [data-testid=vote-button]']],
  ['rating', ['[data-testid=podium]', '[data-testid=rating-table] [data-testid=vote-button]']],
  ['library', ['[data-testid=game-card]', '[data-testid=project-tile]']],
  ['streams', ['[data-testid=stream-card]']],
  ['downloads', ['[data-testid=job]']],
  ['profile', ['[data-testid=account-since]', '[data-testid=devices] .irow', '[data-testid=my-channels]']],
  ['settings', ['[data-testid=hub-state]', '[data-testid=update-row]']],
  ['projects', ['[data-testid=project-card]']],
  ['moderation', ['[data-testid=mod-project]']],
  ['nodes', ['[data-testid=node]', '[data-testid=release]', '[data-testid=backup-store]', '[data-testid=agents-node]']],
  ['audit', ['[data-testid=audit-entry]']],
];

// Waits for the data of the screen shown.
export async function arrived({ waitFor }, page, id) {
  const [, need] = SCREENS.find(([s]) => s === id);
  await waitFor(
    page,
    (sel) => sel.every((q) => document.querySelector(q)) && !document.querySelector('.area [role=status]') && ![...document.querySelectorAll('.area p, .area span')].some((e) => /^(Загрузка…|Loading…)$/.test(e.textContent.trim())),
    need,
    id + ' with its data',
  );
}

// Opens the screen from the sidebar and waits for its data.
export async function visit(kit, page, id) {
  await kit.screen(page, id);
  await arrived(kit, page, id);
}
