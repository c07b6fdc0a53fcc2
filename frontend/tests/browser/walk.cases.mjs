// The screens walked at the window sizes the app meets, in both languages
// and themes, on the preview: nothing scrolls sideways, no text is cut
// without an ellipsis, no key shows instead of its text. One screenshot per
// screen and window, each screen with its data in (signed out, the profile
// is the sign-in choice).
import { visit } from './screens.mjs';

const SIZES = [[1280, 800], [1500, 900], [1000, 640], [900, 600]];
const SCREENS = ['home', 'announces', 'rating', 'library', 'streams', 'downloads', 'profile', 'settings'];

export default function (kit) {
  const { test, expect, open, clean, shot, ready, screen } = kit;
  for (const theme of ['dark', 'light']) {
    for (const lang of ['ru', 'en']) {
      test(`walk: every screen at four sizes, ${lang}, ${theme}`, async () => {
        const page = await open('', { lang: lang === 'ru' ? 'ru-RU' : 'en-US', theme });
        await ready(page);
        const faults = [];
        for (const [w, h] of SIZES) {
          await page.setViewportSize({ width: w, height: h });
          for (const id of SCREENS) {
            if (id === 'profile') await screen(page, id);
            else await visit(kit, page, id);
            const found = await page.evaluate(() => {
              const out = [];
              const area = document.querySelector('.area');
              if (area.scrollWidth > area.clientWidth + 1) out.push('scrolls sideways by ' + (area.scrollWidth - area.clientWidth));
              for (const el of document.querySelectorAll('.shell *')) {
                const own = [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
                if (!own || el.getClientRects().length === 0) continue;
                const text = el.textContent.trim();
                if (/^[a-z]+(\.[a-zA-Z_]+)+$/.test(text)) out.push('key shown: ' + text);
                const cs = getComputedStyle(el);
                if (cs.overflowX !== 'visible' && el.scrollWidth > el.clientWidth + 1 && cs.textOverflow !== 'ellipsis' && !['INPUT', 'TEXTAREA', 'SELECT'].includes(el.tagName) && el !== area) out.push('cut: ' + text.slice(0, 40));
              }
              return out;
            });
            for (const f of found) faults.push(`${id} ${w}x${h}: ${f}`);
            await shot(page, `walk-${id}-${w}x${h}-${lang}-${theme}`);
          }
        }
        expect(faults.length === 0, faults.slice(0, 12).join('; '));
        await clean(page);
      });
    }
  }
}
