// Reading failed calls as page codes and showing them as texts.
import { hasKey } from './i18n/translate.js';

export function errorMessage(err) {
  if (err == null) return '';
  if (err instanceof Error) return err.message;
  if (err && typeof err === 'object' && typeof err.message === 'string') return err.message;
  return String(err);
}

const CODE = /^[a-z_]{2,40}$/;
const CODE_DETAIL = /^([a-z_]{2,40})(?:: ([\s\S]+))?$/;

export function errorCode(err) {
  const text = errorMessage(err);
  return CODE.test(text) ? text : 'internal';
}

// A detail past this many characters keeps its start and its end, as the
// engine shows a long path: the folder it names and why stay readable.
const DETAIL_MAX = 1000;

export function shortDetail(detail) {
  const chars = Array.from(detail);
  if (chars.length <= DETAIL_MAX) return detail;
  const half = DETAIL_MAX / 2;
  return chars.slice(0, half).join('') + '…' + chars.slice(chars.length - half + 1).join('');
}

// The code stays whatever the detail's length.
export function toPageError(err) {
  const m = CODE_DETAIL.exec(errorMessage(err));
  return m ? { code: m[1], detail: shortDetail(m[2] ?? '') } : { code: 'internal', detail: '' };
}

export const emptyPageError = () => ({ code: '', detail: '' });

// The codes whose detail is the hub's own message, shown as it is.
const DETAIL_CODES = new Set(['invalid', 'limit_reached', 'bad_image', 'version_too_large']);

// The codes whose detail names the folder the problem is in.
const FOLDER_CODES = new Set(['unsafe_path']);

// The reasons the engine puts at the head of a detail ("reason: …") where a
// code covers causes that call for different advice.
const REASONS = new Set(['mount_unknown', 'outside_library', 'folder_changed']);

// A detail as its reason and the rest: { reason: '', rest: detail } when it
// has none.
export function detailReason(detail) {
  const d = String(detail ?? '');
  const m = /^([a-z_]{2,40})(?:: ([\s\S]*))?$/.exec(d);
  return m && REASONS.has(m[1]) ? { reason: m[1], rest: m[2] ?? '' } : { reason: '', rest: d };
}

// The folder a problem's detail names: the engine writes the path first, or
// after "what: ", and then why, after " — " or ": "; "" when it names none.
export function detailFolder(detail) {
  const d = String(detail ?? '');
  const at = d.startsWith('/') ? 0 : d.indexOf(': /') >= 0 ? d.indexOf(': /') + 2 : -1;
  if (at < 0) return '';
  const rest = d.slice(at);
  const dash = rest.lastIndexOf(' — ');
  const end = dash > 0 ? dash : rest.lastIndexOf(': ');
  return end > 0 ? rest.slice(0, end) : '';
}

// Why a folder takes no library: a file stands there, it cannot be written, its disk is full.
const FOLDER_FAULTS = new Set(['not_folder', 'read_only', 'no_space']);

export function makeErrorTexts(t) {
  const errorText = (code) => {
    const c = code === 'rate_limited' ? 'too_many_logins' : code;
    return hasKey('error.' + c) ? t('error.' + c) : t('error.internal');
  };
  const updateErrorText = (code) => (hasKey('update.error.' + code) ? t('update.error.' + code) : errorText(code));
  const familyText = (prefix) => (code) => {
    if (hasKey(prefix + code)) return t(prefix + code);
    if (code !== 'internal' && hasKey('error.' + code)) return errorText(code);
    return t(prefix + 'other');
  };
  // A folder code's text: its reason's own where it has one (the key of the
  // code, "." and the reason), else `text`.
  const reasonText = (prefix, error, text) => {
    const { reason } = FOLDER_CODES.has(error?.code) ? detailReason(error.detail) : { reason: '' };
    return reason && hasKey(prefix + error.code + '.' + reason) ? t(prefix + error.code + '.' + reason) : text;
  };
  // A text, and the folder the error's detail names where its code has one.
  const withFolder = (text, error) => {
    const folder = FOLDER_CODES.has(error?.code) ? detailFolder(detailReason(error.detail).rest) : '';
    return folder ? text + ' ' + t('error.folderNamed', { dir: folder }) : text;
  };
  const shownError = (error) => {
    if (!error || !error.code) return '';
    if (DETAIL_CODES.has(error.code) && error.detail) {
      const [first, ...rest] = Array.from(error.detail);
      return first.toUpperCase() + rest.join("");
    }
    return withFolder(reasonText('error.', error, errorText(error.code)), error);
  };
  const moveErrorText = familyText('settings.move.error.');
  const lostErrorText = familyText('settings.lost.error.');
  const moveProblemText = (error) => reasonText('settings.move.error.', error, moveErrorText(error?.code ?? ''));
  // A folder refused for a new library: the back end names why after the code.
  const folderErrorText = (error) =>
    lostErrorText(error?.code === 'library_unavailable' && FOLDER_FAULTS.has(error.detail) ? error.detail : (error?.code ?? ''));
  return {
    errorText,
    updateErrorText,
    moveErrorText,
    // A failed move's text by its code and reason; shownMoveError adds the
    // folder its detail names.
    moveProblemText,
    shownMoveError: (error) => withFolder(moveProblemText(error), error),
    // A detail as people read it: without the reason at its head.
    detailShown: (detail) => detailReason(detail).rest,
    lostErrorText,
    folderErrorText,
    shownError,
  };
}
