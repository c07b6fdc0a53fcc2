// The page's own texts as the screens render them, read from the rendered
// text (not the markup), in both languages on the preview: numbers and dates
// written in the page's language.
const SCREENS = ['home', 'announces', 'rating', 'library', 'streams', 'downloads', 'profile', 'settings', 'projects', 'moderation', 'nodes', 'audit'];

export default function ({ test, expect, waitFor, open, clean, ready, screen, signInAdmin }) {
  const visit = async (page, id) => {
    await screen(page, id);
    // The screen's first loads settle.
    await waitFor(page, () => !document.querySelector('.area [role=status]'), null, id + ' loaded');
  };

  for (const lang of ['ru', 'en']) {
    test(`texts: numbers and dates in the page's language on every screen, ${lang}`, async () => {
      const page = await open('?backup=failed', { lang: lang === 'ru' ? 'ru-RU' : 'en-US' });
      await ready(page);
      // The preview starts signed out; its administrator sees every screen,
      // the consoles among them.
      await signInAdmin(page);
      const faults = [];
      const look = async (where) => {
        const found = await page.evaluate((l) => {
          const out = [];
          // What names a thing by its number (the journal's "Канал 8803") is no count.
          let text = document.querySelector('.area').innerText;
          for (const el of document.querySelectorAll('.area [data-ident]')) text = text.replace(el.innerText, ' ');
          // The charts' labels are drawn text.
          for (const el of document.querySelectorAll('.area svg text')) text += '\n' + el.textContent;
          // A number of four digits or more that is not grouped (years aside).
          for (const m of text.matchAll(/(?<![\d\p{L}.,:/#_-])\d{4,}(?![\d\p{L}])/gu)) if (!/^(19|20)\d\d$/.test(m[0])) out.push('raw number ' + m[0]);
          // A day and month made by hand ("24.12") on the English page.
          if (l === 'en') for (const m of text.matchAll(/(?<![\d.])\d{2}\.\d{2}(?![\d.])/g)) out.push('hand-made date ' + m[0]);
          // A decimal point on the Russian page (versions have two points; "18.11" is its short day).
          const day = /^(0[1-9]|[12]\d|3[01])\.(0[1-9]|1[0-2])$/;
          if (l === 'ru') for (const m of text.matchAll(/(?<![\d.\p{L}])\d+\.\d+(?![\d.])/gu)) if (!day.test(m[0])) out.push('decimal point ' + m[0]);
          for (const el of document.querySelectorAll('.area input')) if (l === 'ru' && /^\d+\.\d+$/.test(el.value)) out.push('field ' + el.value);
          return out;
        }, lang);
        for (const f of found) faults.push(where + ': ' + f);
      };
      for (const id of SCREENS) {
        await visit(page, id);
        await look(id);
      }
      // A project's statistics: the range and the chart's days.
      await visit(page, 'projects');
      await page.click('[data-testid=project-card]');
      await page.click('[data-tab=stats]');
      await page.waitForSelector('[data-testid=stats-range]');
      await page.waitForSelector('[data-testid=stats-chart] svg text');
      await look('statistics');
      expect(faults.length === 0, [...new Set(faults)].slice(0, 12).join('; '));
      await clean(page);
    });
  }
}
