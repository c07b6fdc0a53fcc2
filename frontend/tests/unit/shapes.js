// The difference in shape between a real answer and another one: the key
// sets and the value types, all the way down, not the values. A null on
// either side says nothing of the type; an id may be a number or its decimal
// text (ids beyond 2^53 travel as text); list items are compared with the
// real list's first item. Keys in `optional` may be left out on either side
// (the records drop them when empty); the values of keys in `maps` are maps
// whose keys are data, so only their values' types count.
const kind = (v) => (v === null || v === undefined ? 'null' : Array.isArray(v) ? 'array' : typeof v === 'string' && /^\d+$/.test(v) ? 'digits' : typeof v);
const same = (a, b) => a === b || (a === 'number' && b === 'digits') || (a === 'digits' && b === 'number') || (a === 'digits' && b === 'string') || (a === 'string' && b === 'digits');

export function shapeDrift(real, other, at = '', { optional = new Set(), maps = new Set() } = {}) {
  const o = { optional, maps };
  const kr = kind(real);
  const ko = kind(other);
  if (kr === 'null' || ko === 'null') return [];
  if (!same(kr, ko)) return [`${at}: ${ko} where the record has ${kr}`];
  if (kr === 'array') {
    if (real.length === 0) return [];
    return other.flatMap((item, i) => shapeDrift(real[0], item, `${at}[${i}]`, o));
  }
  if (kr !== 'object') return [];
  const out = [];
  const key = at.slice(at.lastIndexOf('.') + 1);
  if (maps.has(key)) {
    const first = Object.values(real)[0];
    for (const [k, v] of Object.entries(other)) out.push(...shapeDrift(first, v, `${at}.${k}`, o));
    return out;
  }
  for (const k of Object.keys(real)) if (!(k in other) && !optional.has(k)) out.push(`${at}.${k}: missing`);
  for (const k of Object.keys(other)) if (!(k in real) && !optional.has(k)) out.push(`${at}.${k}: not in the record`);
  for (const k of Object.keys(real)) if (k in other) out.push(...shapeDrift(real[k], other[k], `${at}.${k}`, o));
  return out;
}
