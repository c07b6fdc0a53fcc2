// The statistics charts: scale, geometry, labels, the day cursor and the
// calendar days of the hub ("YYYY-MM-DD").
import { shortDayText } from '../format.js';

export const CHART = { height: 126, left: 46, right: 18, top: 8, base: 104, plot: 96, tipWidth: 190, labelX: 38, labelY: 119 };

// A "YYYY-MM-DD" day as local midnight, built from its parts (a parsed ISO
// date would be UTC midnight and show the day before west of Greenwich).
export function dayDate(day) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(day ?? ''));
  if (!m) return null;
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  return Number.isNaN(d.getTime()) ? null : d;
}
// The short day text of a day in a language ("01.03", "Mar 1").
export function shortDay(day, lang = 'ru') {
  const d = dayDate(day);
  return d ? shortDayText(d, lang) : '';
}
// The day number, the full month name and the short weekday in a language.
export function longDay(day, lang) {
  const d = dayDate(day);
  if (!d) return '';
  return new Intl.DateTimeFormat(lang, { day: 'numeric', month: 'long', weekday: 'short' }).format(d);
}

// The scale of a chart whose largest count is max.
export function chartScale(max) {
  const m = Math.max(0, Number(max) || 0);
  if (m <= 0) return { top: 1, step: 1, ticks: [0] };
  let step = 1;
  for (let p = 1; ; p *= 10) {
    const found = [1, 2, 5].map((k) => k * p).find((s) => m / s <= 4);
    if (found) {
      step = found;
      break;
    }
  }
  const top = step * Math.ceil(m / step);
  const ticks = [];
  for (let v = 0; v <= top; v += step) ticks.push(v);
  return { top, step, ticks };
}

// A tick label: the grouped number below 10,000, else compact notation with
// at most one fraction digit.
export function tickLabel(v, lang) {
  if (v < 10000) return new Intl.NumberFormat(lang).format(v);
  return new Intl.NumberFormat(lang, { notation: 'compact', maximumFractionDigits: 1 }).format(v);
}

// Every how many days a day label stands under the chart.
export const labelStep = (days) => (days <= 7 ? 1 : days <= 31 ? 5 : 15);
// Whether day i of n carries a label (counted back from the last day).
export const labelled = (i, n) => (n - 1 - i) % labelStep(n) === 0;

// The geometry of a chart of width w over n days.
export function chartGeometry(w, n) {
  const W = Math.max(0, Number(w) || 0);
  const inner = Math.max(0, W - CHART.left - CHART.right);
  const col = n > 0 ? inner / n : 0;
  const bar = Math.max(1, Math.min(24, col - 2));
  return { W, inner, col, bar };
}

export const yOf = (v, top) => CHART.base - (v / top) * CHART.plot;

// The bar of day i with count v, or null when the count is 0 or the chart
// has no room.
export function barShape(i, v, top, geo) {
  if (!(v > 0) || geo.col <= 0) return null;
  const x = CHART.left + i * geo.col + (geo.col - geo.bar) / 2;
  const h = Math.max(2, (v / top) * CHART.plot);
  const r = Math.min(4, geo.bar / 2, h);
  const y0 = CHART.base - h;
  const B = geo.bar;
  const d =
    `M${x},${CHART.base} V${y0 + r} Q${x},${y0} ${x + r},${y0} H${x + B - r} ` +
    `Q${x + B},${y0} ${x + B},${y0 + r} V${CHART.base} Z`;
  return { x, y: y0, w: B, h, r, d };
}

// The column under a pointer x (relative to the plot's left edge), or -1.
export function cursorAt(px, geo, n) {
  if (geo.col <= 0 || n <= 0) return -1;
  const i = Math.floor((px - CHART.left) / geo.col);
  return i >= 0 && i < n ? i : -1;
}

// The cursor band of day i, or null when the column has no width.
export function cursorBand(i, geo) {
  if (i == null || i < 0 || geo.col <= 0) return null;
  return { x: CHART.left + i * geo.col, y: CHART.top, w: geo.col, h: CHART.plot };
}

// The tip's left edge: centred on the column, never outside the drawing.
export function tipLeft(i, geo) {
  return Math.max(0, Math.min(geo.W - CHART.tipWidth, CHART.left + (i + 0.5) * geo.col - CHART.tipWidth / 2));
}

// The cursor after a key, or undefined for keys the chart leaves alone.
export function cursorKey(key, cursor, n) {
  if (n <= 0) return undefined;
  const at = cursor == null || cursor < 0 ? n - 1 : cursor;
  switch (key) {
    case 'ArrowLeft':
      return Math.max(0, at - 1);
    case 'ArrowRight':
      return Math.min(n - 1, at + 1);
    case 'Home':
      return 0;
    case 'End':
      return n - 1;
  }
  return undefined;
}
