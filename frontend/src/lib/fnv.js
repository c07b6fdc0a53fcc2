// FNV-1a, 32 bits, over the UTF-8 bytes of a text.
export function fnv1a32(text) {
  let h = 2166136261;
  for (const b of new TextEncoder().encode(text)) {
    h ^= b;
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h >>> 0;
}

// The id under which the application binds a method of its service.
export function methodId(name) {
  return fnv1a32('main.AppService.' + name);
}
