import { describe, expect, test } from 'vitest';
import { readPositive, gibToBytes, mbitToBps, wholeNumber, bytesToGibText, bytesToGibFixed, bpsToMbitText, percent } from '../../src/lib/consoles/sizes.js';
import { chartScale, tickLabel, labelled, labelStep, chartGeometry, barShape, cursorAt, cursorBand, tipLeft, cursorKey, dayDate, shortDay, longDay } from '../../src/lib/consoles/chart.js';
import { projectBanner, editorTabs, adminDecisions, inviteReady, sentLinks } from '../../src/lib/consoles/project.js';
import { summaryFacts, skippedLines, settingsChange, patternLines, wizardBelongs, otherPublishing, canStartPublish, jobBusy } from '../../src/lib/consoles/builds.js';
import { firstModTab, auditTone, nodeHint, suggestNodeName, soleCount, nodeErrorText, releaseButtons, releaseNotes, nodeStateKey } from '../../src/lib/consoles/admin.js';

describe('size fields', () => {
  test.each([
    ['1,5', 1610612736],
    ['1.5', 1610612736],
    [' 2 ', 2147483648],
    ['', 0],
    ['0', 0],
    ['-1', 0],
    ['abc', 0],
    ['1,5,5', 0],
    ['Infinity', 0],
    ['1e400', 0],
  ])('%j GiB → %d bytes', (text, bytes) => {
    expect(gibToBytes(text)).toBe(bytes);
  });
  test('speeds, counts and the field texts', () => {
    expect(mbitToBps('')).toBe(0);
    expect(mbitToBps('100')).toBe(12500000);
    expect(mbitToBps('0,5')).toBe(62500);
    expect(wholeNumber('31')).toBe(31);
    expect(readPositive('-0')).toBe(0);
    expect(bytesToGibText(1610612736)).toBe('1.5');
    expect(bytesToGibText(0)).toBe('0');
    expect(bytesToGibText(1234567890)).toBe('1.15');
    expect(bytesToGibFixed(32212254720)).toBe('30.00');
    expect(bpsToMbitText(12500000)).toBe('100');
  });
  test.each([
    [5, 10, 50],
    [20, 10, 100],
    [-1, 10, 0],
    [5, 0, 0],
  ])('percent(%d, %d) = %d', (d, t, p) => expect(percent(d, t)).toBe(p));
});

