// Layout and keyboard cases measured in the real browser: what a user sees
// cut, squeezed or wrapped at the window sizes the app runs in, and where the
// focus goes when the content under it changes.
export default function ({ test, expect, waitFor, open, clean, shot, ready, onScreen, screen, signInAdmin }) {
  const focused = (page) => page.evaluate(() => {
    const a = document.activeElement;
    return a ? (a.dataset.testid || a.dataset.nav || a.tagName.toLowerCase()) + '|' + a.textContent.trim().slice(0, 60) : '';
  });

  for (const [w, h] of [[1280, 800], [1366, 768], [1100, 700]]) {
    test(`announces at ${w}x${h}: names give way with an ellipsis, the library shortcut stays, the tooltip holds the name`, async () => {
      const page = await open();
      await page.setViewportSize({ width: w, height: h });
      await ready(page);
      await screen(page, 'announces');
      await page.waitForSelector('[data-testid=col-soon] .row');
      const rows = await page.$$eval('.row', (list) =>
        list.map((r) => {
          const name = r.querySelector('.sname__link, .sname__text');
          const lib = r.querySelector('.sname__lib');
          const cs = getComputedStyle(name);
          const rr = r.getBoundingClientRect();
          const lr = lib?.getBoundingClientRect();
          return {
            text: name.textContent,
            title: name.getAttribute('title') ?? '',
            cut: name.scrollWidth > name.clientWidth + 1,
            ellipsis: cs.textOverflow === 'ellipsis' && cs.whiteSpace === 'nowrap',
            width: name.getBoundingClientRect().width,
            libInside: !lr || (lr.width > 0 && lr.left >= rr.left && lr.right <= rr.right),
          };
        }),
      );
      expect(rows.length > 3, 'rows');
      // a name that gives way keeps 90 px; a short one whole is as wide as it is
      const bad = rows.filter((r) => (r.cut && !r.ellipsis) || !r.libInside || !r.title.startsWith(r.text) || (r.cut && r.width < 90));
      expect(bad.length === 0, 'names: ' + JSON.stringify(bad.slice(0, 3)));
      await shot(page, `layout-announces-${w}`);
      await clean(page);
    });
  }

  test('the smallest window 1000x640: every sidebar entry of an administrator is whole; shorter, a shade says the list scrolls', async () => {
    const page = await open();
    await page.setViewportSize({ width: 1000, height: 640 });
    await ready(page);
    await signInAdmin(page);
    await page.waitForSelector('[data-nav=projects]');
    const at640 = await page.evaluate(() => {
      const lists = document.querySelector('[data-testid=sidebar-lists]');
      const box = lists.getBoundingClientRect();
      const cut = [...lists.querySelectorAll('[data-nav]')].filter((e) => {
        const r = e.getBoundingClientRect();
        return r.bottom > box.bottom + 0.5 || r.top < box.top - 0.5;
      });
      return { cut: cut.map((e) => e.dataset.nav), scrolls: lists.scrollHeight > lists.clientHeight };
    });
    expect(at640.cut.length === 0 && !at640.scrolls, '640 px high: ' + JSON.stringify(at640));
    await shot(page, 'layout-sidebar-1000x640');
    await page.setViewportSize({ width: 1000, height: 480 });
    const at480 = await page.evaluate(() => {
      const lists = document.querySelector('[data-testid=sidebar-lists]');
      const cs = getComputedStyle(lists);
      return { scrolls: lists.scrollHeight > lists.clientHeight, shades: (cs.backgroundImage.match(/gradient/g) ?? []).length, attach: cs.backgroundAttachment };
    });
    expect(at480.scrolls && at480.shades === 4 && at480.attach.includes('local') && at480.attach.includes('scroll'), '480 px high: ' + JSON.stringify(at480));
    await shot(page, 'layout-sidebar-1000x480');
    await clean(page);
  });

  test('rating at 900x600: the podium fits, nothing scrolls sideways', async () => {
    const page = await open('', { lang: 'en-US' });
    await page.setViewportSize({ width: 900, height: 600 });
    await ready(page);
    await screen(page, 'rating');
    await page.waitForSelector('[data-testid=podium]');
    const m = await page.evaluate(() => {
      const area = document.querySelector('.area');
      const right = area.getBoundingClientRect().right;
      return { sideways: area.scrollWidth - area.clientWidth, out: [...document.querySelectorAll('[data-testid=podium]')].filter((p) => p.getBoundingClientRect().right > right + 0.5).length };
    });
    expect(m.sideways <= 0 && m.out === 0, JSON.stringify(m));
    await shot(page, 'layout-rating-900');
    await clean(page);
  });

  test('stream cards in Russian at 1280: the two buttons share one row, the cards of a row one height', async () => {
    const page = await open();
    await ready(page);
    await screen(page, 'streams');
    await page.waitForSelector('[data-testid=stream-card]');
    const cards = await page.$$eval('[data-testid=stream-card]', (list) =>
      list.map((c) => {
        const b = [...c.querySelectorAll('.scard__foot .btn')].map((x) => x.getBoundingClientRect());
        const r = c.getBoundingClientRect();
        const label = c.querySelector('.scard__open') ?? c.querySelectorAll('.scard__foot .btn')[1];
        return { top: Math.round(r.top), height: Math.round(r.height), oneRow: b.length === 2 && Math.abs(b[0].top - b[1].top) < 1, whole: label.scrollWidth <= label.clientWidth + 1 };
      }),
    );
    expect(cards.every((c) => c.oneRow), 'buttons on one row: ' + JSON.stringify(cards));
    const first = cards.filter((c) => c.top === cards[0].top);
    expect(first.every((c) => c.height === first[0].height), 'one height: ' + JSON.stringify(first));
    expect(cards.every((c) => c.whole), 'the platform label whole at 1280: ' + JSON.stringify(cards));
    await shot(page, 'layout-streams-ru-1280');
    await clean(page);
  });

  test('the journal at 900 px: the search field keeps a usable width', async () => {
    const page = await open();
    await page.setViewportSize({ width: 900, height: 600 });
    await ready(page);
    await signInAdmin(page);
    await screen(page, 'audit');
    await page.waitForSelector('[data-testid=audit-search]');
    const width = await page.evaluate(() => document.querySelector('[data-testid=audit-search]').getBoundingClientRect().width);
    expect(width >= 240, 'search width ' + width);
    await shot(page, 'layout-audit-900');
    await clean(page);
  });

  test('vote dialog, name step: the buttons stand apart from the field; the heading names the server as the place', async () => {
    const acc = { status: 'signedIn', me: { user: { id: '5', name: 'Ann', createdAt: '2025-01-01T00:00:00Z' }, identities: [], roles: { admin: false, projects: 0 } }, stale: false, notice: '', providers: { telegram: true, google: true, email: true }, login: { phase: '' } };
    const page = await open('', {
      lang: 'en-US',
      bench: {
        script: (a) => {
          const list = { enabled: true, now: '2026-01-15T12:00:00Z', updatedAt: '', stale: false, chronicles: [], totals: { servers: 1, votes: 5 }, period: 'month', servers: [{ id: 7, name: 'L2-Server1.example', title: 'x50', website: 'https://l2.example', chronicle: 'Interlude', chronicleSlug: 'interlude', rate: 'x50', opensOn: '2026-01-10', registered: '2020-01-01', players: 10, votes: 5, votesTotal: 5, tier: 0, inRating: true, projectId: 0 }] };
          const vs = { enabled: true, telegram: true, canVote: true, nextVoteAt: null, votedServerId: 0, character: '', servers: [] };
          window.TavrinBench.start({ defaults: { Account: a, SiteRating: list, SiteAnnounces: list, VoteState: vs, VoteOptions: vs, Settings: { theme: 'dark', language: 'en', libraryDir: '', parallel: 6, speedLimitKb: 0, copyFiles: false, cacheDays: 90, cacheMaxGb: 0, autoUpdate: false, playerOnTop: false, revision: 0 } } });
        },
        arg: acc,
      },
    });
    await ready(page);
    await screen(page, 'rating');
    await page.click('[data-testid=rating-table] [data-testid=vote-button]');
    await waitFor(page, () => document.querySelector('[data-testid=vote-dialog]')?.dataset.step === 'nick', null, 'name step');
    const m = await page.evaluate(() => {
      const input = document.querySelector('[data-testid=vote-nick]').getBoundingClientRect();
      const next = document.querySelector('[data-testid=vote-nick-next]').getBoundingClientRect();
      return { gap: next.top - input.bottom, heading: document.querySelector('#vote-title').textContent };
    });
    expect(m.gap >= 8, 'gap ' + m.gap);
    expect(m.heading === 'Your character on L2-Server1.example', 'heading ' + m.heading);
    await shot(page, 'layout-vote-name-step');
    await clean(page);
  });

  test('keyboard: the focus goes to the new content when a screen or project opens and when its opener is gone', async () => {
    const page = await open('?update=available');
    await ready(page);
    // a screen chosen in the sidebar: the page title
    await page.focus('[data-nav=library]');
    await page.keyboard.press('Enter');
    await onScreen(page, 'library');
    await waitFor(page, () => document.activeElement?.matches('[data-page-title]'), null, 'the library title focused');
    // a project opened from its tile: its heading; back: the page title
    await page.waitForSelector('[data-testid=project-tile] button');
    await page.focus('[data-testid=project-tile] button');
    await page.keyboard.press('Enter');
    await waitFor(page, () => document.activeElement?.dataset.testid === 'project-name', null, 'the project heading focused');
    await page.focus('[data-testid=library-back]');
    await page.keyboard.press('Enter');
    await waitFor(page, () => document.activeElement?.matches('[data-page-title]'), null, 'the title focused after back');
    // the update dialog from the offer row: the row goes with it, Escape
    // leaves the focus on the hub indicator
    await page.focus('[data-testid=update-offer] button');
    await page.keyboard.press('Enter');
    await page.waitForSelector('[data-testid=update-dialog]');
    await page.keyboard.press('Escape');
    await waitFor(page, () => !document.querySelector('[data-testid=update-dialog]'), null, 'dialog closed');
    expect((await focused(page)).startsWith('hub-indicator'), 'after Escape: ' + (await focused(page)));
    // Sign in with Telegram: the waiting panel's heading
    await screen(page, 'profile');
    await page.focus('[data-provider=telegram]');
    await page.keyboard.press('Enter');
    await waitFor(page, () => document.activeElement && document.activeElement !== document.body && document.activeElement.closest('[data-screen=profile]') && !document.activeElement.matches('[data-provider]'), null, 'focus in the waiting panel');
    const at = await focused(page);
    expect(!at.startsWith('body'), 'after the sign-in button went: ' + at);
    await shot(page, 'layout-focus-signin');
    await clean(page);
  });
}
