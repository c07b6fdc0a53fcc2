import { ru, en } from './texts.js';

export const DICTIONARIES = { ru, en };

// Whether a key exists (both dictionaries hold the same keys).
export function hasKey(key) {
  return Object.hasOwn(ru, key);
}

// The text of a key in a language, Russian when that language lacks it, ""
// when neither has it. With params every {name} takes the parameter's text
// ("" when missing or null); without params the text comes back unchanged.
export function translateIn(lang, key, params) {
  const dict = DICTIONARIES[lang] ?? ru;
  let text = Object.hasOwn(dict, key) ? dict[key] : Object.hasOwn(ru, key) ? ru[key] : '';
  if (params == null) return text;
  return text.replace(/\{([A-Za-z0-9_]+)\}/g, (_, name) => {
    const v = params[name];
    return v == null ? '' : String(v);
  });
}

// The page language: the setting when "ru" or "en"; else the browser's,
// where Russian, Ukrainian, Belarusian and Kazakh give Russian.
export function pageLanguageOf(setting, browserLanguage) {
  if (setting === 'ru' || setting === 'en') return setting;
  const two = String(browserLanguage || 'en').slice(0, 2).toLowerCase();
  return ['ru', 'uk', 'be', 'kk'].includes(two) ? 'ru' : 'en';
}
