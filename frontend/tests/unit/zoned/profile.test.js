// @vitest-environment jsdom
// Sign-in panels, the e-mail code and the account page on the test bench.
import { afterEach, describe, expect, test } from 'vitest';
import { shell, closeShell } from './shell.js';
import { signedIn } from '../helpers.js';

afterEach(closeShell);
const signedOutWith = (login = {}, more = {}) => ({ status: 'signedOut', me: null, stale: false, notice: '', providers: { telegram: true, google: true, email: true }, login: { phase: '', ...login }, ...more });
const at = (f, ms) => new Date(f.clock.now() + ms).toISOString();

describe('sign-in panel', () => {
  test('hub offline: every provider disabled, the offline hint, no unavailable marks', async () => {
    const f = await shell({ page: 'profile', defaults: { Account: signedOutWith({}, { providers: { telegram: true, google: false, email: true } }), HubStatus: { state: 'offline', reason: 'dns' } } });
    expect(f.qa('[data-provider]').map((b) => b.disabled)).toEqual([true, true, true]);
    expect(f.text('[data-testid=signin-hint]')).toBe(f.page.t('signIn.offline'));
    expect(f.text('[data-testid=signin]')).not.toContain(f.page.t('signIn.unavailable'));
    f.script.emit('hub:status', { state: 'online' });
    await f.step();
    expect(f.qa('[data-provider]').map((b) => b.disabled)).toEqual([false, true, false]);
    expect(f.text('[data-testid=signin]')).toContain(f.page.t('signIn.unavailable'));
    await f.click('[data-provider=telegram]');
    expect(f.script.callsOf('SignIn').map((c) => c.args)).toEqual([['telegram']]);
  });

  test('the Telegram wait counts down every second and stays at 0:00 once passed', async () => {
    const f = await shell({ page: 'profile', defaults: { Account: signedOutWith() } });
    f.script.emit('account:changed', signedOutWith({ phase: 'waiting', provider: 'telegram', verifyCode: '4821', expiresAt: at(f, 65000) }));
    await f.step();
    expect(f.text('[data-testid=login-code]')).toBe('4821');
    expect(f.text('[data-testid=login-expires]')).toBe(f.page.t('login.expiresIn', { time: '1:05' }));
    await f.step(1000);
    expect(f.text('[data-testid=login-expires]')).toBe(f.page.t('login.expiresIn', { time: '1:04' }));
    await f.step(64000);
    expect(f.text('[data-testid=login-expires]')).toBe(f.page.t('login.expiresIn', { time: '0:00' }));
    await f.step(30000);
    expect(f.text('[data-testid=login-expires]')).toBe(f.page.t('login.expiresIn', { time: '0:00' }));
  });

  test('copy link: "copied" for 2.5 s; a failed copy shows its note', async () => {
    const f = await shell({ page: 'profile', defaults: { Account: signedOutWith({ phase: 'waiting', provider: 'google', expiresAt: 'never' }) } });
    expect(f.q('[data-testid=login-expires]')).toBe(null);
    await f.click('[data-testid=login-copy]');
    expect(f.text('[data-testid=login-copy]')).toBe(f.page.t('common.copied'));
    await f.step(2500);
    expect(f.text('[data-testid=login-copy]')).toBe(f.page.t('login.copyLink'));
    f.script.fail('CopySignInLink', 'internal');
    await f.click('[data-testid=login-copy]');
    expect(f.text('[data-testid=signin-wait]')).toContain(f.page.t('login.copyFailed'));
  });
});

