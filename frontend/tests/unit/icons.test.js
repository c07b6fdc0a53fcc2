import { describe, expect, it } from 'vitest';
import { ICONS, ICON_NAMES, iconShapes } from '../../src/lib/icons.js';

const toMarkup = (shapes) =>
  shapes.map((s) => `<${s.tag}${Object.entries(s.attrs).map(([k, v]) => ` ${k}="${v}"`).join('')}/>`).join('');

describe('icons', () => {
  it('every icon turns into shapes that say exactly what its markup says', () => {
    for (const name of ICON_NAMES) {
      const shapes = iconShapes(name);
      expect(shapes.length, name).toBeGreaterThan(0);
      expect(toMarkup(shapes), name).toBe(ICONS[name]);
    }
  });
  it('an unknown or inherited name draws nothing', () => {
    expect(iconShapes('nope')).toEqual([]);
    expect(iconShapes('constructor')).toEqual([]);
  });
});
