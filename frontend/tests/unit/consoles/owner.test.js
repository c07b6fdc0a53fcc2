// @vitest-environment jsdom
import { afterEach, describe, expect, test } from 'vitest';
import { shell, cleanup, admin, owner, managed, details, pkg, version, GiB } from './fixtures.js';
import { bootDefaults } from '../../../src/lib/bench/index.js';
import { ru, en } from '../../../src/lib/i18n/texts.js';

afterEach(cleanup);

const openEditor = async (d, account = owner(), more = {}) => {
  const f = await shell({ Account: account, ManagedProjects: { projects: [d.project], telegramLinked: true, syncedAt: '2026-01-15T08:00:00Z' }, ManagedProject: d, PackageSource: '', ...more }, 'projects');
  await f.click('[data-testid=project-card]');
  return f;
};

describe('project preview', () => {
  test('a held build shows its game button; links read their host or their network', async () => {
    const d = details({}, { packages: [pkg(), pkg({ id: '501', title: 'Патч', kind: 'file', currentVersionId: '910', versions: [version({ id: '910', files: 1 })] })] });
    const game = { id: '77', packageId: '500', projectName: 'Aurora', title: 'Клиент', kind: 'client', dir: '/g/77', versionId: '900', versionNumber: 1, totalBytes: 1000, launchPath: 'l2.exe', review: true };
    const f = await openEditor(d, owner(), { InstalledGames: [game] });
    await f.click('[data-testid=project-preview-toggle]');
    const builds = f.qa('[data-testid=preview-build]');
    expect(builds).toHaveLength(2);
    expect(builds[0].querySelector('[data-testid=game-action]')?.dataset.action).toBe('play');
    expect(builds[0].querySelector('[data-testid=preview-install]')).toBe(null);
    expect(builds[1].querySelector('[data-testid=preview-install]')).not.toBe(null);
    expect(builds[1].textContent).toContain('1 файл ·');
    expect(f.qa('[data-testid=preview-link]').map((b) => b.textContent.trim())).toEqual(['a.example', 'ВКонтакте']);
  });
});

describe('projects page', () => {
  test('cards, the empty states and the invitation form', async () => {
    const f = await shell({ Account: owner(), ManagedProjects: { projects: [managed(), managed({ id: '102', name: 'Valhalla', role: 'helper', status: 'review' })], telegramLinked: true, syncedAt: '2026-01-15T08:00:00Z' } }, 'projects');
    expect(f.qa('[data-testid=project-card]').map((c) => c.textContent)).toEqual([
      expect.stringContaining('Черновик'),
      expect.stringMatching(/Valhalla.*На проверке.*Помощник/),
    ]);
    expect(f.qa('[data-testid=project-card]')[0].textContent).not.toContain('Владелец');
    expect(f.text('[data-testid=projects-synced]')).toMatch(/^Сверено с сайтом/);
    const join = f.q('[data-testid=invite-join]');
    await f.type('[data-testid=invite-code]', '  123456789  ');
    expect(join.disabled).toBe(true);
    await f.type('[data-testid=invite-code]', ' 1234567890');
    expect(join.disabled).toBe(false);
    f.script.fail('AcceptInvite', 'invite_invalid', { once: true });
    await f.click(join);
    expect(f.script.callsOf('AcceptInvite')[0].args).toEqual([' 1234567890']);
    expect(f.q('[data-testid=invite-error]')).not.toBe(null);
    await f.type('[data-testid=invite-code]', ' 1234567890');
    expect(f.q('[data-testid=invite-error]')).toBe(null);
    f.script.answer('AcceptInvite', managed({ id: '103', name: 'Nova' }));
    await f.click(join);
    expect(f.text('[data-testid=invite-joined]')).toBe('Вы в команде проекта Nova.');
    expect(f.q('[data-testid=invite-code]').value).toBe('');
  });

  test.each([
    [{ projects: [], telegramLinked: false }, 'Проекты берутся с сайта по вашему Telegram'],
    [{ projects: [], telegramLinked: true }, 'Проектов пока нет'],
  ])('no projects: %j', async (answer, text) => {
    const f = await shell({ Account: owner(), ManagedProjects: answer }, 'projects');
    expect(f.text('[data-testid=projects-empty]')).toContain(text);
  });

  test('a failed list with no data offers a retry', async () => {
    const f = await shell({ Account: owner() });
    f.script.fail('ManagedProjects', 'network', { once: true });
    f.page.state.managed.data = null;
    f.page.openPage('projects');
    await f.step();
    expect(f.q('[data-testid=projects-failed]')).not.toBe(null);
    await f.click(f.button('Повторить'));
    expect(f.qa('[data-testid=projects-failed]')).toHaveLength(0);
  });
});