describe('chart scale and labels', () => {
  test.each([
    [0, 1, [0]],
    [-3, 1, [0]],
    [1, 1, [0, 1]],
    [4, 4, [0, 1, 2, 3, 4]],
    [5, 6, [0, 2, 4, 6]],
    [8, 8, [0, 2, 4, 6, 8]],
    [9, 10, [0, 5, 10]],
    [23, 30, [0, 10, 20, 30]],
    [41, 60, [0, 20, 40, 60]],
    [12000, 15000, [0, 5000, 10000, 15000]],
  ])('largest %d → top %d, ticks %j', (max, top, ticks) => {
    const sc = chartScale(max);
    expect(sc.top).toBe(top);
    expect(sc.ticks).toEqual(ticks);
  });
  test('tick labels: grouped below 10,000, compact from there', () => {
    expect(tickLabel(5000, 'en')).toBe('5,000');
    expect(tickLabel(10000, 'en')).toBe('10K');
    expect(tickLabel(15000, 'en')).toBe('15K');
    expect(tickLabel(12345, 'en')).toBe('12.3K');
    expect(tickLabel(15000, 'ru')).toMatch(/^15\s?тыс\.$/);
  });
  test.each([
    [7, 1, [0, 1, 2, 3, 4, 5, 6]],
    [30, 5, [4, 9, 14, 19, 24, 29]],
    [90, 15, [14, 29, 44, 59, 74, 89]],
  ])('%d days: a label every %d days, from the last one back', (n, step, idx) => {
    expect(labelStep(n)).toBe(step);
    expect([...Array(n).keys()].filter((i) => labelled(i, n))).toEqual(idx);
  });
  test('geometry: narrow charts have no inner width and draw no bars or cursor', () => {
    const g = chartGeometry(63, 30);
    expect(g.inner).toBe(0);
    expect(g.col).toBe(0);
    expect(barShape(3, 10, 10, g)).toBe(null);
    expect(cursorBand(3, g)).toBe(null);
    expect(cursorAt(50, g, 30)).toBe(-1);
    expect(cursorBand(0, chartGeometry(64 + 30, 30))).toEqual({ x: 46, y: 8, w: 1, h: 96 });
    expect(chartGeometry(300, 0).col).toBe(0);
  });
  test('a count of 1 against a top of 1,000 still stands 2 high; bars are capped at 24 wide', () => {
    const g = chartGeometry(46 + 18 + 300, 10);
    expect(g.col).toBe(30);
    expect(g.bar).toBe(24);
    const b = barShape(0, 1, 1000, g);
    expect(b.h).toBe(2);
    expect(b.r).toBe(2);
    expect(b.x).toBe(46 + 3);
    expect(barShape(1, 0, 10, g)).toBe(null);
    expect(chartGeometry(46 + 18 + 20, 10).bar).toBe(1);
  });
  test('cursor from the pointer and keys; the tip stays inside the drawing', () => {
    const g = chartGeometry(46 + 18 + 300, 10);
    expect(cursorAt(46, g, 10)).toBe(0);
    expect(cursorAt(46 + 299, g, 10)).toBe(9);
    expect(cursorAt(45, g, 10)).toBe(-1);
    expect(cursorAt(46 + 300, g, 10)).toBe(-1);
    expect(cursorKey('ArrowLeft', null, 10)).toBe(8);
    expect(cursorKey('ArrowLeft', 0, 10)).toBe(0);
    expect(cursorKey('ArrowRight', 9, 10)).toBe(9);
    expect(cursorKey('Home', 5, 10)).toBe(0);
    expect(cursorKey('End', 2, 10)).toBe(9);
    expect(cursorKey('a', 2, 10)).toBe(undefined);
    expect(tipLeft(0, g)).toBe(0);
    expect(tipLeft(9, g)).toBe(g.W - 190);
    expect(tipLeft(5, g)).toBe(46 + 5.5 * 30 - 95);
    const narrow = chartGeometry(100, 10);
    expect(tipLeft(9, narrow)).toBe(0);
  });
  test('a hub day is local midnight of its own parts', () => {
    const d = dayDate('2026-03-01');
    expect([d.getFullYear(), d.getMonth(), d.getDate(), d.getHours()]).toEqual([2026, 2, 1, 0]);
    expect(dayDate('2026-3-1')).toBe(null);
    expect(shortDay('2026-03-01')).toBe('01.03');
    expect(longDay('2026-03-01', 'en')).toBe('Sun, March 1');
    expect(longDay('2026-03-01', 'ru')).toBe('вс, 1 марта');
  });
  test('west of Greenwich the day stays the same day (a parsed ISO day would be the day before)', () => {
    const saved = process.env.TZ;
    process.env.TZ = 'America/New_York';
    try {
      expect(new Date('2026-03-01').getDate()).toBe(28);
      expect(dayDate('2026-03-01').getDate()).toBe(1);
      expect(longDay('2026-03-01', 'en')).toBe('Sun, March 1');
    } finally {
      if (saved === undefined) delete process.env.TZ;
      else process.env.TZ = saved;
    }
  });
});

const dateOnly = (v) => (v ? 'D(' + v + ')' : '');
const details = (project, extra = {}) => ({
  project: { id: '1', uploadEnabled: true, status: 'draft', role: 'owner', blocked: false, ...project },
  review: { submittedAt: 's', publishedAt: 'p', note: 'why', blockNote: 'bad' },
  packages: [],
  locked: '',
  canInvite: true,
  ...extra,
});
const published = [{ id: '7', currentVersionId: '70' }];

