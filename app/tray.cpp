// The desktop side around the page: the main window's placement, the tray
// icon with its tooltip and menu, hiding to the tray while work runs, and the
// notifications.
#include <clocale>
#include <cctype>
#include <map>

#include "app/placement.h"
#include "app/service.h"
#include "pkg/base/files.h"
#include "pkg/base/format.h"
#include "pkg/jsonx/codec.h"

namespace app {

// Places the main window and keeps the tray and notifications in step with the service's state.
// Tray texts come from one table, looked up in the language that setupTray resolves and
// SetLanguage replaces. updateTray turns job views into a tooltip, while job and publish results
// go through notify, whose ids decide which section an activated notification opens. These parts
// meet in trayBox: its mutex guards the language and tooltip, and its atomics carry the tray
// pointer and the window's hiding and quitting flags.
Placement placeMainWindow(int x, int y, int w, int h, bool usable) {
  if (!usable || w <= 0 || h <= 0) return Placement{0, 0, 1240, 800, 1000, 640};
  Placement p;
  // A 48-pixel margin is kept until it would push the width below 1000; then the window takes
  // 1000, or the whole area if that is narrower. For w = 1920 the width is 1240, for 1024 it is
  // 1000 (976 is too small), for 900 it is 900. The height follows the same pattern.
  p.width = std::min(w - 48, 1240);
  if (p.width < 1000) p.width = w < 1000 ? w : 1000;
  p.height = std::min(h - 48, 800);
  if (p.height < 640) p.height = h < 640 ? h : 640;
  p.x = x + (w - p.width) / 2;
  p.y = y + (h - p.height) / 2;
  if (p.x == 0 && p.y == 0) p.y = 1;  // (0, 0) would mean "let the desktop place it"
  // The minimum must not exceed the size just chosen, so on an area 900 wide it drops to 900.
  p.minWidth = std::min(p.width, 1000);
  p.minHeight = std::min(p.height, 640);
  return p;
}

namespace {

// Both languages of a key pass through the same base::Sprintf call, so their placeholders must
// agree in type and order.
struct texts {
  const char* ru;
  const char* en;
};

// Some keys are composed by callers: notifyJob uses the name of the job's kind, notifyPublish
// "publish." plus the stage. Renaming a key here would leave those notifications with empty texts.
const std::map<std::string, texts>& table() {
  static const std::map<std::string, texts> t = {
      {"open", {"Открыть Tavrin", "Open Tavrin"}},
      {"downloads", {"Загрузки", "Downloads"}},
      {"quit", {"Выйти", "Quit"}},
      {"tip", {"Tavrin", "Tavrin"}},
      {"tip.loading", {"Tavrin — загрузка %d%%", "Tavrin — downloading %d%%"}},
      {"tip.working", {"Tavrin — идёт загрузка", "Tavrin — downloading"}},
      {"bg.title", {"Tavrin работает в фоне", "Tavrin keeps running"}},
      {"bg.body",
       {"Загрузка продолжается. Значок приложения — рядом с часами.",
        "The download continues. The app icon is next to the clock."}},
      {"install", {"Игра установлена", "Game installed"}},
      {"update", {"Игра обновлена", "Game updated"}},
      {"verify", {"Файлы игры проверены", "Game files verified"}},
      {"failed", {"Загрузка остановилась", "Download stopped"}},
      {"failed.body", {"%s: откройте Tavrin, чтобы посмотреть причину.", "%s: open Tavrin to see the reason."}},
      {"publish.scanned", {"Папка клиента прочитана", "The client folder has been read"}},
      {"publish.scanned.body",
       {"Откройте Tavrin, чтобы загрузить файлы на серверы.", "Open Tavrin to upload the files to the servers."}},
      {"publish.ready", {"Клиент загружен на серверы", "The client is on the servers"}},
      {"publish.ready.body", {"Откройте Tavrin, чтобы опубликовать версию.", "Open Tavrin to publish the version."}},
      {"publish.failed", {"Выкладка клиента остановилась", "The client upload stopped"}},
      {"publish.failed.body", {"Откройте Tavrin, чтобы посмотреть причину.", "Open Tavrin to see the reason."}},
      // The titles of the native pickers, the page's names of what is picked.
      {"pick.library", {"Папка библиотеки", "Library folder"}},
      {"pick.client", {"Папка с клиентом", "Client folder"}},
      {"pick.build.folder", {"Папка сборки", "Build folder"}},
      {"pick.build.file", {"Файл сборки", "Build file"}},
      {"pick.image", {"Картинка проекта", "Project picture"}},
  };
  return t;
}

// Anything but exactly "en" becomes "ru", the empty string included; languageOfLocale falls back
// the other way, to "en".
std::string normaliseLang(const std::string& lang) { return lang == "en" ? "en" : "ru"; }

}  // namespace

std::string languageOfLocale(std::string_view locale) {
  std::string two(locale.substr(0, 2));
  for (char& c : two) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return two == "ru" || two == "uk" || two == "be" || two == "kk" ? "ru" : "en";
}

std::string systemLanguage() {
  // The locale the toolkit set from the environment at start, which is also
  // what the page's engine reports as the browser's language.
  const char* l = std::setlocale(LC_CTYPE, nullptr);
  return languageOfLocale(l ? l : "");
}

std::string desktopLanguage() {
  // The messages' locale: the first of LC_ALL, LC_MESSAGES and LANG that is
  // set, else the C locale.
  std::string locale;
  // A variable set to an empty string counts as unset, and the loop goes on to the next.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
    if (locale = base::Getenv(name); !locale.empty()) break;
  // LANGUAGE, a list by preference (its first entry), goes before it, but
  // not under the C locale, which gettext keeps free of it.
  if (!locale.empty() && locale != "C" && locale != "POSIX") {
    const std::string list = base::Getenv("LANGUAGE");
    // Leading colons are skipped: ":uk:en" gives at = 1 and the entry "uk", hence "ru". A list of
    // nothing but colons falls through to the locale.
    if (const size_t at = list.find_first_not_of(':'); at != std::string::npos)
      return languageOfLocale(list.substr(at, list.find(':', at) - at));
  }
  return languageOfLocale(locale);
}

std::string trayText(const std::string& key, const std::string& lang) {
  auto it = table().find(key);
  if (it == table().end()) return "";
  if (lang == "en" && it->second.en && *it->second.en) return it->second.en;
  return it->second.ru;
}

std::string AppService::text(const std::string& key) { return trayText(key, lang()); }

// The labels are fixed when the menu is built, so a language change needs a new menu.
std::vector<shell::MenuItem> AppService::trayMenu() {
  std::vector<shell::MenuItem> m;
  m.push_back({text("open"), false, [this] { focusMain(); }});
  m.push_back({text("downloads"), false, [this] { openSection("downloads"); }});
  m.push_back({"", true, nullptr});
  m.push_back({text("quit"), false, [this] { quit(); }});
  return m;
}

void AppService::setupTray(const std::string& language) {
  {
    std::lock_guard l(trayBox.mu);
    // The setting "" is the system's language, resolved as the page does.
    trayBox.lang = language.empty() ? systemLanguage() : normaliseLang(language);
  }
  shell::App* a = app.load();
  if (!a) return;
  shell::Tray* t = a->NewTray();
  t->SetTooltip(text("tip"));
  t->SetMenu(trayMenu());
  t->OnClick([this] { focusMain(); });
  t->OnDoubleClick([this] { focusMain(); });
  // Published only after the tooltip, menu and handlers are set, so updateTray and SetLanguage
  // find either null or a prepared tray.
  trayBox.tray.store(t);
  // The close hook is installed only if the main window is already stored, so that must happen
  // before setupTray.
  if (shell::Window* w = main.load()) {
    w->OnClosing([this, w] {
      // False lets the close go ahead; true, returned below, keeps the window alive but hidden.
      if (trayBox.quitting.load() || !backgroundWork()) return false;
      shell::App* a = app.load();
      if (a) a->RunOnUIAndWait([w] { w->Hide(); });
      trayBox.hidden.store(true);
      log.Info("окно закрыто, приложение продолжает работу в фоне");
      bool no = false;
      // Only the first close that hides the window swaps false for true, so the hint is sent at
      // most once per run.
      if (trayBox.told.compare_exchange_strong(no, true)) {
        std::string title = text("bg.title"), body = text("bg.body");
        spawn([this, title, body] { notify("background", title, body); });
      }
      return true;
    });
  }
}

void AppService::updateTray(const std::vector<games::JobView>& jobs) {
  shell::Tray* t = trayBox.tray.load();
  if (!t) return;
  std::string tip = text("tip");
  // The last running job in the list decides the tooltip, even if it replaces an earlier job's
  // percentage with the general text.
  for (const games::JobView& j : jobs) {
    if (j.state != games::JobState::Running) continue;
    tip = text("tip.working");
    // The total must be positive, as it is the divisor below. Multiplying first keeps the
    // fraction: 50 of 200 bytes gives 25, and 1 of 3 gives 33.
    if (j.phase == games::Phase::Downloading && j.bytesTotal > 0)
      tip = base::Sprintf(text("tip.loading"), j.bytes * 100 / j.bytesTotal);
  }
  bool changed;
  {
    std::lock_guard l(trayBox.mu);
    // Compared and stored under one lock; the tray itself is called after its release, and only
    // for a new text.
    changed = trayBox.tooltip != tip;
    trayBox.tooltip = tip;
  }
  if (changed) t->SetTooltip(tip);
}

void AppService::SetLanguage(const std::string& language) {
  const std::string next = normaliseLang(language);
  bool changed;
  {
    std::lock_guard l(trayBox.mu);
    changed = trayBox.lang != next;
    trayBox.lang = next;
    // Forgetting the last tooltip makes the next updateTray set it again, even if the text is the
    // same in both languages.
    trayBox.tooltip.clear();
  }
  if (changed && trayBox.notifier) trayBox.notifier->SetActionLabel(text("open"));
  shell::Tray* t = trayBox.tray.load();
  if (!changed || !t) return;
  t->SetMenu(trayMenu());
  updateTray(Downloads());
}

void AppService::openSection(const std::string& section) {
  focusMain();
  emit("app:navigate", jsonx::Encode(section));
}

void AppService::quit() {
  // Set before Quit, so that the close hook lets the window close even while background work runs.
  trayBox.quitting.store(true);
  shell::App* a = app.load();
  if (a) a->RunOnUIAndWait([a] { a->Quit(); });
}

void AppService::startNotifier() {
  shell::App* a = app.load();
  if (!a) return;
  std::unique_ptr<shell::Notifier> n = a->NewNotifier();
  if (base::Error e = n->Start()) {
    // The notifier is dropped here and trayBox.notifier stays null, which turns later notify calls
    // into no-ops.
    log.Warn("уведомления Windows недоступны", {{"err", e}});
    return;
  }
  // "publish-ready" opens the projects; "job-7" and "background" open the downloads. The prefixes
  // in notifyJob and notifyPublish must stay in line with this test.
  n->OnActivated([this](const std::string& id) { openSection(id.starts_with("publish") ? "projects" : "downloads"); });
  n->SetActionLabel(text("open"));
  trayBox.notifier = std::move(n);
}

void AppService::stopNotifier() {
  if (!trayBox.notifier) return;
  if (base::Error e = trayBox.notifier->Stop()) log.Warn("уведомления Windows остановлены с ошибкой", {{"err", e}});
}

// A failed send is only logged; callers get no result.
void AppService::notify(const std::string& id, const std::string& title, const std::string& body) {
  if (!trayBox.notifier) return;
  if (base::Error e = trayBox.notifier->Send(id, title, body)) log.Warn("уведомление не показано", {{"err", e}});
}

namespace {

// The user is looking at the page: the main window is shown and focused.
bool watching(shell::Window* w, const trayState& tray) {
  return w && !tray.hidden.load() && w->IsFocused();
}

}  // namespace

void AppService::notifyJob(bool succeeded, const games::JobView& job) {
  // No notification is sent while the main window has focus and has not been hidden by the close
  // hook.
  if (watching(main.load(), trayBox)) return;
  std::string name = job.projectName;
  // The title is added only when it says more than the project name: "A" with title "B" gives "A —
  // B", with title "A" just "A".
  if (!job.title.empty() && job.title != job.projectName) name += " — " + job.title;
  const std::string id = "job-" + std::to_string(job.id);
  if (succeeded)
    notify(id, text(jsonx::TextOf(job.kind)), name);  // the title is keyed by the kind's name
  else
    notify(id, text("failed"), base::Sprintf(text("failed.body"), name));
}

void AppService::notifyPublish(const std::string& stage) {
  if (watching(main.load(), trayBox)) return;
  // Stage "ready" gives the id "publish-ready" and the keys "publish.ready" and
  // "publish.ready.body"; a new stage needs both keys in the table.
  notify("publish-" + stage, text("publish." + stage), text("publish." + stage + ".body"));
}

}  // namespace app