describe('project editor', () => {
  test('banner, tabs and no administrator panel for an owner, even of an "admin" role', async () => {
    const f = await openEditor(details({ role: 'admin' }, { canInvite: false }));
    expect(f.q('[data-testid=project-banner]').dataset.key).toBe('project.banner.draftReady');
    expect(f.qa('[data-testid=project-tabs] [role=tab]').map((b) => b.dataset.tab)).toEqual(['packages', 'page', 'streamers', 'stats']);
    expect(f.q('[data-testid=admin-panel]')).toBe(null);
    await f.click('[data-testid=banner-button]');
    expect(f.script.callsOf('SubmitProject')[0].args).toEqual(['101']);
  });

  test('a tab the project no longer has shows the packages', async () => {
    const d = details({}, { canInvite: true });
    const f = await openEditor(d);
    await f.click(f.q('[data-tab=members]'));
    expect(f.q('[data-testid=project-tab]').dataset.tab).toBe('members');
    f.script.answer('ManagedProject', { ...d, canInvite: false });
    await f.click('[data-testid=project-refresh]');
    expect(f.qa('[data-testid=project-tabs] [role=tab]').map((b) => b.dataset.tab)).not.toContain('members');
    expect(f.q('[data-testid=project-tab]').dataset.tab).toBe('packages');
  });

  // A project published before the hub kept the date: the banner reads as
  // a sentence without it, no blank before the mark, in either language.
  test.each(['ru', 'en'])('the published banner with and without a date (%s)', async (lang) => {
    const texts = lang === 'ru' ? ru : en;
    const language = { Settings: { ...bootDefaults().Settings, language: lang } };
    let f = await openEditor(details({ status: 'published' }), owner(), language);
    const text = () => f.text('[data-testid=project-banner] span');
    expect(text()).toBe(texts['project.banner.publishedNoDate'] + ' ' + texts['project.banner.publishedSoon']);
    expect(text()).not.toMatch(/\s[;,.]/);
    cleanup();
    f = await openEditor(details({ status: 'published' }, { review: { publishedAt: '2026-01-14T10:00:00Z' } }), owner(), language);
    expect(text()).toMatch(lang === 'ru' ? /^Проект опубликован 14 янв\. 2026 г\., игроки/ : /^The project was published Jan 14, 2026; players/);
  });

  test('a helper of a closed project reads the helper note and gets no request button', async () => {
    const f = await openEditor(details({ role: 'helper', uploadEnabled: false, status: 'review' }));
    const b = f.q('[data-testid=project-banner]');
    expect(b.dataset.key).toBe('project.banner.closed');
    expect(b.textContent).toContain('Выкладка сборок для проекта ещё не открыта.');
    expect(f.q('[data-testid=banner-button]')).toBe(null);
  });

  test('a blocked project shows only the blocked banner, its note as text', async () => {
    const f = await openEditor(details({ blocked: true, status: 'review' }, { review: { blockNote: '<b>spam</b>' } }));
    const b = f.q('[data-testid=project-banner]');
    expect(b.dataset.key).toBe('project.banner.blocked');
    expect(b.textContent).toContain('<b>spam</b>');
    expect(b.querySelector('b')).toBe(null);
    expect(f.qa('[data-testid=project-banner]')).toHaveLength(1);
  });

  test('the error toast shows the hub detail and closes; switching tabs clears it', async () => {
    const f = await openEditor(details());
    f.script.fail('SubmitProject', 'invalid: добавьте описание');
    await f.click('[data-testid=banner-button]');
    expect(f.text('[data-testid=project-error] span')).toBe('Добавьте описание');
    await f.click(f.q('[data-tab=page]'));
    expect(f.q('[data-testid=project-error]')).toBe(null);
  });

  test('administrator: the size field in GiB and the decisions', async () => {
    const d = details({ status: 'review', maxVersionBytes: 2 * GiB });
    const f = await openEditor(d, admin(), { AdminSetAccess: d, AdminReview: d, AdminBlock: d });
    expect(f.q('[data-testid=admin-limit]').value).toBe('2,00');
    for (const [typed, bytes] of [['1,5', 1610612736], ['', 0], ['0', 0], ['-1', 0], ['abc', 0]]) {
      await f.type('[data-testid=admin-limit]', typed);
      await f.click('[data-testid=admin-limit-save]');
      expect(f.script.callsOf('AdminSetAccess').at(-1).args).toEqual(['101', { maxVersionBytes: bytes }]);
    }
    expect(f.qa('[data-testid=admin-decisions] button').map((b) => b.dataset.decision)).toEqual(['approve', 'reject', 'block']);
    await f.click('[data-decision=reject]');
    const confirm = f.q('[data-testid=admin-note-confirm]');
    expect(confirm.disabled).toBe(true);
    await f.type('[data-testid=admin-note]', '  ');
    expect(confirm.disabled).toBe(true);
    await f.type('[data-testid=admin-note]', ' Нет скриншотов ');
    await f.click(confirm);
    expect(f.script.callsOf('AdminReview')[0].args).toEqual(['101', { approve: false, note: ' Нет скриншотов ' }]);
    expect(f.q('[data-testid=admin-note-panel]')).toBe(null);
    await f.click('[data-decision=approve]');
    expect(f.script.callsOf('AdminReview')[1].args).toEqual(['101', { approve: true, note: '' }]);
    f.script.answer('AdminSetAccess', { ...d, project: { ...d.project, maxVersionBytes: 1610612736 } }, { once: true });
    await f.type('[data-testid=admin-limit]', '1,5');
    await f.click('[data-testid=admin-limit-save]');
    expect(f.q('[data-testid=admin-limit]').value).toBe('1,50');
    await f.click('[data-testid=admin-access-toggle]');
    expect(f.script.callsOf('AdminSetAccess').at(-1).args).toEqual(['101', { uploadEnabled: false }]);
  });
});

