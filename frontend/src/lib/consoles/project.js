// Rules of the project editor: who may edit, the status banner, the tabs and
// the administrator's decisions.

export const canEditProject = (details) => !!details && !details.locked;
export const hasPublishedVersion = (details) => (details?.packages ?? []).some((p) => p?.currentVersionId != null && String(p.currentVersionId) !== '0' && p.currentVersionId !== '');

// The status banner: { tone ('' | 'warn' | 'error'), key, params, extra (a
// second text key), button ({ key, action, disabled }) or null }.
// `dateOnly` formats a time as a date without the time of day.
export function projectBanner(details, dateOnly, busy) {
  const p = details?.project ?? {};
  const review = details?.review ?? {};
  const editable = canEditProject(details);
  const submit = (extraDisabled = false) => ({ key: 'project.submit', action: 'submit', disabled: busy || !editable || extraDisabled });
  if (p.blocked) return { tone: 'error', key: 'project.banner.blocked', params: { note: review.blockNote ?? '' }, extra: '', button: null };
  if (!p.uploadEnabled && p.accessRequestedAt)
    return { tone: '', key: 'project.banner.requested', params: { date: dateOnly(p.accessRequestedAt) }, extra: '', button: null };
  if (!p.uploadEnabled) {
    const helper = p.role === 'helper';
    return {
      tone: '',
      key: 'project.banner.closed',
      params: {},
      extra: helper ? 'project.banner.closedHelper' : '',
      button: helper ? null : { key: 'project.requestAccess', action: 'requestAccess', disabled: busy },
    };
  }
  if (p.status === 'review')
    return { tone: 'warn', key: 'project.banner.review', params: { date: dateOnly(review.submittedAt) }, extra: '', button: { key: 'project.withdraw', action: 'withdraw', disabled: busy } };
  if (p.status === 'rejected')
    return {
      tone: 'error',
      key: 'project.banner.rejected',
      params: { note: review.note ?? '' },
      extra: 'project.banner.rejectedHint',
      button: hasPublishedVersion(details) ? submit() : null,
    };
  if (p.status === 'published') {
    // A project published before the hub kept the date has none to name.
    const date = dateOnly(review.publishedAt);
    return { tone: '', key: date ? 'project.banner.published' : 'project.banner.publishedNoDate', params: { date }, extra: 'project.banner.publishedSoon', button: null };
  }
  if (hasPublishedVersion(details)) return { tone: 'warn', key: 'project.banner.draftReady', params: {}, extra: '', button: submit() };
  return { tone: '', key: 'project.banner.draftEmpty', params: {}, extra: '', button: null };
}

// The editor's tabs, in order.
export function editorTabs(details) {
  const tabs = ['packages', 'page', 'streamers', 'stats'];
  if (details?.canInvite) tabs.push('members');
  return tabs;
}

// The administrator's decision buttons for a project.
export function adminDecisions(project) {
  const out = [];
  if (project?.status === 'review') out.push('approve', 'reject');
  if (project?.status === 'published') out.push('unpublish');
  out.push(project?.blocked ? 'unblock' : 'block');
  return out;
}

// Whether an invitation code can be sent.
export const inviteReady = (code) => String(code ?? '').trim().length >= 10;

// The links of the page form as they are sent: trimmed, blank ones dropped.
export const sentLinks = (links) =>
  (links ?? []).map((l) => ({ kind: l.kind, url: String(l.url ?? '').trim() })).filter((l) => l.url !== '');

export const LINK_KINDS = ['site', 'telegram', 'discord', 'vk', 'youtube', 'other'];
