// Rules of the administrator pages and the storage-nodes page.

export const MOD_TABS = ['review', 'requests', 'all', 'feed', 'channels'];
// The moderation tab on showing.
export const firstModTab = (summary) => ((summary?.review ?? 0) === 0 && (summary?.requests ?? 0) > 0 ? 'requests' : 'review');

export const AUDIT_GROUPS = ['', 'auth', 'projects', 'nodes', 'channels', 'releases'];
const BAD_ACTIONS = new Set(['agent_update_fail', 'project_block', 'channel_hide']);
const OK_ACTIONS = new Set(['agent_update', 'release_publish', 'version_publish']);
export function auditTone(action) {
  const a = String(action ?? '');
  if (BAD_ACTIONS.has(a) || a.endsWith('_delete')) return 'bad';
  if (OK_ACTIONS.has(a)) return 'ok';
  return '';
}

// ----- storage nodes -----
export const NODE_STATES = ['active', 'syncing', 'pending', 'disabled', 'offline', 'unreachable', 'exhausted'];
export const nodeStateKey = (state) => 'nodes.state.' + (NODE_STATES.includes(state) ? state : 'offline');
const TONES = { active: 'ok', syncing: 'warn', pending: 'idle', disabled: 'idle' };
export const nodeTone = (state) => TONES[state] ?? 'bad';

// The hint of a node: { tone, key, params, detail } or null; `detail` is the
// hub's own word on the fault, shown after the page's sentence.
export function nodeHint(node, formatDate, formatNumber = String) {
  switch (node?.state) {
    case 'syncing':
      return { tone: 'warn', key: 'nodes.hint.syncing', params: { n: formatNumber(node.missingBlobs ?? 0) } };
    case 'pending':
      return { tone: 'idle', key: 'nodes.hint.pending', params: {} };
    case 'disabled':
      return { tone: 'idle', key: 'nodes.hint.disabled', params: {} };
    case 'offline': {
      const date = formatDate(node.lastSeenAt);
      return date ? { tone: 'bad', key: 'nodes.hint.offline', params: { date } } : { tone: 'bad', key: 'nodes.hint.offlineNever', params: {} };
    }
    case 'unreachable':
      return { tone: 'bad', key: 'nodes.hint.unreachable', params: {}, detail: node.problem ?? '' };
    case 'exhausted':
      return { tone: 'bad', key: 'nodes.hint.exhausted', params: { date: formatDate(node.traffic?.periodEnd, false) } };
  }
  return null;
}

// The first name "s1", "s2", … that no node has.
export function suggestNodeName(nodes) {
  const taken = new Set((nodes ?? []).map((n) => n.name));
  for (let i = 1; ; i++) if (!taken.has('s' + i)) return 's' + i;
}

// The count at the end of a "sole_copies" detail, or null.
export function soleCount(detail) {
  const m = /(\d+)\s*$/.exec(String(detail ?? ''));
  return m ? Number(m[1]) : null;
}

// The node error text: the detail for "invalid" (first letter upper case),
// else the code's text.
export function nodeErrorText(error, errorText) {
  if (!error?.code) return '';
  if (error.code === 'invalid' && error.detail) {
    const [first, ...rest] = Array.from(error.detail);
    return first.toUpperCase() + rest.join('');
  }
  return errorText(error.code);
}

// ----- releases -----
const REL_STATES = ['draft', 'public', 'withdrawn'];
export const releaseState = (state) => (REL_STATES.includes(state) ? state : 'withdrawn');
export function releaseButtons(state) {
  const st = releaseState(state);
  return { publish: st !== 'public', mandatory: st !== 'withdrawn', withdraw: st !== 'withdrawn', remove: st !== 'public' };
}
// The notes in the page language, else Russian, else the first language's.
export function releaseNotes(notes, lang) {
  if (!notes || typeof notes !== 'object') return '';
  const pick = (v) => (typeof v === 'string' ? v.trim() : '');
  if (pick(notes[lang])) return pick(notes[lang]);
  if (pick(notes.ru)) return pick(notes.ru);
  const first = Object.values(notes)[0];
  return pick(first);
}

// The domain under which the storage nodes run; a new node is suggested the
// name "<short name>.<this domain>".
/* global __TAVRIN_NODES_DOMAIN__ */
export const NODES_DOMAIN = typeof __TAVRIN_NODES_DOMAIN__ === 'string' ? __TAVRIN_NODES_DOMAIN__ : 'nodes.tavrin.example';

// The settings form of a node, filled from its limits.
export function nodeLimitsForm(node, gibText, mbitText) {
  const l = node?.limits ?? {};
  return {
    location: node?.location ?? '',
    traffic: gibText(l.trafficLimitBytes),
    resetDay: l.trafficResetDay ? String(l.trafficResetDay) : '',
    mode: l.trafficMode === 'out' ? 'out' : 'sum',
    speed: mbitText(l.speedLimitBps),
    connections: l.maxConnections ? String(l.maxConnections) : '',
    reserve: gibText(l.diskReserveBytes),
  };
}