describe('page editor', () => {
  test('a locked project disables the form, the links and the pictures', async () => {
    const f = await openEditor(details({ status: 'review' }, { locked: 'review' }));
    await f.click(f.q('[data-tab=page]'));
    expect(f.q('[data-testid=page-about]').disabled).toBe(true);
    expect(f.q('[data-testid=page-save]').disabled).toBe(true);
    expect(f.qa('[data-testid=page-link] input').every((i) => i.disabled)).toBe(true);
    expect(f.q('[data-testid=page-link-add]')).toBe(null);
    expect(f.qa('[data-testid=slot-logo] button').every((b) => b.disabled)).toBe(true);
    expect(f.q('[data-testid=add-shot]')).toBe(null);
  });

  test('removing a row and blank addresses: only the rest is sent', async () => {
    const d = details();
    const f = await openEditor(d, owner(), { SaveProjectPage: d });
    await f.click(f.q('[data-tab=page]'));
    await f.click(f.qa('[data-testid=page-link-remove]')[0]);
    await f.click('[data-testid=page-link-add]');
    await f.type(f.qa('[data-testid=page-link] input').at(-1), '   ');
    await f.type(f.qa('[data-testid=page-link] input')[0], ' https://vk.com/b ');
    await f.click('[data-testid=page-save]');
    expect(f.script.callsOf('SaveProjectPage')[0].args).toEqual(['101', { about: 'О нас', aboutEn: '', links: [{ kind: 'vk', url: 'https://vk.com/b' }] }]);
    expect(f.q('[data-testid=page-saved]')).not.toBe(null);
    await f.step(3000);
    expect(f.q('[data-testid=page-saved]')).toBe(null);
  });

  test('a removed picture hands the focus to the one that took its place', async () => {
    const d = details({}, { media: ['1', '2', '3'].map((id) => ({ id, kind: 'shot', path: '/media/shot-' + id + '.png', width: 1280, height: 720 })) });
    const f = await openEditor(d, owner(), {
      ManagedProject: () => d,
      DeleteProjectMedia: (id) => {
        d.media = d.media.filter((m) => m.id !== id);
        return {};
      },
    });
    await f.click(f.q('[data-tab=page]'));
    const second = f.qa('[data-testid=shot] button')[1];
    second.focus();
    await f.click(second);
    expect(f.script.callsOf('DeleteProjectMedia')[0].args).toEqual(['2']);
    expect(f.qa('[data-testid=shot]')).toHaveLength(2);
    expect(document.activeElement).toBe(f.qa('[data-testid=shot] button')[1]);
    expect(document.activeElement.closest('[data-testid=shot]').querySelector('img').getAttribute('src')).toContain('shot-3.png');
  });
});