describe('e-mail sign-in', () => {
  async function codeStep(defaults = {}) {
    const f = await shell({ page: 'profile', defaults: { Account: signedOutWith(), ...defaults } });
    await f.click('[data-provider=email]');
    expect(f.q('[data-testid=email-signin]').dataset.step).toBe('address');
    return f;
  }

  test('address, code: seven characters with a letter leave six digits and submit at once', async () => {
    const f = await codeStep({
      SignInEmail: { error: '', retryAfterSec: 0 },
      SubmitEmailCode: { error: '', retryAfterSec: 0 },
    });
    expect(f.q('[data-testid=email-send]').disabled).toBe(true);
    await f.type('[data-testid=email-address]', '  me@example.com ');
    await f.click('[data-testid=email-send]');
    expect(f.script.callsOf('SignInEmail').map((c) => c.args)).toEqual([['me@example.com', 'ru']]);
    f.script.emit('account:changed', signedOutWith({ phase: 'code', provider: 'email', email: 'me@example.com', expiresAt: at(f, 600000), resendAt: at(f, 60000) }));
    await f.step();
    expect(f.q('[data-testid=email-signin]').dataset.step).toBe('code');
    expect(f.text('[data-testid=email-expires]')).toBe(f.page.t('email.expiresIn', { time: '10:00' }));
    expect(f.text('[data-testid=email-resend]')).toBe(f.page.t('email.resendIn', { time: '1:00' }));
    await f.type('[data-testid=email-code]', '12a345');
    expect(f.q('[data-testid=email-code]').value).toBe('12345');
    expect(f.q('[data-testid=email-submit]').disabled).toBe(true);
    expect(f.script.callsOf('SubmitEmailCode').length).toBe(0);
    await f.type('[data-testid=email-code]', '12a3456');
    expect(f.q('[data-testid=email-code]').value).toBe('123456');
    expect(f.script.callsOf('SubmitEmailCode').map((c) => c.args)).toEqual([['123456']]);
    expect(f.s.emailForm.open).toBe(false);
  });

  test('an address the page refuses itself gets its text, not the browser\'s', async () => {
    const f = await codeStep({ SignInEmail: { error: '', retryAfterSec: 0 } });
    expect(f.q('[data-testid=email-signin] form').noValidate).toBe(true);
    for (const bad of ['me@example', 'me example.com', 'me@@example.com', '@example.com', 'me@ex ample.com']) {
      await f.type('[data-testid=email-address]', bad);
      await f.click('[data-testid=email-send]');
      expect(f.text('[data-testid=email-error]'), bad).toBe(f.page.errorText('invalid_email'));
    }
    expect(f.script.callsOf('SignInEmail')).toEqual([]);
    await f.type('[data-testid=email-address]', 'ана@почта.рф');
    await f.click('[data-testid=email-send]');
    expect(f.script.callsOf('SignInEmail').map((c) => c.args)).toEqual([['ана@почта.рф', 'ru']]);
    expect(f.q('[data-testid=email-error]')).toBe(null);
  });

  test('mail_rate_limited with 90 s: the wait counts down and holds the resend button', async () => {
    const f = await codeStep({ SignInEmail: { error: '', retryAfterSec: 0 } });
    f.script.emit('account:changed', signedOutWith({ phase: 'code', provider: 'email', email: 'me@example.com', expiresAt: at(f, 600000), resendAt: at(f, 0) }));
    await f.step();
    expect(f.q('[data-testid=email-resend]').disabled).toBe(false);
    f.script.answer('SignInEmail', { error: 'mail_rate_limited', retryAfterSec: 90 });
    await f.click('[data-testid=email-resend]');
    const note = () => f.text('[data-testid=email-error]');
    expect(note()).toBe(f.page.errorText('mail_rate_limited') + ' ' + f.page.t('email.retryIn', { time: '1:30' }));
    expect(f.text('[data-testid=email-resend]')).toBe(f.page.t('email.resendIn', { time: '1:30' }));
    expect(f.q('[data-testid=email-resend]').disabled).toBe(true);
    await f.step(31000);
    expect(note()).toContain('0:59');
    await f.step(59000);
    expect(note()).toBe(f.page.errorText('mail_rate_limited'));
    expect(f.q('[data-testid=email-resend]').disabled).toBe(false);
  });

  test('a refused code empties the field and keeps the focus there, so the right one can be typed', async () => {
    const f = await codeStep({ SubmitEmailCode: { error: 'wrong_code', retryAfterSec: 0 } });
    f.script.emit('account:changed', signedOutWith({ phase: 'code', provider: 'email', email: 'me@example.com', expiresAt: at(f, 600000), resendAt: at(f, 60000) }));
    await f.step();
    await f.type('[data-testid=email-code]', '111111');
    await f.step();
    expect(f.text('[data-testid=email-error]')).toBe(f.page.errorText('wrong_code'));
    expect(f.q('[data-testid=email-code]').value).toBe('');
    expect(document.activeElement).toBe(f.q('[data-testid=email-code]'));
    f.script.answer('SubmitEmailCode', { error: '', retryAfterSec: 0 });
    await f.type('[data-testid=email-code]', '222222');
    expect(f.script.callsOf('SubmitEmailCode').map((c) => c.args)).toEqual([['111111'], ['222222']]);
  });

  test('too many attempts lock the code field until a new code', async () => {
    const f = await codeStep({ SubmitEmailCode: { error: 'code_attempts_exceeded', retryAfterSec: 0 }, SignInEmail: { error: '', retryAfterSec: 0 } });
    f.script.emit('account:changed', signedOutWith({ phase: 'code', provider: 'email', email: 'me@example.com', expiresAt: at(f, 600000), resendAt: at(f, 0) }));
    await f.step();
    await f.type('[data-testid=email-code]', '000000');
    expect(f.q('[data-testid=email-code]').disabled).toBe(true);
    expect(f.q('[data-testid=email-submit]').disabled).toBe(true);
    await f.click('[data-testid=email-resend]');
    expect(f.q('[data-testid=email-code]').disabled).toBe(false);
    expect(f.q('[data-testid=email-code]').value).toBe('');
  });
});

