// Rules of the builds tab and the publish wizard.
import { sameId } from '../format.js';

const BUSY = ['scanning', 'preparing', 'uploading'];
export const jobBusy = (publish) => BUSY.includes(publish?.phase);
export const wizardBelongs = (publish, pkgId) => !!publish && publish.phase !== 'idle' && sameId(publish.packageId, pkgId);
export const otherPublishing = (publish, pkgId) => jobBusy(publish) && !sameId(publish.packageId, pkgId);
export const canStartPublish = (canEdit, publish, projectBusy) => !!canEdit && !jobBusy(publish) && !projectBusy;

// Pattern lines as sent: each trimmed, empty lines dropped.
export const patternLines = (text) =>
  String(text ?? '')
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l !== '');

// The change a settings form sends.
export function settingsChange(pkg, form) {
  const change = { title: String(form.title ?? '').trim() };
  if (pkg?.kind !== 'client') return change;
  change.chronicle = form.chronicle ?? '';
  change.launchPath = String(form.launchPath ?? '').trim();
  change.launchArgs = form.launchArgs ?? '';
  if (form.keepDefault) change.keepDefault = true;
  else change.keepPatterns = patternLines(form.keepText);
  if (form.ignoreDefault) change.ignoreDefault = true;
  else change.ignorePatterns = patternLines(form.ignoreText);
  return change;
}

// The summary facts of a scanned job: [key, params] in order.
export function summaryFacts(summary, version) {
  if (!summary || !version) return [];
  const out = [['publish.summary.total', { n: summary.files, size: summary.bytes }]];
  if (summary.uniqueBytes < summary.contentBytes) out.push(['publish.summary.packed', { size: summary.uniqueBytes }]);
  out.push(['publish.summary.have', { size: Math.max(0, (summary.uniqueBytes || 0) - (version.missingBytes || 0)) }]);
  const repeated = (summary.bytes || 0) - (summary.contentBytes || 0);
  if (repeated > 0) out.push(['publish.summary.repeated', { size: repeated }]);
  out.push(['publish.summary.need', { size: version.missingBytes || 0, n: version.missingBlobs || 0 }]);
  if (summary.reused > 0) out.push(['publish.summary.reused', { n: summary.reused }]);
  return out;
}

export const SKIP_REASONS = ['ignored', 'bad_name', 'link', 'case'];
// Lines of the skipped-files block: [reason, count] for every count above 0.
export const skippedLines = (summary) => SKIP_REASONS.map((r) => [r, Number(summary?.skippedCount?.[r]) || 0]).filter(([, n]) => n > 0);

// The buttons a failed job offers: which is primary.
export const failedButtons = (canResume) => ({ resume: !!canResume, rescanPrimary: !canResume });

// Whether a path names a Windows executable.
export const isExe = (path) => /\.exe$/i.test(String(path ?? ''));
export const sameLaunch = (launchPath, path) => !!launchPath && String(launchPath).toLowerCase() === String(path ?? '').toLowerCase();