describe('status banner', () => {
  test.each([
    ['blocked wins over everything', { blocked: true, status: 'review', uploadEnabled: false }, {}, 'project.banner.blocked', 'error', null],
    ['requested before any review state', { uploadEnabled: false, accessRequestedAt: 'a', status: 'rejected' }, {}, 'project.banner.requested', '', null],
    ['closed, owner may ask', { uploadEnabled: false, status: 'review' }, {}, 'project.banner.closed', '', 'project.requestAccess'],
    ['closed for a helper: no button', { uploadEnabled: false, role: 'helper' }, {}, 'project.banner.closed', '', null],
    ['review', { status: 'review' }, {}, 'project.banner.review', 'warn', 'project.withdraw'],
    ['rejected without a published version', { status: 'rejected' }, {}, 'project.banner.rejected', 'error', null],
    ['rejected with one', { status: 'rejected' }, { packages: published }, 'project.banner.rejected', 'error', 'project.submit'],
    ['published', { status: 'published' }, { packages: published }, 'project.banner.published', '', null],
    ['draft ready', {}, { packages: published }, 'project.banner.draftReady', 'warn', 'project.submit'],
    ['draft empty', {}, { packages: [{ id: '7', currentVersionId: '0' }] }, 'project.banner.draftEmpty', '', null],
  ])('%s', (_n, project, extra, key, tone, button) => {
    const b = projectBanner(details(project, extra), dateOnly, false);
    expect(b.key).toBe(key);
    expect(b.tone).toBe(tone);
    expect(b.button?.key ?? null).toBe(button);
  });
  test('texts and disabled buttons', () => {
    expect(projectBanner(details({ blocked: true }), dateOnly, false).params).toEqual({ note: 'bad' });
    expect(projectBanner(details({ uploadEnabled: false, role: 'helper' }), dateOnly, false).extra).toBe('project.banner.closedHelper');
    expect(projectBanner(details({ status: 'review' }), dateOnly, false).params).toEqual({ date: 'D(s)' });
    const locked = projectBanner(details({}, { packages: published, locked: 'review' }), dateOnly, false);
    expect(locked.button.disabled).toBe(true);
    expect(projectBanner(details({}, { packages: published }), dateOnly, false).button.disabled).toBe(false);
    expect(projectBanner(details({}, { packages: published }), dateOnly, true).button.disabled).toBe(true);
    expect(projectBanner(details({ status: 'review' }), dateOnly, true).button.disabled).toBe(true);
  });
  test('tabs, decisions, invitation codes and links', () => {
    expect(editorTabs(details({}))).toEqual(['packages', 'page', 'streamers', 'stats', 'members']);
    expect(editorTabs(details({}, { canInvite: false }))).toEqual(['packages', 'page', 'streamers', 'stats']);
    expect(adminDecisions({ status: 'review' })).toEqual(['approve', 'reject', 'block']);
    expect(adminDecisions({ status: 'published', blocked: true })).toEqual(['unpublish', 'unblock']);
    expect(inviteReady('  123456789  ')).toBe(false);
    expect(inviteReady(' 1234567890 ')).toBe(true);
    expect(sentLinks([{ kind: 'site', url: ' https://a ' }, { kind: 'vk', url: '  ' }])).toEqual([{ kind: 'site', url: 'https://a' }]);
  });
});

describe('builds and the publish job', () => {
  test('job terms', () => {
    const job = { phase: 'uploading', packageId: '5' };
    expect(jobBusy(job)).toBe(true);
    expect(wizardBelongs(job, '5')).toBe(true);
    expect(wizardBelongs({ phase: 'idle', packageId: '5' }, '5')).toBe(false);
    expect(otherPublishing(job, '6')).toBe(true);
    expect(otherPublishing(job, '5')).toBe(false);
    expect(otherPublishing({ phase: 'failed', packageId: '5' }, '6')).toBe(false);
    expect(canStartPublish(true, { phase: 'ready' }, false)).toBe(true);
    expect(canStartPublish(true, job, false)).toBe(false);
    expect(canStartPublish(true, { phase: 'idle' }, true)).toBe(false);
    expect(canStartPublish(false, { phase: 'idle' }, false)).toBe(false);
  });
  test('summary facts: the packed line only when the compressed size is smaller', () => {
    const v = { missingBytes: 30, missingBlobs: 3 };
    const keys = (sum) => summaryFacts(sum, v).map(([k]) => k);
    expect(keys({ files: 2, bytes: 100, uniqueBytes: 100, contentBytes: 100, reused: 0 })).toEqual(['publish.summary.total', 'publish.summary.have', 'publish.summary.need']);
    const all = summaryFacts({ files: 2, bytes: 150, uniqueBytes: 20, contentBytes: 100, reused: 4 }, v);
    expect(all).toEqual([
      ['publish.summary.total', { n: 2, size: 150 }],
      ['publish.summary.packed', { size: 20 }],
      ['publish.summary.have', { size: 0 }],
      ['publish.summary.repeated', { size: 50 }],
      ['publish.summary.need', { size: 30, n: 3 }],
      ['publish.summary.reused', { n: 4 }],
    ]);
    expect(skippedLines({ skippedCount: { link: 2, ignored: 1, case: 0, bad_name: 3 } })).toEqual([['ignored', 1], ['bad_name', 3], ['link', 2]]);
  });
  test('settings: patterns trimmed, blank lines dropped, the default box sends none', () => {
    expect(patternLines('  *.log  \n\nscreenshot/')).toEqual(['*.log', 'screenshot/']);
    const form = { title: ' T ', chronicle: 'INTERLUDE', launchPath: ' system\\l2.exe ', launchArgs: ' -x', keepDefault: false, keepText: '  *.ini  \n\nscreenshot/', ignoreDefault: true, ignoreText: 'x' };
    expect(settingsChange({ kind: 'client' }, form)).toEqual({ title: 'T', chronicle: 'INTERLUDE', launchPath: 'system\\l2.exe', launchArgs: ' -x', keepPatterns: ['*.ini', 'screenshot/'], ignoreDefault: true });
    expect(settingsChange({ kind: 'file' }, form)).toEqual({ title: 'T' });
  });
});