describe('account page', () => {
  const me = (until) =>
    signedIn('7', {
      name: 'ann',
      identities: [{ provider: 'telegram', display: '@ann', linkedAt: '2025-02-01T00:00:00Z' }],
      identityChangesUntil: until,
    });
  test('with one method no unlink; the lock closes within 15 s of its time', async () => {
    const f = await shell({ page: 'settings' });
    const until = at(f, 20000);
    f.script.answer('Account', me(until));
    f.script.answer('RefreshAccount', me(until));
    f.script.answer('Devices', { sessions: [{ id: 's1', device: 'PC', appVersion: '1.4.2', ip: '10.0.0.1', createdAt: '', lastSeenAt: '2026-01-15T08:00:00Z', current: true }, { id: 's2', device: '', appVersion: '', ip: '', lastSeenAt: '2026-01-14T08:00:00Z', current: false }] });
    f.script.answer('MyChannels', { channels: [], platforms: ['twitch'], limit: 3 });
    f.script.emit('account:changed', me(until));
    f.page.openPage('profile');
    await f.step();
    expect(f.q('[data-testid=identity-unlink]')).toBe(null);
    expect(f.qa('[data-testid=identity-link]').map((b) => b.disabled)).toEqual([false, false]);
    expect(f.text('[data-testid=identities-hint]')).not.toBe(f.page.t('account.identities.locked'));
    expect(f.qa('[data-testid=devices] .btn--danger').length).toBe(1);
    expect(f.text('[data-testid=devices]')).toContain(f.page.t('account.device.unknown'));
    await f.step(30000);
    expect(f.text('[data-testid=identities-hint]')).toBe(f.page.t('account.identities.locked'));
    expect(f.qa('[data-testid=identity-link]').map((b) => b.disabled)).toEqual([true, true]);
  });

  test('linking Google: the focus goes into the waiting panel and, as it closes, back to the method\'s button', async () => {
    const tg = { provider: 'telegram', display: '@ann', linkedAt: '2025-02-01T00:00:00Z' };
    const google = { provider: 'google', display: 'ann@gmail.com', linkedAt: '2026-01-15T00:00:00Z' };
    // how the panel closes: the account it leaves, and the button the focus goes back to
    const cases = [
      ['cancelled', [tg], '[data-provider=google] [data-testid=identity-link]'],
      ['linked', [tg, google], '[data-provider=google] [data-testid=identity-unlink]'],
    ];
    for (const [how, identities, back] of cases) {
      const f = await shell({ page: 'settings' });
      const until = at(f, 600000);
      const acc = me(until);
      const login = (phase) => ({ ...acc, login: { phase, provider: 'google', link: true, verifyCode: '4821', qr: '', expiresAt: at(f, 300000), resendAt: '', email: '', error: '' } });
      f.script.answer('Account', acc);
      f.script.answer('RefreshAccount', acc);
      f.script.answer('MyChannels', { channels: [], platforms: ['twitch'], limit: 3 });
      f.script.answer('SignIn', null, { emit: [['account:changed', login('starting')], ['account:changed', login('waiting')]] });
      f.script.answer('CancelSignIn', null, { emit: [['account:changed', { ...acc, me: { ...acc.me, identities } }]] });
      f.script.emit('account:changed', acc);
      f.page.openPage('profile');
      await f.step();
      const link = f.q('[data-provider=google] [data-testid=identity-link]');
      link.focus();
      await f.click(link);
      await f.step();
      const panel = f.q('[data-testid=signin-wait]');
      expect(panel.dataset.phase, how).toBe('waiting');
      expect(panel.contains(document.activeElement), how + ': focus in the panel, not on ' + document.activeElement.outerHTML.slice(0, 60)).toBe(true);
      await f.click([...panel.querySelectorAll('button')].find((b) => b.textContent.trim() === f.page.t('login.cancel')));
      await f.step();
      expect(f.q('[data-testid=signin-wait]'), how).toBe(null);
      expect(document.activeElement, how).toBe(f.q(back));
      closeShell();
    }
  });

  test('my channels: the foot hints stand apart, one line each', async () => {
    const f = await shell({ page: 'settings', language: 'ru' });
    const ch = (id) => ({ id, platform: 'twitch', name: 'ch' + id, url: 'https://www.twitch.tv/ch' + id, avatar: '', project: null, live: false, viewers: 0, hidden: false, hiddenNote: '', projectHidden: false });
    f.script.answer('MyChannels', { channels: [ch('1'), ch('2')], platforms: ['twitch'], limit: 2 });
    f.script.emit('account:changed', me(at(f, 3600000)));
    f.page.openPage('profile');
    await f.step();
    const lines = f.qa('[data-testid=channels-foot] p').map((p) => p.textContent);
    expect(lines).toEqual(['Каналов: 2 из 2', 'Достигнут предел числа каналов.', 'Площадки: Twitch']);
  });

  test('my channels: the add form and a row\'s remove question take the focus and give it back to their button', async () => {
    const ch = { id: '1', platform: 'twitch', name: 'ch1', url: 'https://www.twitch.tv/ch1', avatar: '', project: null, live: false, viewers: 0, hidden: false, hiddenNote: '', projectHidden: false };
    // the button that opens the panel, what takes the focus in it
    const cases = [
      ['[data-testid=channel-add]', '[data-testid=channel-link]'],
      ['[data-channel="1"] [data-testid=channel-remove]', '[data-channel="1"] .cpanel [data-autofocus]'],
    ];
    for (const [opener, into] of cases) {
      const f = await shell({ page: 'settings', language: 'ru' });
      f.script.answer('MyChannels', { channels: [ch], platforms: ['twitch'], limit: 3 });
      f.script.emit('account:changed', me(at(f, 3600000)));
      f.page.openPage('profile');
      await f.step();
      f.q(opener).focus();
      await f.click(opener);
      expect(document.activeElement, opener).toBe(f.q(into));
      const panel = f.q(into).closest('.cpanel');
      await f.click([...panel.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Отмена'));
      await f.step();
      expect(f.q('[data-testid=my-channels] .cpanel'), opener).toBe(null);
      expect(document.activeElement, opener).toBe(f.q(opener));
      closeShell();
    }
  });
  test('channel errors: the Russian detail, else the page code', async () => {
    const f = await shell({ page: 'settings', language: 'ru' });
    expect(f.page.channelErrorText({ code: 'invalid', detail: 'проект не найден' })).toBe('Проект не найден');
    f.page.chooseLanguage('en');
    expect(f.page.channelErrorText({ code: 'invalid', detail: 'проект не найден' })).toBe(f.page.errorText('invalid'));
    expect(f.page.channelErrorText({ code: 'invalid', detail: 'ссылка' })).toBe(f.page.errorText('channel_link'));
    expect(f.page.channelErrorText({ code: 'channel_taken', detail: '' })).toBe(f.page.errorText('channel_taken'));
  });
});