describe('builds tab', () => {
  test('the new-build form sends the trimmed title and the first server chronicle', async () => {
    const d = details({}, { packages: [] });
    const f = await openEditor(d, owner(), { CreatePackage: pkg({ id: '501' }) });
    expect(f.q('[data-testid=builds-empty]')).not.toBe(null);
    await f.click('[data-testid=package-add]');
    const create = f.q('[data-testid=package-form-create]');
    expect(create.disabled).toBe(true);
    expect(f.q('[data-testid=package-form-chronicle]').value).toBe('HIGH_FIVE');
    await f.type('[data-testid=package-form-title]', '  Патч  ');
    await f.click(create);
    expect(f.script.callsOf('CreatePackage')[0].args).toEqual(['101', { kind: 'client', title: 'Патч', chronicle: 'HIGH_FIVE' }]);
    expect(f.q('[data-testid=package-form]')).toBe(null);
  });

  test('at the build limit the add button gives way to the note', async () => {
    const f = await openEditor(details({}, { limits: { ...details().limits, maxPackages: 1 } }));
    expect(f.q('[data-testid=package-add]')).toBe(null);
    expect(f.text('[data-testid=builds-limit]')).toBe('Сборок может быть не больше 1.');
  });

  test('publishing a client without a launch file asks for the settings; patterns are sent trimmed', async () => {
    const p = pkg({ launchPath: '', versions: [version({ id: '901', number: 2, state: 'ready', current: false })], currentVersionId: '0' });
    const f = await openEditor(details({}, { packages: [p] }), owner(), { UpdatePackage: p });
    await f.click('[data-testid=version-publish]');
    expect(f.q('[data-testid=need-launch]')).not.toBe(null);
    await f.click(f.button('Настройки', f.q('[data-testid=build-panel]')));
    expect(f.q('[data-testid=build-panel]').dataset.panel).toBe('settings');
    // A click on the words "Default list" switches the box they name.
    const box = f.q('[data-testid=settings-keep-default]');
    expect(box.checked).toBe(true);
    await f.click(box.closest('label'));
    expect(box.checked).toBe(false);
    expect(f.q('[data-testid=settings-keep]').disabled).toBe(false);
    await f.type('[data-testid=settings-keep]', '  *.ini  \n\nscreenshot/');
    await f.click('[data-testid=settings-save]');
    const change = f.script.callsOf('UpdatePackage')[0].args[1];
    expect(change.keepPatterns).toEqual(['*.ini', 'screenshot/']);
    expect(change.ignoreDefault).toBe(true);
    expect('ignorePatterns' in change).toBe(false);
  });

  test('the wizard: a failed job with resume, the rescan uses the remembered folder', async () => {
    const f = await openEditor(details(), owner(), { PackageSource: 'C:\\Builds\\Aurora' });
    expect(f.text('[data-testid=build-upload] span')).toBe('Источник: C:\\Builds\\Aurora');
    f.script.emit('publish:state', { phase: 'failed', projectId: '101', packageId: '500', path: 'C:\\Builds\\Aurora', error: 'file_changed', errorDetail: 'system/l2.exe', canResume: true, upload: {}, scan: {} });
    await f.step();
    const w = f.q('[data-testid=publish-wizard]');
    expect(w.dataset.phase).toBe('failed');
    expect(f.q('[data-testid=publish-resume]').className).toContain('btn--primary');
    expect(f.q('[data-testid=publish-rescan]').className).not.toContain('btn--primary');
    expect(f.text('[data-testid=publish-failed]')).toContain('Файл: system/l2.exe');
    await f.click('[data-testid=publish-rescan]');
    expect(f.script.callsOf('StartPublish')[0].args).toEqual(['101', '500', 'C:\\Builds\\Aurora']);
    f.script.emit('publish:state', { phase: 'failed', projectId: '101', packageId: '500', error: 'network', canResume: false, upload: {}, scan: {} });
    await f.step();
    expect(f.q('[data-testid=publish-resume]')).toBe(null);
    expect(f.q('[data-testid=publish-rescan]').className).toContain('btn--primary');
    f.script.emit('publish:state', { phase: 'idle', projectId: 0, packageId: 0 });
    await f.step();
    expect(f.q('[data-testid=publish-wizard]')).toBe(null);
  });

  test('a version being uploaded cannot be deleted while the job is busy with it', async () => {
    const v = version({ id: '902', number: 3, state: 'uploading', current: false, missingBlobs: 5, missingBytes: 500 });
    const f = await openEditor(details({}, { packages: [pkg({ versions: [v, version()] })] }));
    const del = () => f.q('[data-testid=version][data-id="902"] [data-testid=version-delete]');
    expect(del().disabled).toBe(false);
    f.script.emit('publish:state', { phase: 'uploading', projectId: '101', packageId: '500', path: 'x', version: v, upload: { filesTotal: 5, filesDone: 1, bytesTotal: 500, bytesDone: 100, speed: 50, detour: ['s2'] }, scan: {} });
    await f.step();
    expect(del().disabled).toBe(true);
    expect(f.text('[data-testid=publish-detour]')).toContain('s2');
    f.script.emit('publish:state', { phase: 'idle', projectId: 0, packageId: 0 });
    await f.step();
    expect(del().disabled).toBe(false);
  });

  test('scanned: summary facts without the packed line when nothing was compressed', async () => {
    const f = await openEditor(details());
    const v = version({ id: '903', number: 4, state: 'uploading', missingBytes: 100, missingBlobs: 2 });
    f.script.emit('publish:state', {
      phase: 'scanned', projectId: '101', packageId: '500', path: 'x', version: v, upload: {}, scan: {},
      summary: { files: 3, bytes: 300, uniqueBytes: 300, contentBytes: 300, reused: 0, skipped: [{ path: 'a|b', size: 1, reason: 'bad_name' }], skippedTotal: 2, skippedCount: { bad_name: 1, ignored: 1 }, skippedBytes: 2 },
    });
    await f.step();
    const facts = f.qa('[data-fact]').map((e) => e.dataset.fact);
    expect(facts).toEqual(['publish.summary.total', 'publish.summary.have', 'publish.summary.need']);
    expect(f.qa('[data-testid=publish-skipped] [data-reason]').map((e) => e.dataset.reason)).toEqual(['ignored', 'bad_name']);
    await f.click('[data-testid=publish-start]');
    expect(f.script.callsOf('ContinuePublish')).toHaveLength(1);
  });

  test('scanned: folders too deep stand apart from the skipped files; the rename advice under its own reason', async () => {
    const f = await openEditor(details());
    const v = version({ id: '903', number: 4, state: 'uploading', missingBytes: 100, missingBlobs: 2 });
    const deep = 'deep/' + Array(99).fill('d').join('/');
    const scanned = (summary) => f.script.emit('publish:state', { phase: 'scanned', projectId: '101', packageId: '500', path: 'x', version: v, upload: {}, scan: {}, summary: { files: 3, bytes: 300, uniqueBytes: 300, contentBytes: 300, reused: 0, ...summary } });
    scanned({
      skipped: [{ path: 'a|b', size: 1, reason: 'bad_name' }, { path: 'logs/a.log', size: 1000, reason: 'ignored' }], skippedTotal: 3,
      skippedCount: { bad_name: 1, ignored: 1, case: 1 }, skippedBytes: 1002, tooDeep: [deep], tooDeepTotal: 2,
    });
    await f.step();
    expect(f.text('[data-testid=publish-skipped] b')).toMatch(/^Пропущено элементов: 3 \(1.002 Б\)$/);
    const advice = f.q('[data-testid=publish-skipped] .note--warn');
    expect(advice.textContent).toContain('Переименуйте эти файлы');
    expect(advice.previousElementSibling.dataset.reason).toBe('bad_name');
    expect(f.text('[data-testid=publish-skipped]')).not.toContain('глубоко');
    expect(f.text('[data-testid=publish-too-deep] b')).toBe('Слишком глубоко вложенные папки: 2');
    await f.click('[data-testid=publish-too-deep-toggle]');
    expect(f.qa('[data-too-deep]').map((e) => e.textContent)).toEqual([deep]);
    expect(f.text('[data-testid=publish-too-deep]')).toContain('И ещё 1');
    // No file left out: only the folder shows.
    scanned({ skipped: [], skippedTotal: 0, skippedCount: {}, skippedBytes: 0, tooDeep: [deep], tooDeepTotal: 1 });
    await f.step();
    expect(f.q('[data-testid=publish-skipped]')).toBe(null);
    expect(f.text('[data-testid=publish-too-deep] b')).toBe('Слишком глубоко вложенные папки: 1');
  });

  test('scanned: only a file left out shows a size; the link row names every entry that is neither a file nor a folder', async () => {
    const f = await openEditor(details());
    const v = version({ id: '903', number: 4, state: 'uploading', missingBytes: 100, missingBlobs: 2 });
    f.script.emit('publish:state', {
      phase: 'scanned', projectId: '101', packageId: '500', path: 'x', version: v, upload: {}, scan: {},
      summary: {
        files: 3, bytes: 300, uniqueBytes: 300, contentBytes: 300, reused: 0,
        skipped: [
          { path: 'logs/a.log', size: 1000, reason: 'ignored', kind: 'file' },
          { path: 'logs/locked', size: 0, reason: 'ignored', kind: 'folder' },
          { path: 'logs/pipe', size: 0, reason: 'ignored', kind: 'other' },
          { path: 'game.lnk', size: 0, reason: 'link', kind: 'other' },
          { path: 'empty.dat', size: 0, reason: 'bad_name', kind: 'file' },
        ],
        skippedTotal: 5, skippedCount: { ignored: 3, link: 1, bad_name: 1 }, skippedBytes: 1000,
      },
    });
    await f.step();
    expect(f.text('[data-testid=publish-skipped] [data-reason=link]')).toBe('Ссылки, каналы и другие особые файлы: 1');
    await f.click('[data-testid=publish-skipped-toggle]');
    const rows = f.qa('[data-skipped]').map((r) => [r.querySelector('.cs-path').textContent, r.querySelector('.cs-size')?.textContent ?? null, !!r.querySelector('svg')]);
    expect(rows).toEqual([
      ['logs/a.log', '1\u00a0000 Б', false],
      ['logs/locked', null, true],
      ['logs/pipe', null, false],
      ['game.lnk', null, false],
      ['empty.dat', '0 Б', false],
    ]);
  });

  test("scanned: each list's toggle is named by its list and tells whether it is open", async () => {
    const f = await openEditor(details());
    const v = version({ id: '903', number: 4, state: 'uploading', missingBytes: 100, missingBlobs: 2 });
    f.script.emit('publish:state', {
      phase: 'scanned', projectId: '101', packageId: '500', path: 'x', version: v, upload: {}, scan: {},
      summary: {
        files: 3, bytes: 300, uniqueBytes: 300, contentBytes: 300, reused: 0, skipped: [{ path: 'a|b', size: 1, reason: 'bad_name' }], skippedTotal: 1,
        skippedCount: { bad_name: 1 }, skippedBytes: 1, tooDeep: ['deep'], tooDeepTotal: 1,
      },
    });
    await f.step();
    // The accessible name: the texts of the elements aria-labelledby names, in order.
    const named = (sel) => f.q(sel).getAttribute('aria-labelledby').split(' ').map((id) => document.getElementById(id)?.textContent).join(' ');
    const toggles = { skipped: '[data-testid=publish-skipped-toggle]', deep: '[data-testid=publish-too-deep-toggle]' };
    expect(named(toggles.skipped)).toBe('Показать Пропущено элементов: 1 (1 Б)');
    expect(named(toggles.deep)).toBe('Показать Слишком глубоко вложенные папки: 1');
    for (const sel of Object.values(toggles)) expect(f.q(sel).getAttribute('aria-expanded')).toBe('false');
    await f.click(toggles.deep);
    expect(f.q(toggles.deep).getAttribute('aria-expanded')).toBe('true');
    expect(f.q(toggles.skipped).getAttribute('aria-expanded')).toBe('false');
    expect(named(toggles.deep)).toBe('Скрыть Слишком глубоко вложенные папки: 1');
    await f.click(toggles.skipped);
    expect(f.q(toggles.skipped).getAttribute('aria-expanded')).toBe('true');
  });

  test('version files: pages of 200, executables only hides the launch buttons', async () => {
    const all = Array.from({ length: 450 }, (_, i) => ({ path: i === 0 ? 'system/L2.EXE' : i === 1 ? 'system/tool.exe' : 'maps/' + i + '.unr', size: 10, exec: i < 2, keep: false }));
    const files = (_id, _q, execOnly, offset, limit) => {
      const pass = all.filter((x) => !execOnly || x.exec);
      return { allFiles: 450, allBytes: 4500, execs: 2, total: pass.length, files: pass.slice(offset, offset + limit) };
    };
    const f = await openEditor(details({}, { packages: [pkg({ launchPath: 'system/l2.exe' })] }), owner(), { VersionFiles: files, VersionExecChanges: { addedCount: 0, changedCount: 0, added: [], changed: [] } });
    await f.click('[data-testid=version-files]');
    expect(f.script.callsOf('VersionFiles').map((c) => c.args.slice(1))).toEqual([['', false, 0, 200]]);
    expect(f.qa('[data-testid=file-row]')).toHaveLength(200);
    expect(f.qa('[data-testid=file-row]')[0].textContent).toContain('Файл запуска');
    expect(f.qa('[data-testid=use-as-launch]')).toHaveLength(2);
    await f.click('[data-testid=files-more]');
    await f.click('[data-testid=files-more]');
    expect(f.script.callsOf('VersionFiles').map((c) => c.args[3])).toEqual([0, 200, 400]);
    expect(f.qa('[data-testid=file-row]')).toHaveLength(450);
    expect(f.q('[data-testid=files-more]')).toBe(null);
    expect(f.text('[data-testid=files-changes]')).toContain('Исполняемые файлы не менялись.');
    await f.click('[data-testid=files-exec]');
    expect(f.qa('[data-testid=file-row]')).toHaveLength(2);
    expect(f.qa('[data-testid=use-as-launch]')).toHaveLength(0);
    await f.type('[data-testid=files-search]', 'l2');
    expect(f.script.callsOf('VersionFiles')).toHaveLength(4);
    await f.step(300);
    expect(f.script.callsOf('VersionFiles').at(-1).args.slice(1)).toEqual(['l2', true, 0, 200]);
  });
});

