import { describe, expect, test } from 'vitest';
import METHODS from '../../src/lib/methods.json';
import { methodId, fnv1a32 } from '../../src/lib/fnv.js';
import { createFacade, memberName, METHOD_NAMES } from '../../src/lib/facade.js';
import { createPreview } from '../../src/lib/preview/backend.js';

describe('method ids', () => {
  test('FNV-1a 32-bit reference values', () => {
    expect(fnv1a32('')).toBe(2166136261);
    expect(fnv1a32('a')).toBe(0xe40c292c);
    expect(fnv1a32('foobar')).toBe(0xbf9cf968);
  });

  // That it names exactly the application's methods is checked beside them,
  // by app_methods_test (PageTable).
  test('the table holds every method once, each under its binding id', () => {
    const ids = Object.values(METHODS);
    expect(ids.length).toBeGreaterThan(0);
    for (const [name, id] of Object.entries(METHODS)) expect(id, name).toBe(methodId(name));
    expect(new Set(ids).size).toBe(ids.length);
  });

  test('ids the application binds', () => {
    expect(METHODS.Info).toBe(3943185810);
    expect(METHODS.Settings).toBe(3630548879);
    expect(METHODS.SaveSettings).toBe(3784651466);
    expect(METHODS.HubStatus).toBe(4157342259);
    expect(METHODS.CheckHub).toBe(1277929793);
    expect(METHODS.OpenInBrowser).toBe(3523739303);
  });

  test('one facade member per method, in lower camel case; InstalledGames is games', () => {
    expect(memberName('SaveSettings')).toBe('saveSettings');
    expect(memberName('InstalledGames')).toBe('games');
    const rt = { callById: async () => null, on: () => () => {}, clipboard: { set: async () => {} } };
    const real = createFacade(rt);
    const preview = createPreview({ win: {} });
    try {
      for (const m of METHOD_NAMES) {
        expect(typeof real[memberName(m)], m).toBe('function');
        expect(typeof preview[memberName(m)], m).toBe('function');
      }
      for (const extra of ['copyText', 'mediaURL', 'onHubStatus', 'onAccount', 'onPublish', 'onNavigate', 'onLibraryMove', 'onCatalog', 'onGames', 'onDownloads', 'onUpdate']) {
        expect(typeof real[extra], extra).toBe('function');
        expect(typeof preview[extra], extra).toBe('function');
      }
      expect(real.preview).toBe(false);
      expect(preview.preview).toBe(true);
    } finally {
      preview.stop();
    }
  });
});

import { ICON_NAMES } from '../../src/lib/icons.js';
test('the icon set', () => {
  expect(ICON_NAMES).toEqual(
    'home library streams downloads profile settings refresh moon sun arrow telegram google mail device logout project alert external server plus copy back close check folder upload image users file eye shield trash box play journal search calendar rating up clock trend opened'.split(' '),
  );
});
