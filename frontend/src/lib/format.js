// Formatters and small helpers of the page; `lang` is the page language and
// `t` the translator for it.

export function makeFormat(getLang, t) {
  const lang = () => getLang();

  const formatDate = (value, withTime = true) => {
    if (!value) return '';
    const d = new Date(value);
    if (Number.isNaN(d.getTime()) || d.getFullYear() < 2000) return '';
    const opts = withTime ? { dateStyle: 'medium', timeStyle: 'short' } : { dateStyle: 'medium' };
    return new Intl.DateTimeFormat(lang(), opts).format(d);
  };

  const formatBytes = (n) => {
    const units = lang() === 'ru' ? ['Б', 'КБ', 'МБ', 'ГБ', 'ТБ'] : ['B', 'KB', 'MB', 'GB', 'TB'];
    let v = Number(n);
    if (!Number.isFinite(v) || v < 0) v = 0;
    let i = 0;
    while (v >= 1024 && i < units.length - 1) {
      v /= 1024;
      i++;
    }
    const digits = i === 0 || v >= 100 ? 0 : v >= 10 ? 1 : 2;
    const text = new Intl.NumberFormat(lang(), { maximumFractionDigits: digits }).format(v);
    return text + ' ' + units[i];
  };

  const formatNumber = (n) => new Intl.NumberFormat(lang()).format(Number(n) || 0);

  const pluralForm = (n) => {
    const a = Math.floor(Math.abs(Number(n) || 0));
    if (lang() !== 'ru') return a === 1 ? 'one' : 'many';
    const d = a % 10;
    const h = a % 100;
    if (d === 1 && h !== 11) return 'one';
    if (d >= 2 && d <= 4 && (h < 10 || h >= 20)) return 'few';
    return 'many';
  };
  const pluralText = (n, base) => t(base + '.' + pluralForm(n));
  // A counted word with its number, from a family whose texts hold {n}.
  const countText = (n, base) => t(base + '.' + pluralForm(n), { n: formatNumber(n) });

  const formatDuration = (seconds) => {
    const s = Math.round(Number(seconds) || 0);
    if (s < 60) return t('time.sec', { n: s });
    const minutes = Math.round(s / 60);
    if (minutes < 60) return t('time.min', { n: minutes });
    return t('time.hour', { h: Math.floor(minutes / 60), m: minutes % 60 });
  };

  const hubReasonText = (reason, httpStatus) => {
    if (['network', 'dns', 'timeout', 'not_hub'].includes(reason)) return t('hub.reason.' + reason);
    if (reason === 'http') return t('hub.reason.http', { code: httpStatus });
    return '';
  };

  return { formatDate, formatBytes, formatNumber, pluralForm, pluralText, countText, formatDuration, hubReasonText };
}

// A day of the month with its month, short, in a language: "05.03" in
// Russian, "Mar 5" in English. `timeZone` as Intl takes it (undefined: local).
export function shortDayText(date, lang, timeZone) {
  const opts = lang === 'ru' ? { day: '2-digit', month: '2-digit' } : { day: 'numeric', month: 'short' };
  return new Intl.DateTimeFormat(lang, { ...opts, timeZone }).format(date);
}

const CHRONICLES = {
  INTERLUDE: 'Interlude',
  INTERLUDE_PLUS: 'Interlude+',
  HIGH_FIVE: 'High Five',
  ESSENCE: 'Essence',
  CUSTOM: 'Custom',
  OTHER: 'Other',
};
export const CHRONICLE_CODES = Object.keys(CHRONICLES);
export const chronicleName = (code) => CHRONICLES[code] ?? code;

export function bareHost(url) {
  return String(url ?? '')
    .trim()
    .replace(/^https?:\/\//i, '')
    .replace(/^www\./i, '')
    .replace(/\/+$/, '');
}

export function initials(name) {
  const words = String(name ?? '').trim().split(/\s+/).filter(Boolean);
  if (words.length === 0) return '?';
  if (words.length >= 2) return (Array.from(words[0])[0] + Array.from(words[1])[0]).toUpperCase();
  return Array.from(words[0]).slice(0, 2).join('').toUpperCase();
}

export const chipClass = (tone) => (tone === 'warn' ? 'chip' : 'chip chip--' + tone);

export function projectStatus(p) {
  if (p?.blocked) return { key: 'projects.status.blocked', tone: 'bad' };
  switch (p?.status) {
    case 'published':
      return { key: 'projects.status.published', tone: 'ok' };
    case 'review':
      return { key: 'projects.status.review', tone: 'warn' };
    case 'rejected':
      return { key: 'projects.status.rejected', tone: 'bad' };
  }
  return p?.uploadEnabled ? { key: 'projects.status.draft', tone: 'idle' } : { key: 'projects.status.closed', tone: 'idle' };
}

export function versionState(v) {
  if (v?.state === 'published') return { key: 'version.state.published', tone: 'ok' };
  if (v?.state === 'ready') return { key: 'version.state.ready', tone: 'warn' };
  return { key: 'version.state.uploading', tone: 'idle' };
}

// Audit texts need the translator, key test and byte formatter.
export function makeAuditText(t, hasKey, formatBytes) {
  const auditActionText = (a) => (hasKey('audit.action.' + a) ? t('audit.action.' + a) : a);
  const auditTargetText = (target) => {
    const m = /^([^:]+):(.+)$/.exec(String(target ?? ''));
    if (m && hasKey('audit.target.' + m[1])) return t('audit.target.' + m[1], { id: m[2] });
    return target;
  };
  const auditMetaText = (meta) => {
    if (!meta || typeof meta !== 'object') return '';
    const parts = [];
    for (const [name, v] of Object.entries(meta)) {
      if (v === null || v === '' || v === undefined) continue;
      const label = hasKey('audit.meta.' + name) ? t('audit.meta.' + name) : name;
      let text;
      if (typeof v === 'boolean') text = t(v ? 'audit.yes' : 'audit.no');
      else if (typeof v === 'number' && (name.endsWith('Bytes') || name === 'size')) text = formatBytes(v);
      else if (typeof v === 'object') text = JSON.stringify(v);
      else text = String(v);
      parts.push(label + ': ' + text);
    }
    return parts.join(' · ');
  };
  return { auditActionText, auditTargetText, auditMetaText };
}

export function roleLabelKey(role) {
  return ['owner', 'helper', 'admin'].includes(role) ? 'projects.role.' + role : '';
}

// Ids of the hub travel as decimal strings (64-bit values do not fit a
// JavaScript number); compare them by their text.
export const sameId = (a, b) => a != null && b != null && String(a) === String(b);

// Whether an id names something (0, "0" and "" name nothing).
export const isId = (v) => v != null && v !== '' && String(v) !== '0';
