// Number fields of the console forms: decimal input with a comma or a point,
// sizes in GiB and speeds in Mbit/s.
export const GiB = 1024 ** 3;
export const MBIT = 125000;

// A typed number: a comma reads as a decimal point; a finite value above 0
// stays as read, anything else (empty, zero, negative, unreadable) is 0.
export function readPositive(text) {
  const raw = String(text ?? '').trim().replace(/,/g, '.');
  if (raw === '') return 0;
  const v = Number(raw);
  return Number.isFinite(v) && v > 0 ? v : 0;
}

// GiB as typed → whole bytes (0 for anything that is not a positive number).
export const gibToBytes = (text) => Math.round(readPositive(text) * GiB);
// Mbit/s as typed → whole bytes per second.
export const mbitToBps = (text) => Math.round(readPositive(text) * MBIT);
// A whole count as typed (digits fields).
export const wholeNumber = (text) => Math.round(readPositive(text));

// A number written with at most `digits` fraction digits, no grouping.
export function shortDecimal(v, digits = 2) {
  const n = Number(v);
  if (!Number.isFinite(n)) return '0';
  return String(Math.round(n * 10 ** digits) / 10 ** digits);
}
// Bytes as GiB for a field, to two decimal places at most.
export const bytesToGibText = (bytes) => shortDecimal((Number(bytes) || 0) / GiB);
// Bytes per second as Mbit/s for a field.
export const bpsToMbitText = (bps) => shortDecimal((Number(bps) || 0) / MBIT);
// Bytes as GiB to exactly two decimal places, written as the language writes
// a decimal ("30,00" in Russian): the project's size limit field.
export const bytesToGibFixed = (bytes, lang = 'en') =>
  new Intl.NumberFormat(lang, { minimumFractionDigits: 2, maximumFractionDigits: 2, useGrouping: false }).format((Number(bytes) || 0) / GiB);

// A share as a percentage clamped to 0..100; 0 when the total is 0.
export function percent(done, total) {
  const d = Number(done) || 0;
  const t = Number(total) || 0;
  if (t <= 0) return 0;
  return Math.min(100, Math.max(0, (d / t) * 100));
}

// The change a node settings form sends.
export function nodeLimitsChange(form) {
  return {
    location: String(form.location ?? '').trim(),
    trafficLimitBytes: gibToBytes(form.traffic),
    trafficResetDay: wholeNumber(form.resetDay),
    trafficMode: form.mode,
    speedLimitBps: mbitToBps(form.speed),
    maxConnections: wholeNumber(form.connections),
    diskReserveBytes: gibToBytes(form.reserve),
  };
}
