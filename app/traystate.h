// The tray and notification state of AppService (tray.cpp), the tray's
// texts and the interface language.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/shell/shell.h"

namespace app {

namespace shell = platform::shell;

// The tray state.
struct trayState {
  std::atomic<shell::Tray*> tray{nullptr};
  std::unique_ptr<shell::Notifier> notifier;  // set by startNotifier, before any notification task
  std::atomic<bool> hidden{false};    // the close hook hid the main window
  std::atomic<bool> quitting{false};  // quit was asked for: every close goes through
  std::atomic<bool> told{false};      // the "background" notification was shown in this run
  std::mutex mu;                      // over lang and tooltip
  std::string lang = "ru";
  std::string tooltip;
};

// The interface language of a locale name ("ru_RU.UTF-8"), by the page's
// rule for the browser's language: Russian, Ukrainian, Belarusian and
// Kazakh give "ru", anything else (a plain "C" too) "en".
std::string languageOfLocale(std::string_view locale);
// languageOfLocale of the process's character-type locale.
std::string systemLanguage();
// languageOfLocale of the desktop's language as the environment gives it to
// a program that has set no locale yet: the first entry of LANGUAGE, else
// the first of LC_ALL, LC_MESSAGES and LANG that is set; LANGUAGE counts not
// under the C locale (none of the three set, or one set to "C" or "POSIX"),
// as gettext has it.
std::string desktopLanguage();

// The tray's texts: the key's text in the language ("en" or "ru"), the
// Russian text when the language has none, "" for an unknown key.
std::string trayText(const std::string& key, const std::string& lang);

}  // namespace app
