// States whose words are easily lost: a label without its value, an empty
// list's sentence, a fault's own reason. Each state rendered in the browser
// and read as shown.
const DAY = /\d{1,2} (янв|февр|мар|апр|мая|июн|июл|авг|сент|окт|нояб|дек)\.? \d{4}/;

export default function ({ test, expect, waitFor, open, clean, shot, ready, screen, signInAdmin }) {
  const signedIn = (createdAt) => ({
    status: 'signedIn',
    me: { user: { id: '9007199254740993', name: 'Игрок', createdAt }, identities: [], roles: { admin: false, projects: 0 } },
    stale: false,
    notice: '',
    providers: { telegram: true, google: true, email: true },
    login: { phase: '' },
  });
  const session = (id, lastSeenAt, current) => ({ id, device: 'PC-' + id, appVersion: '1.4.2', ip: '192.0.2.1', current, createdAt: '2026-01-10T08:00:00Z', lastSeenAt });

  test('states: the profile leaves out a date it does not have, and shows one it has', async () => {
    const cases = [
      // [createdAt, a session's lastSeenAt, "В Tavrin с" shown, "Был в сети" shown]
      ['', '', false, false],
      ['2024-03-18T10:00:00Z', '2026-01-15T08:00:00Z', true, true],
    ];
    for (const [createdAt, lastSeenAt, since, seen] of cases) {
      const page = await open('', {
        bench: {
          script: ([acc, sessions]) => window.TavrinBench.start({ defaults: { Account: acc, Devices: { sessions } } }),
          arg: [signedIn(createdAt), [session('1', lastSeenAt, true), session('2', lastSeenAt, false)]],
        },
      });
      await ready(page);
      await screen(page, 'profile');
      await waitFor(page, () => document.querySelectorAll('[data-testid=devices] .irow').length === 2, null, 'the sessions');
      const shown = await page.evaluate(() => ({
        head: document.querySelector('[data-testid=account]').innerText,
        since: document.querySelector('[data-testid=account-since]')?.innerText ?? null,
        devices: document.querySelector('[data-testid=devices]').innerText,
      }));
      const what = JSON.stringify({ createdAt, lastSeenAt, shown });
      expect(since ? DAY.test(shown.since) : shown.since === null && !shown.head.includes('В Tavrin с'), 'since: ' + what);
      const lines = shown.devices.match(/Был в сети[^\n·]*/g) ?? [];
      expect(seen ? lines.length === 2 && lines.every((l) => DAY.test(l)) : lines.length === 0, 'last active: ' + what);
      await clean(page);
    }
  });

  test('states: the empty downloads screen says what will show there', async () => {
    const page = await open('', { bench: { script: () => window.TavrinBench.start() } });
    await ready(page);
    await screen(page, 'downloads');
    await waitFor(page, () => window.TavrinBench.script.callsOf('Downloads').some((c) => c.done) && document.querySelector('[data-testid=downloads-empty]'), null, 'the empty downloads');
    await shot(page, 'downloads-empty');
    const shown = await page.locator('[data-testid=downloads-empty]').innerText();
    for (const want of ['Сейчас ничего не скачивается', 'Здесь появятся установки, обновления и проверки игр.', 'В библиотеку']) expect(shown.includes(want), `"${want}" missing from: ${shown}`);
    await clean(page);
  });

  test('states: a library folder refused as a file is named so, not by the general reason', async () => {
    const page = await open('', {
      bench: {
        script: () => {
          const s = window.TavrinBench.start();
          s.answer('LibraryChoices', [{ dir: '/home/u/Tavrin', freeBytes: 2 ** 33, plain: true }]);
          s.fail('SetLibraryDir', 'library_unavailable: not_folder');
        },
      },
    });
    await ready(page);
    await screen(page, 'settings');
    await page.click('[data-testid=library-choose]');
    await page.click('[data-testid=install-confirm]');
    await page.waitForSelector('[data-testid=install-error-text]');
    const shown = await page.locator('[data-testid=install-error-text]').innerText();
    expect(shown === 'По этому пути лежит файл, а не папка. Выберите другую папку.', 'reason: ' + shown);
    await clean(page);
  });

  const EN_DAY = /(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{1,2}, \d{4}/;
  const NODE_TEXTS = {
    ru: [
      // [node, what it must read]
      ['rix-1', new RegExp('НЕ НА СВЯЗИ[\\s\\S]*Был на связи: ' + DAY.source)],
      ['rix-1', new RegExp('С ' + DAY.source + '[^\\n]* узел не выходит на связь\\.')],
      // the date closes the sentence with its own "г."
      ['hel-1', new RegExp('Трафик на этот период исчерпан; узел снова заработает ' + DAY.source + ' г\\.$', 'm')],
    ],
    en: [
      ['rix-1', new RegExp('OFFLINE[\\s\\S]*Last seen: ' + EN_DAY.source)],
      ['hel-1', new RegExp('The traffic for this period is used up; the node works again on ' + EN_DAY.source + '\\.$', 'm')],
    ],
  };
  for (const [lang, cases] of Object.entries(NODE_TEXTS)) {
    test(`states: a node tells when it was last in touch and when its traffic comes back, ${lang}`, async () => {
      const page = await open('?backup=failed', { lang: lang === 'ru' ? 'ru-RU' : 'en-US' });
      await ready(page);
      await signInAdmin(page);
      await screen(page, 'nodes');
      await waitFor(page, () => document.querySelectorAll('[data-testid=node]').length >= 6, null, 'the nodes');
      const nodes = await page.evaluate(() => Object.fromEntries([...document.querySelectorAll('[data-testid=node]')].map((n) => [n.querySelector('[data-testid=node-name]').innerText.trim(), n.innerText])));
      for (const [name, want] of cases) expect(want.test(nodes[name] ?? ''), `${name} does not read ${want}: ${nodes[name]}`);
      // No fact without its value ("Был на связи:" at a line's end).
      for (const [name, text] of Object.entries(nodes)) expect(!/:\s*(·|\n|$)/.test(text), `${name}: a label without its value: ${text}`);
      await clean(page);
    });
  }
}
