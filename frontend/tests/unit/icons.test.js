import { describe, expect, it } from 'vitest';
import { ICONS, ICON_NAMES, iconPath, iconShapes } from '../../src/lib/icons.js';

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
  it('an icon is one path: circles and rectangles become closed outlines of the same size', () => {
    const cases = [
      ['play', 'M7 4l13 8-13 8z'],
      // a circle: two half arcs from its leftmost point
      ['search', 'M4 11a7 7 0 1 0 14 0a7 7 0 1 0 -14 0zM20 20l-4-4'],
      // a rounded rectangle: edges between quarter arcs, clockwise from the top
      ['calendar', 'M5 5h14a2 2 0 0 1 2 2v12a2 2 0 0 1 -2 2h-14a2 2 0 0 1 -2 -2v-12a2 2 0 0 1 2 -2zM3 10h18M8 3v4M16 3v4'],
      ['nope', ''],
    ];
    for (const [name, d] of cases) expect(iconPath(name), name).toBe(d);
    // Every shape starts a subpath of its own with an absolute move, so the
    // joined outline never runs one shape into the next.
    for (const name of ICON_NAMES) {
      for (const s of iconShapes(name)) if (s.tag === 'path') expect(s.attrs.d, name).toMatch(/^M/);
      expect(iconPath(name).match(/M/g).length, name).toBeGreaterThanOrEqual(iconShapes(name).length);
    }
  });
});