describe('helpers and streamers tabs', () => {
  test('members: invite code, copy, remove reloads', async () => {
    const f = await openEditor(details(), owner(), {
      ProjectMembers: { members: [{ userId: '7', name: '', addedAt: '2026-01-01T00:00:00Z' }] },
      InviteMember: { code: 'ABCDEFGHIJ', expiresAt: '2026-01-16T09:00:00Z' },
    });
    await f.click(f.q('[data-tab=members]'));
    expect(f.text('[data-testid=member] b')).toBe('—');
    await f.click('[data-testid=members-invite]');
    expect(f.text('[data-testid=invite-created-code]')).toBe('ABCDEFGHIJ');
    await f.click('[data-testid=invite-copy]');
    expect(f.script.clipboard.text).toBe('ABCDEFGHIJ');
    expect(f.text('[data-testid=invite-copy]')).toBe('Скопировано');
    await f.click(f.button('Убрать из команды'));
    expect(f.script.callsOf('RemoveMember')[0].args).toEqual(['101', '7']);
    expect(f.script.callsOf('ProjectMembers')).toHaveLength(2);
  });

  test('members: a removed row hands the focus to the row that took its place', async () => {
    let members = ['Ann', 'Bob', 'Cid'].map((name, i) => ({ userId: String(7 + i), name, addedAt: '2026-01-01T00:00:00Z' }));
    const f = await openEditor(details(), owner(), {
      ProjectMembers: () => ({ members }),
      RemoveMember: (_, id) => {
        members = members.filter((m) => m.userId !== id);
        return {};
      },
    });
    await f.click(f.q('[data-tab=members]'));
    const second = f.qa('[data-testid=member] button')[1];
    second.focus();
    await f.click(second);
    expect(f.script.callsOf('RemoveMember')[0].args).toEqual(['101', '8']);
    expect(f.qa('[data-testid=member] b').map((b) => b.textContent)).toEqual(['Ann', 'Cid']);
    expect(document.activeElement).toBe(f.qa('[data-testid=member] button')[1]);
  });

  test('streamers: hide sends the opposite and the answer replaces the list', async () => {
    const ch = { id: '8', platform: 'twitch', name: 'aurora_live', avatar: '', url: 'https://twitch.tv/a', project: null, projectHidden: false, hidden: false, live: true, title: '<i>t</i>', viewers: 1200, owner: 'Ann' };
    const f = await openEditor(details(), owner(), { ProjectChannels: [ch], HideProjectChannel: [{ ...ch, projectHidden: true }] });
    await f.click(f.q('[data-tab=streamers]'));
    const row = f.q('[data-testid=channel-row]');
    expect(row.textContent).toContain('Twitch');
    expect(row.textContent).toContain('<i>t</i>');
    expect(row.querySelector('i')).toBe(null);
    await f.click(f.button('Скрыть'));
    expect(f.script.callsOf('HideProjectChannel')[0].args).toEqual(['101', '8', true]);
    expect(f.button('Показать')).toBeTruthy();
  });
});
