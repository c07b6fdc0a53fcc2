// An address worth sending to the hub: one "@" between a name and a domain
// with a dot, no blanks. The hub checks the rest; what fails here gets the
// page's own text at once (the form does not leave it to the browser).
export const plausibleEmail = (address) => /^[^\s@]+@[^\s@.]+(\.[^\s@.]+)+$/.test(address);

// The profile section's store actions: sign-in flows, the e-mail code, the
// account's devices and methods, and the user's own channels.
export function createProfileActions(ctx) {
  const { s, facade, timers, runAccount, runEmail, runStreams, toPageError, errorText, pageLanguage, loadDevices } = ctx;
  const f = () => facade();

  async function startSignIn(provider) {
    if (!f()) return;
    s.accountError = '';
    try {
      await f().signIn(provider);
    } catch {
      // progress and failure arrive with the account
    }
  }
  function openEmailForm() {
    if (!f()) return;
    s.accountError = '';
    s.emailForm.error = '';
    s.emailForm.open = true;
  }
  async function cancelSignIn() {
    try {
      await f().cancelSignIn();
    } catch {
      // nothing to cancel
    }
  }
  function closeEmailForm() {
    if (!f()) return;
    s.emailForm.open = false;
    s.emailForm.error = '';
    cancelSignIn();
  }
  function editEmailAddress() {
    if (!f()) return;
    s.emailForm.error = '';
    cancelSignIn();
  }
  async function emailStep(step) {
    if (!f() || s.emailForm.busy) return false;
    const r = await runEmail(step, (ans) => {
      if ((ans?.retryAfterSec ?? 0) > 0) s.emailForm.retryAt = timers.now() + ans.retryAfterSec * 1000;
    });
    return r !== null && !r?.error;
  }
  async function requestEmailCode(address, language = pageLanguage()) {
    if (!f() || s.emailForm.busy) return false;
    s.emailForm.address = address;
    if (!plausibleEmail(address)) {
      s.emailForm.error = 'invalid_email';
      return false;
    }
    const ok = await emailStep((fc) => fc.signInEmail(address, language));
    if (ok) s.emailForm.retryAt = 0;
    return ok;
  }
  async function sendCode(code) {
    const ok = await emailStep((fc) => fc.submitEmailCode(code));
    if (ok) {
      s.emailForm.open = false;
      s.emailForm.error = '';
    }
    return ok;
  }
  async function reopenSignIn(inBrowser) {
    if (!f()) return;
    try {
      await f().openSignIn(inBrowser);
    } catch {
      // the panel stays
    }
  }
  const copyLoginLink = async () => (f() ? f().copySignInLink() : false);
  const cancelLogin = () => (f() ? cancelSignIn() : undefined);
  const signOutNow = () => runAccount((fc) => fc.signOut());
  async function refreshAccountNow() {
    if (!f()) return;
    try {
      const a = await f().refreshAccount();
      if (a) s.account = a;
    } catch {
      // kept as it was
    }
  }
  async function revokeDeviceNow(id) {
    const ok = await runAccount((fc) => fc.revokeDevice(id));
    if (ok) await loadDevices();
    return ok;
  }
  const unlinkProvider = (provider) => runAccount((fc) => fc.unlinkIdentity(provider));

  async function loadMyChannels() {
    const sl = s.streams.mine;
    if (!f() || sl.loading) return;
    sl.loading = true;
    try {
      const r = await f().myChannels();
      s.streams.mine = { data: { ...(r ?? {}), channels: r?.channels ?? [], platforms: r?.platforms ?? [], limit: r?.limit ?? 0 }, loading: false, error: '' };
    } catch (err) {
      s.streams.mine.error = toPageError(err).code;
    } finally {
      s.streams.mine.loading = false;
    }
  }
  async function changeChannels(op) {
    const ok = await runStreams(async (fc) => {
      await op(fc);
      return true;
    });
    if (ok !== true) return false;
    await loadMyChannels();
    ctx.loadFeed(true);
    return true;
  }
  const addChannelNow = (link, projectId) => changeChannels((fc) => fc.addChannel(link, projectId || 0));
  const setChannelProjectNow = (channelId, projectId) => changeChannels((fc) => fc.setChannelProject(channelId, projectId || 0));
  const removeChannelNow = (channelId) => changeChannels((fc) => fc.removeChannel(channelId));
  async function searchProjectsNow(text) {
    if (!f()) return null;
    try {
      return await f().searchProjects(text);
    } catch {
      return null;
    }
  }
  function channelErrorText(error) {
    if (!error?.code) return '';
    if (error.code === 'invalid') {
      if (pageLanguage() === 'ru' && error.detail) {
        const [first, ...rest] = Array.from(error.detail);
        return first.toUpperCase() + rest.join('');
      }
      return /проект/i.test(error.detail ?? '') ? errorText('invalid') : errorText('channel_link');
    }
    return errorText(error.code);
  }
  return {
    startSignIn,
    openEmailForm,
    closeEmailForm,
    editEmailAddress,
    requestEmailCode,
    sendCode,
    reopenSignIn,
    copyLoginLink,
    cancelLogin,
    signOutNow,
    refreshAccountNow,
    revokeDeviceNow,
    unlinkProvider,
    loadMyChannels,
    changeChannels,
    addChannelNow,
    setChannelProjectNow,
    removeChannelNow,
    searchProjectsNow,
    channelErrorText,
  };
}

// Minutes, ":" and two-digit seconds of the time left until `atMs`.
export function timeLeft(atMs, nowMs) {
  const left = Math.max(0, Math.ceil((atMs - nowMs) / 1000));
  return { seconds: left, text: Math.floor(left / 60) + ':' + String(left % 60).padStart(2, '0') };
}
export const timeOf = (v) => {
  if (v == null || v === '' || v === 0) return NaN;
  return typeof v === 'number' ? v : Date.parse(v);
};

// The e-mail code field keeps only digits, at most six.
export const codeDigits = (text) => String(text ?? '').replace(/\D/g, '').slice(0, 6);