describe('administrator rules', () => {
  test('moderation tab, audit tones', () => {
    expect(firstModTab({ review: 0, requests: 2 })).toBe('requests');
    expect(firstModTab({ review: 1, requests: 2 })).toBe('review');
    expect(firstModTab({ review: 0, requests: 0 })).toBe('review');
    expect(['agent_update_fail', 'project_block', 'channel_hide', 'node_delete', 'agent_update', 'version_publish', 'login'].map(auditTone)).toEqual(['bad', 'bad', 'bad', 'bad', 'ok', 'ok', '']);
  });
  test('nodes: suggested name, hints, sole copies, error text', () => {
    expect(suggestNodeName([{ name: 's1' }, { name: 's3' }])).toBe('s2');
    expect(suggestNodeName([])).toBe('s1');
    const fd = (v) => (v ? 'when' : '');
    expect(nodeHint({ state: 'active' }, fd)).toBe(null);
    expect(nodeHint({ state: 'offline' }, fd).key).toBe('nodes.hint.offlineNever');
    expect(nodeHint({ state: 'offline', lastSeenAt: 'x' }, fd)).toEqual({ tone: 'bad', key: 'nodes.hint.offline', params: { date: 'when' } });
    expect(nodeHint({ state: 'syncing', missingBlobs: 4 }, fd)).toEqual({ tone: 'warn', key: 'nodes.hint.syncing', params: { n: '4' } });
    expect(nodeHint({ state: 'syncing', missingBlobs: 1200 }, fd, (n) => n.toLocaleString('ru')).params.n).toBe('1\u00a0200');
    expect(nodeHint({ state: 'unreachable', problem: 'port 443 closed' }, fd)).toEqual({ tone: 'bad', key: 'nodes.hint.unreachable', params: {}, detail: 'port 443 closed' });
    expect(nodeHint({ state: 'strange' }, fd)).toBe(null);
    expect(nodeStateKey('strange')).toBe('nodes.state.offline');
    expect(soleCount('на узле лежат единственные копии файлов: 37')).toBe(37);
    expect(soleCount('none')).toBe(null);
    const et = (c) => 'T:' + c;
    expect(nodeErrorText({ code: 'invalid', detail: 'имя занято' }, et)).toBe('Имя занято');
    expect(nodeErrorText({ code: 'node_exists', detail: 'x' }, et)).toBe('T:node_exists');
    expect(nodeErrorText({ code: '', detail: '' }, et)).toBe('');
  });
  test('releases: buttons by state, notes by language', () => {
    expect(releaseButtons('draft')).toEqual({ publish: true, mandatory: true, withdraw: true, remove: true });
    expect(releaseButtons('public')).toEqual({ publish: false, mandatory: true, withdraw: true, remove: false });
    expect(releaseButtons('withdrawn')).toEqual({ publish: true, mandatory: false, withdraw: false, remove: true });
    expect(releaseButtons('odd')).toEqual(releaseButtons('withdrawn'));
    expect(releaseNotes({ en: ' Fixes ' }, 'ru')).toBe('Fixes');
    expect(releaseNotes({ en: 'E', ru: 'Р' }, 'en')).toBe('E');
    expect(releaseNotes({ de: 'D', ru: 'Р' }, 'en')).toBe('Р');
    expect(releaseNotes(null, 'en')).toBe('');
  });
});
