// The page's own texts as the screens render them, read from the rendered
// text (not the markup), in both languages on the preview: numbers and dates
// written in the page's language.
const SCREENS = ['home', 'announces', 'rating', 'library', 'streams', 'downloads', 'profile', 'settings', 'projects', 'moderation', 'nodes', 'audit'];

export default function ({ test, expect, waitFor, open, clean, ready }) {
  const visit = async (page, id) => {
    await page.click(`[data-nav=${id}]`);
    await waitFor(page, (i) => document.querySelector('[data-screen]')?.dataset.screen === i && !!document.querySelector('[data-screen] > *'), id, 'screen ' + id);
    // The screen's first loads settle.
    await waitFor(page, () => !document.querySelector('.area [role=status]'), null, id + ' loaded');
  };

  for (const lang of ['ru', 'en']) {
    test(`texts: numbers and dates in the page's language on every screen, ${lang}`, async () => {
      const page = await open('?backup=failed', { lang: lang === 'ru' ? 'ru-RU' : 'en-US' });
      await ready(page);
      const faults = [];
      for (const id of SCREENS) {
        if (!(await page.$(`[data-nav=${id}]`))) continue;
        await visit(page, id);
        const found = await page.evaluate((l) => {
          const out = [];
          const text = document.querySelector('.area').innerText;
          // A number of four digits or more that is not grouped (years aside).
          for (const m of text.matchAll(/(?<![\d\p{L}.,:/#_-])\d{4,}(?![\d\p{L}])/gu)) if (!/^(19|20)\d\d$/.test(m[0])) out.push('raw number ' + m[0]);
          // A day and month made by hand ("24.12") on the English page.
          if (l === 'en') for (const m of text.matchAll(/(?<![\d.])\d{2}\.\d{2}(?![\d.])/g)) out.push('hand-made date ' + m[0]);
          // A decimal point on the Russian page (versions have two points).
          if (l === 'ru') for (const m of text.matchAll(/(?<![\d.\p{L}])\d+\.\d+(?![\d.])/gu)) out.push('decimal point ' + m[0]);
          for (const el of document.querySelectorAll('.area input')) if (l === 'ru' && /^\d+\.\d+$/.test(el.value)) out.push('field ' + el.value);
          return out;
        }, lang);
        for (const f of found) faults.push(id + ': ' + f);
      }
      expect(faults.length === 0, [...new Set(faults)].slice(0, 12).join('; '));
      await clean(page);
    });
  }
}
