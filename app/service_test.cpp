/*
 * Drives an AppService against a fake hub and, after wire(), a fake shell, then judges it by what
 * those fakes and the in-memory log recorded: events, opened links, notices, hub requests and log
 * lines. Public calls go straight to f.svc, while inner steps are run through probe(f.svc). The
 * shell, main window and tray are null until wire() runs, so a test that looks at them has to wire
 * first. Log and error texts are compared literally, so rewording a message in the service means
 * changing it here too. Sign-in tests add SignInHub, which can hold back one answer, and
 * MimeLists, which decides through environment variables whether a "tg:" handler exists.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/desktop.h"
#include "app/internal/guard/guard.h"
#include "app/methods.h"
#include "app/placement.h"
#include "app/records.h"
#include "app/service.h"
#include "app/service_probe.h"
#include "app/service_fixture.h"
#include "client/account/account.h"
#include "client/hubclient/hubclient.h"
#include "client/hubstatus/hubstatus.h"
#include "devhub/hub/hub.h"
#include "pkg/base/files.h"
#include "pkg/apitypes/account.h"
#include "pkg/cas/cas.h"
#include "pkg/jsonx/codec.h"
#include "platform/secret/secret.h"
#include "platform/shell/fake.h"
#include "tests/support/hangguard.h"
#include "tests/support/tempdir.h"
#include "tests/support/unprivileged.h"

namespace {

using devhub::hub::Reply;
using platform::shell::FakeApp;

using apptest::Fixture;
using hubstatus::HubState;

// A job view with the members the tray reads.
games::JobView jobView(int64_t id, games::JobKind kind, games::JobState state, games::Phase phase, std::string project,
                       std::string title, int64_t bytes, int64_t total) {
  games::JobView j;
  j.id = id;
  j.kind = kind;
  j.state = state;
  j.phase = phase;
  j.projectName = std::move(project);
  j.title = std::move(title);
  j.bytes = bytes;
  j.bytesTotal = total;
  return j;
}

hubstatus::Status status(HubState state, std::string reason = "", int64_t http = 0) {
  // The URL is the same for all statuses built here, so two of them differ only by state, reason
  // or HTTP code. The log-once test below depends on that.
  hubstatus::Status s;
  s.State = state;
  s.Reason = std::move(reason);
  s.HTTPStatus = http;
  s.URL = "http://127.0.0.1";
  return s;
}

// The numbers are written out instead of computed, so a change to the hash or to a method's name
// fails here. A caller that holds the old number would otherwise get "unknown_method".
TEST(MethodIDs, TheIdsOfThePage) {
  struct Case {
    const char* name;
    uint32_t id;
  } cases[] = {
      {"Info", 3943185810u},      {"Settings", 3630548879u},  {"SaveSettings", 3784651466u},
      {"HubStatus", 4157342259u}, {"CheckHub", 1277929793u},  {"OpenInBrowser", 3523739303u},
  };
  for (const auto& c : cases) EXPECT_EQ(app::MethodID(c.name), c.id) << c.name;

  // Every method is in the table once, under its own id.
  std::set<uint32_t> ids;
  // Used for a one-way check: the names listed below must be in the table, but a method added to
  // the table does not have to be listed here.
  std::set<std::string> names;
  for (const auto& m : app::Methods()) {
    // insert() reports false when the id is already present, which catches both a method entered
    // twice and two different names that hash to one id.
    EXPECT_TRUE(ids.insert(app::MethodID(m.name)).second) << m.name;
    names.insert(m.name);
  }
  for (const char* n : {"Info", "Settings", "SaveSettings", "HubStatus", "CheckHub", "OpenInBrowser", "Account",
                        "RefreshAccount", "SignIn", "SignInEmail", "SubmitEmailCode", "OpenSignIn", "CopySignInLink",
                        "CancelSignIn", "SignOut", "Devices", "RevokeDevice", "UnlinkIdentity", "MyProjects",
                        "SetLanguage"})
    EXPECT_TRUE(names.count(n)) << n;
}

TEST(Dispatch, CallsByIdWithPositionalArguments) {
  Fixture f;
  f.wire();
  auto call = app::Dispatcher(*f.svc);
  auto r = call(app::MethodID("Info"), "[]");
  ASSERT_TRUE(r.ok) << r.error;
  // The whole text is compared, so the order of the JSON members counts as well as their values.
  // Version, hub address and data folder come from the fixture.
  EXPECT_EQ(r.json, R"({"version":"0.13.1","hubUrl":")" + f.hub.URL() + R"(","dataDir":")" + f.dir.path() +
                        R"(","os":"windows","arch":"amd64","debug":false})");
  // "email" is a well-formed string argument, so the call gets as far as SignIn and the error is
  // the method's own. The next three calls fail earlier, on a missing argument, an object in place
  // of the array and a number in place of a string.
  r = call(app::MethodID("SignIn"), R"(["email"])");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "unknown_provider");
  EXPECT_EQ(call(app::MethodID("SignIn"), "[]").error, "bad_arguments");
  EXPECT_EQ(call(app::MethodID("SignIn"), "{}").error, "bad_arguments");
  EXPECT_EQ(call(app::MethodID("SignIn"), "[5]").error, "bad_arguments");
  EXPECT_EQ(call(12345, "[]").error, "unknown_method");
  EXPECT_EQ(call(app::MethodID("Install"), "[1]").error, "bad_arguments");
  // Only the main window's view reaches the service.
  platform::shell::WindowOptions player;
  player.name = "player";
  auto* p = f.shell->NewWindow(player);
  f.shell->Bind(call);
  // The method and arguments are the same as in the next call and only the window id differs, so
  // the refusal can come only from who is calling.
  EXPECT_EQ(f.shell->Call(p->ID(), app::MethodID("Info"), "[]").error, "forbidden");
  EXPECT_TRUE(f.shell->Call(f.main->ID(), app::MethodID("Info"), "[]").ok);
}

// Two rules with different triggers: a log line is written when state, reason or HTTP code differs
// from the last status, while the "hub:status" event goes out on each call, repeats included. The
// update loop is woken only on the step from not online to online.
TEST(HubStatus, LogsChangesOnceAndWakesTheUpdateLoopOnComingOnline) {
  Fixture f;
  f.wire();
  probe(f.svc).onHubStatus(status(HubState::Offline, "timeout"));
  probe(f.svc).onHubStatus(status(HubState::Offline, "timeout"));
  EXPECT_EQ(f.count("связь с hub"), 1);
  EXPECT_EQ(f.events("hub:status"), 2);
  probe(f.svc).onHubStatus(status(HubState::Offline, "dns"));
  EXPECT_EQ(f.count("связь с hub"), 2);
  probe(f.svc).onHubStatus(status(HubState::Offline, "http", 503));
  probe(f.svc).onHubStatus(status(HubState::Offline, "http", 502));  // the status alone differs
  // One line each for timeout, dns, http 503 and http 502; the repeated timeout added none.
  EXPECT_EQ(f.count("связь с hub"), 4);
  EXPECT_EQ(probe(f.svc).updateKicks().load(), 0);

  probe(f.svc).onHubStatus(status(HubState::Online));
  probe(f.svc).onHubStatus(status(HubState::Online));
  EXPECT_EQ(f.count("связь с hub"), 5);
  EXPECT_EQ(probe(f.svc).updateKicks().load(), 1);  // once, not for the repeat
  probe(f.svc).onHubStatus(status(HubState::Offline, "network"));
  probe(f.svc).onHubStatus(status(HubState::Online));
  EXPECT_EQ(probe(f.svc).updateKicks().load(), 2);
  // Nine calls to onHubStatus were made in this test and each emitted one event, against five log
  // lines at the count taken above.
  EXPECT_EQ(f.events("hub:status"), 9);
}

TEST(HubStatus, WithoutTheShellNothingIsEmitted) {
  Fixture f;
  // Without wire() the application pointer is still unset. The status is logged all the same and
  // only the event is left out.
  probe(f.svc).onHubStatus(status(HubState::Online));  // must not crash without an application
  EXPECT_EQ(f.count("связь с hub"), 1);
}

TEST(SaveSettings, KeepsTheStoredLibraryFolderAndRevision) {
  Fixture f;
  settings::Settings stored = settings::Default();
  stored.LibraryDir = "/games";
  // Written through the store itself, because SaveSettings on the service keeps the stored library
  // folder and could not put "/games" there.
  ASSERT_FALSE(probe(f.svc).store()->Save(stored));
  // Starts from a copy of the current settings, then changes two members the caller may not set
  // (folder and revision), one invalid value (the theme) and one valid value (Parallel). Only the
  // last comes through as sent; the theme falls back to "dark".
  settings::Settings in = f.svc->Settings();
  in.LibraryDir = "/elsewhere";
  in.Revision = 99;
  in.Theme = "blue";
  in.Parallel = 3;
  settings::Settings out;
  ASSERT_FALSE(f.svc->SaveSettings(in, &out));
  EXPECT_EQ(out.LibraryDir, "/games");
  EXPECT_EQ(out.Revision, stored.Revision);
  EXPECT_EQ(out.Theme, "dark");
  EXPECT_EQ(out.Parallel, 3);
  // The answer handed back must equal what a later read gives, so a caller can use it without
  // asking again.
  EXPECT_EQ(f.svc->Settings(), out);
}

TEST(SaveSettings, AFailedWriteIsLoggedAndAnsweredWithItsText) {
  Fixture f;
  settings::Settings seed;
  // This save has to succeed first: it shows the folder is writable, so the failure below comes
  // from the immutable flag and not from the setup.
  ASSERT_FALSE(f.svc->SaveSettings(settings::Default(), &seed));
  // An immutable data folder: not even root may write the temporary file.
  if (!testsupport::SetImmutable(f.dir.path(), true)) GTEST_SKIP() << "no immutable attribute here (needs root and ext4 or alike)";
  settings::Settings out;
  base::Error e = f.svc->SaveSettings(settings::Default(), &out);
  // The flag is cleared before the error is checked. A failed assertion leaves the test at once,
  // and the temporary folder could not be deleted while it is still immutable.
  ASSERT_TRUE(testsupport::SetImmutable(f.dir.path(), false));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "не удалось сохранить настройки");
  EXPECT_EQ(f.count("настройки не сохранены"), 1);
}

TEST(OpenInBrowser, RefusesAllButHttpsWithAHostAndNoUser) {
  Fixture f;
  f.wire();
  struct Case {
    const char* link;
    const char* opened;  // nullptr: refused
  } cases[] = {
      {"https://example.org/a?b=1#c", "https://example.org/a?b=1#c"},
      {"  https://example.org/x \n", "https://example.org/x"},
      {"HTTPS://Example.org", "https://Example.org"},
      {"http://example.org/", nullptr},
      {"https://user@example.org/", nullptr},
      {"https://user:pw@example.org/", nullptr},
      {"https:///path", nullptr},
      {"https:example.org", nullptr},
      {"javascript:alert(1)", nullptr},
      {"file:///etc/passwd", nullptr},
      {"tg://resolve?domain=x", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    // The shell is shared by all the cases and keeps earlier links, so a refusal is shown by the
    // list not growing, not by it being empty.
    size_t before = f.shell->OpenedURLs().size();
    base::Error e = f.svc->OpenInBrowser(c.link);
    if (!c.opened) {
      ASSERT_TRUE(e) << c.link;
      EXPECT_EQ(e.Message(), "эту ссылку нельзя открыть");
      EXPECT_EQ(f.shell->OpenedURLs().size(), before) << c.link;
    } else {
      ASSERT_FALSE(e) << c.link;
      EXPECT_EQ(f.shell->OpenedURLs().back(), c.opened);
    }
  }
  // A refused link is answered but not logged. The log line is kept for a link that passed the
  // check and then failed to open, as happens next.
  EXPECT_EQ(f.count("ссылка не открылась"), 0);
  f.shell->SetOpenURLError(base::NewError("no browser"));
  base::Error e = f.svc->OpenInBrowser("https://example.org");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "не удалось открыть браузер");
  EXPECT_EQ(f.count("ссылка не открылась"), 1);
}

// Each wanted value is x, y, width, height, minimum width, minimum height. On 1920x1040 the
// 1240x800 window is centred: (1920-1240)/2 = 340 and (1040-800)/2 = 120; an area starting at x
// 1920 gives 1920+340 = 2260. On 1024x728 the size shrinks to 1000x680, leaving 12 at each side
// and 24 above and below. An area below 1000x640 is filled whole and lowers the minimum too. In
// this table position 0,0 is the answer just for an unusable or zero-width area; a filled area at
// the origin gives 0,1.
TEST(Placement, OnTheWorkArea) {
  struct Case {
    int x, y, w, h;
    bool usable;
    app::Placement want;
  } cases[] = {
      {0, 0, 1920, 1040, true, {340, 120, 1240, 800, 1000, 640}},
      {0, 0, 1024, 728, true, {12, 24, 1000, 680, 1000, 640}},
      {0, 0, 800, 600, true, {0, 1, 800, 600, 800, 600}},
      {0, 0, 900, 600, true, {0, 1, 900, 600, 900, 600}},
      {100, 50, 900, 600, true, {100, 50, 900, 600, 900, 600}},
      {1920, 0, 1920, 1040, true, {2260, 120, 1240, 800, 1000, 640}},
      {0, 0, 1920, 1040, false, {0, 0, 1240, 800, 1000, 640}},
      {0, 0, 0, 600, true, {0, 0, 1240, 800, 1000, 640}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(app::placeMainWindow(c.x, c.y, c.w, c.h, c.usable), c.want) << c.w << "x" << c.h;
}

TEST(Placement, MainWindowStartsMaximisedAndRestoresToIt) {
  const app::Placement p = app::placeMainWindow(0, 0, 1920, 1040, true);
  const platform::shell::WindowOptions o = app::mainWindowOptions(p, "light");
  EXPECT_EQ(o.name, "main");
  EXPECT_EQ(o.url, "/");
  EXPECT_TRUE(o.bridge);
  EXPECT_TRUE(o.maximised);
  // The placement must still be passed on although the window starts maximised, since it is the
  // size the window restores to. The extra parentheses keep the commas inside the braces from
  // being read as separate macro arguments.
  EXPECT_EQ((app::Placement{o.x, o.y, o.width, o.height, o.minWidth, o.minHeight}), p);
  EXPECT_EQ(o.background, "#f4f6fc");
  EXPECT_EQ(app::mainWindowOptions(p, "dark").background, "#232a38");
}

TEST(Tray, TooltipFollowsTheRunningJobs) {
  Fixture f;
  f.wire();
  auto* tray = f.shell->TrayIcon();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->Tooltip(), "Tavrin");
  EXPECT_EQ(tray->MenuLabels(), (std::vector<std::string>{"Открыть Tavrin", "Загрузки", "", "Выйти"}));
  games::JobView loading = jobView(1, games::JobKind::Install, games::JobState::Running, games::Phase::Downloading, "P", "", 512, 2048);
  games::JobView starting = jobView(2, games::JobKind::Install, games::JobState::Running, games::Phase::Checking, "Q", "", 0, 0);
  games::JobView queued = jobView(3, games::JobKind::Install, games::JobState::Queued, games::Phase::None, "R", "", 0, 0);
  // Wiring has already set a tooltip, so the count is taken now and compared as a difference.
  int sets = tray->TooltipSets();
  probe(f.svc).updateTray({loading});
  // 512 of 2048 bytes is 25 percent.
  EXPECT_EQ(tray->Tooltip(), "Tavrin — загрузка 25%");
  probe(f.svc).updateTray({loading});  // the same text is not set again
  EXPECT_EQ(tray->TooltipSets(), sets + 1);
  probe(f.svc).updateTray({loading, starting});
  // The second running job has a total of 0, so no percentage can be given for the pair and the
  // text falls back to the plain one, even though the first job's share is known.
  EXPECT_EQ(tray->Tooltip(), "Tavrin — идёт загрузка");
  probe(f.svc).updateTray({queued});
  // A queued job is not a running one, so the tooltip goes back to the bare name.
  EXPECT_EQ(tray->Tooltip(), "Tavrin");
}

TEST(Tray, SetLanguage) {
  Fixture f;
  f.wire("fr");
  // "fr" is not a supported language and setup falls back to Russian. SetLanguage treats an
  // unknown language differently: "de" below leaves both the current language and the menu as they
  // were.
  EXPECT_EQ(probe(f.svc).lang(), "ru");
  auto* tray = f.shell->TrayIcon();
  int menus = tray->MenuSets();
  f.svc->SetLanguage("de");
  EXPECT_EQ(probe(f.svc).lang(), "ru");
  EXPECT_EQ(tray->MenuSets(), menus);
  f.svc->SetLanguage("en");
  f.svc->SetLanguage("en");
  EXPECT_EQ(probe(f.svc).lang(), "en");
  EXPECT_EQ(tray->MenuSets(), menus + 1);  // rebuilt the first time only
  EXPECT_EQ(tray->MenuLabels()[0], "Open Tavrin");
  EXPECT_EQ(tray->Tooltip(), "Tavrin");
  // The text keeps its %s, to be filled with the job's name when a notice is built. A key with no
  // text gives an empty string, not an error.
  EXPECT_EQ(app::trayText("failed.body", "en"), "%s: open Tavrin to see the reason.");
  EXPECT_EQ(app::trayText("nothing", "en"), "");
}

// "As in the system" is one language for the page, the tray and the
// notifications: the locale's, by the page's rule.
TEST(Tray, TheSystemLanguageFollowsThePagesRule) {
  // Only the language part of the locale counts, in either letter case: ru, uk, be and kk give
  // Russian, and the rest of the table gives English, the C and POSIX locales included.
  struct Case {
    const char* locale;
    const char* want;
  } cases[] = {{"ru_RU.UTF-8", "ru"}, {"uk_UA", "ru"}, {"BE_BY", "ru"}, {"kk_KZ.UTF-8", "ru"},
               {"en_US.UTF-8", "en"}, {"de_DE", "en"},  {"C", "en"},     {"C.UTF-8", "en"},
               {"POSIX", "en"},       {"", "en"}};
  for (const auto& c : cases) EXPECT_EQ(app::languageOfLocale(c.locale), c.want) << c.locale;

  // Copied into a string because the pointer setlocale returns may be overwritten by the next call
  // to it.
  const std::string before = std::setlocale(LC_CTYPE, nullptr);
  ASSERT_TRUE(std::setlocale(LC_CTYPE, "C.UTF-8"));
  Fixture f;
  f.wire("");
  // The locale belongs to the whole process, so it is put back right after wiring, before an
  // expectation can fail and before another test runs.
  std::setlocale(LC_CTYPE, before.c_str());
  EXPECT_EQ(probe(f.svc).lang(), "en");
  EXPECT_EQ(f.shell->TrayIcon()->MenuLabels()[0], "Open Tavrin");
}

TEST(Tray, ClickAndMenuBringTheWindowBack) {
  Fixture f;
  f.wire();
  f.main->Hide();
  // Hidden and minimised are separate states. One click on the icon has to undo both and also give
  // the window the focus.
  f.main->Minimise();
  f.shell->TrayIcon()->Click();
  EXPECT_TRUE(f.main->IsVisible());
  EXPECT_FALSE(f.main->IsMinimised());
  EXPECT_TRUE(f.main->IsFocused());
  ASSERT_TRUE(f.shell->TrayIcon()->ChooseItem("Загрузки"));
  auto ev = f.shell->Events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().name, "app:navigate");
  // The event's payload is JSON, so a plain string arrives with its quotes.
  EXPECT_EQ(ev.back().json, "\"downloads\"");
}

TEST(Tray, ClosingTheMainWindow) {
  Fixture f;
  f.wire();
  // Nothing runs in the background: the window closes.
  EXPECT_TRUE(f.main->UserClose());
  EXPECT_TRUE(f.main->Closed());
  // Tells a real close from hiding to the tray, where the window would stay alive with this flag
  // set.
  EXPECT_FALSE(probe(f.svc).trayBox().hidden.load());
}

TEST(Tray, QuitClosesWithoutHiding) {
  Fixture f;
  f.wire();
  // Run() does not return until the application quits, so it gets a thread of its own. The menu
  // item is chosen only after WaitRunning, so that there is a running loop to end.
  std::thread loop([&] { EXPECT_FALSE(f.shell->Run()); });
  ASSERT_TRUE(f.shell->WaitRunning());
  ASSERT_TRUE(f.shell->TrayIcon()->ChooseItem("Выйти"));
  loop.join();
  EXPECT_TRUE(probe(f.svc).trayBox().quitting.load());
  // Quitting marks the service as quitting, so the close that follows must not be turned into a
  // hide.
  EXPECT_EQ(f.main->Hides(), 0);
  EXPECT_TRUE(f.main->Closed());
}

TEST(Notifications, JobsAndPublishStages) {
  Fixture f;
  f.wire();
  probe(f.svc).startNotifier();
  auto n = f.shell->Notices();
  EXPECT_EQ(n->starts, 1);
  f.main->Show();
  f.main->Focus();
  games::JobView job = jobView(7, games::JobKind::Install, games::JobState::Done, games::Phase::None, "Proj", "Proj", 0, 0);
  probe(f.svc).notifyJob(true, job);  // the user is looking at the page
  EXPECT_TRUE(n->sent.empty());
  // A notice is sent only while the user is not looking at the window. The same job that was
  // silent with the window focused now produces one.
  f.main->Minimise();
  probe(f.svc).notifyJob(true, job);
  job.title = "Client";
  probe(f.svc).notifyJob(false, job);
  probe(f.svc).notifyPublish("ready");
  ASSERT_EQ(n->sent.size(), 3u);
  EXPECT_EQ(n->sent[0].id, "job-7");
  EXPECT_EQ(n->sent[0].title, "Игра установлена");
  EXPECT_EQ(n->sent[0].body, "Proj");  // a title equal to the project's name is left out
  EXPECT_EQ(n->sent[1].title, "Загрузка остановилась");
  // The job's title now differs from the project's name, so the body joins the two with a dash. A
  // failed job also gets the request to open the application.
  EXPECT_EQ(n->sent[1].body, "Proj — Client: откройте Tavrin, чтобы посмотреть причину.");
  EXPECT_EQ(n->sent[2].id, "publish-ready");
  EXPECT_EQ(n->sent[2].title, "Клиент загружен на серверы");
  // The button that opens the app speaks the set language.
  EXPECT_EQ(n->sent[0].label, "Открыть Tavrin");
  f.svc->SetLanguage("en");
  probe(f.svc).notifyPublish("failed");
  ASSERT_EQ(n->sent.size(), 4u);
  EXPECT_EQ(n->sent[3].label, "Open Tavrin");
  EXPECT_EQ(n->sent[3].title, "The client upload stopped");
  // A finished job of each kind has its own title, in either language.
  const struct {
    games::JobKind kind;
    const char *ru, *en;
  } done[] = {
      {games::JobKind::Install, "Игра установлена", "Game installed"},
      {games::JobKind::Update, "Игра обновлена", "Game updated"},
      {games::JobKind::Verify, "Файлы игры проверены", "Game files verified"},
  };
  for (const auto& d : done) {
    // Only the kind changes between the rounds; the language is switched inside the loop, so both
    // texts are also checked to follow a later SetLanguage.
    games::JobView j = job;
    j.kind = d.kind;
    for (const char* lang : {"ru", "en"}) {
      f.svc->SetLanguage(lang);
      probe(f.svc).notifyJob(true, j);
      EXPECT_EQ(n->sent.back().title, std::string(lang) == "ru" ? d.ru : d.en);
    }
  }
  n->sent.resize(4);

  // Activation: publish notifications open the projects, the others the downloads.
  n->activated("publish-ready");
  EXPECT_EQ(f.shell->Events().back().json, "\"projects\"");
  n->activated("job-7");
  EXPECT_EQ(f.shell->Events().back().json, "\"downloads\"");
  n->activated("background");
  EXPECT_EQ(f.shell->Events().back().json, "\"downloads\"");
  EXPECT_TRUE(f.main->IsFocused());

  // A notice that cannot be sent is logged and nothing more; notifyPublish has no error to hand
  // back to its caller here.
  n->sendError = base::NewError("no server");
  f.main->Minimise();
  probe(f.svc).notifyPublish("failed");
  EXPECT_EQ(f.count("уведомление не показано"), 1);
  probe(f.svc).stopNotifier();
  EXPECT_EQ(n->stops, 1);
}

TEST(Notifications, AServiceThatDoesNotStartIsSkipped) {
  Fixture f;
  f.wire();
  f.shell->Notices()->startError = base::NewError("no bus");
  probe(f.svc).startNotifier();
  EXPECT_EQ(f.count("уведомления Windows недоступны"), 1);
  f.main->Minimise();
  // The window is minimised, so a notice would be due. It is left out because the start failed,
  // and the failure was logged once at that point.
  probe(f.svc).notifyPublish("ready");
  EXPECT_TRUE(f.shell->Notices()->sent.empty());
}

// ---- "/hubmedia/" ----

platform::shell::Request get(const std::string& path, std::string method = "GET") {
  platform::shell::Request r;
  r.method = std::move(method);
  r.path = path;
  return r;
}

TEST(HubMedia, ServesChecksAndCaches) {
  Fixture f;
  // The hex escape ends after 89 because P is not a hex digit, so the string starts with one byte
  // followed by the letters PNG.
  const std::string img = "\x89PNG fake image bytes";
  // An image is named by the hash of its bytes. That lets the service check an answer of the hub
  // or a cached file without any other record, and the tests below rest on it.
  const std::string hash = cas::HashBytes(img);
  const std::string name = hash + ".png";
  f.hub.Reply("GET", "/media/" + name, Reply::Bytes(img, "image/png"));
  // withMedia wraps another handler. The "page" body marks a request that was passed on to it, as
  // happens for paths outside "/hubmedia/".
  auto h = probe(f.svc).withMedia([](const platform::shell::Request&) { return platform::shell::Response::Text(200, "page"); });

  auto r = h(get("/hubmedia/" + name));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, img);
  EXPECT_EQ(r.Get("Content-Type"), "image/png");
  EXPECT_EQ(r.Get("X-Content-Type-Options"), "nosniff");
  // A year of caching, 31536000 seconds or 365 days, suits a name that depends on the content:
  // other bytes would have another name.
  EXPECT_EQ(r.Get("Cache-Control"), "public, max-age=31536000, immutable");
  std::string cached;
  ASSERT_FALSE(base::ReadFile(f.dir / ("media/" + name), &cached));
  EXPECT_EQ(cached, img);

  // From the cache, without the hub.
  size_t before = f.hub.Count();
  EXPECT_EQ(h(get("/hubmedia/" + name, "HEAD")).status, 200);
  EXPECT_EQ(f.hub.Count(), before);

  // A damaged cached file is fetched again and rewritten.
  ASSERT_FALSE(base::WriteFileAtomic(f.dir / ("media/" + name), "damaged"));
  r = h(get("/hubmedia/" + name));
  EXPECT_EQ(r.body, img);
  // Exactly one more request: the damaged copy failed its hash check, the image was fetched once,
  // and the good bytes replaced the file.
  EXPECT_EQ(f.hub.Count(), before + 1);
  ASSERT_FALSE(base::ReadFile(f.dir / ("media/" + name), &cached));
  EXPECT_EQ(cached, img);

  // A pipe or a device in the cached file's place is not read: fetched
  // again and replaced by the image.
  for (bool pipe : {true, false}) {
    SCOPED_TRACE(pipe ? "named pipe" : "link to the zero device");
    const std::string p = f.dir / ("media/" + name);
    // The cached file is removed first, since both mkfifo and symlink fail when the path already
    // exists.
    ASSERT_EQ(::unlink(p.c_str()), 0);
    // Either object would hang a careless read: opening a pipe with no writer blocks, and the zero
    // device has no end. The handler therefore has to look at the kind of file before reading it.
    ASSERT_EQ(pipe ? ::mkfifo(p.c_str(), 0600) : ::symlink("/dev/zero", p.c_str()), 0);
    r = h(get("/hubmedia/" + name));
    EXPECT_EQ(r.body, img);
    ASSERT_FALSE(base::ReadFile(p, &cached));
    EXPECT_EQ(cached, img);
  }

  // Other paths go on; other methods and names are refused.
  EXPECT_EQ(h(get("/index.html")).body, "page");
  EXPECT_EQ(h(get("/hubmedia/" + name, "POST")).status, 405);
  EXPECT_EQ(h(get("/hubmedia/" + name, "POST")).body, "method not allowed");
  // In turn: a hash in upper case, an extension that is not served, a subfolder, a trailing slash
  // and no name at all. Each is answered 404.
  for (std::string bad : {base::ToUpper(hash) + ".png", hash + ".gif", "sub/" + name, hash + ".png/", std::string()})
    EXPECT_EQ(h(get("/hubmedia/" + bad)).status, 404) << bad;
}

TEST(HubMedia, AWrongAnswerIs404AndLeavesNoFile) {
  Fixture f;
  const std::string name = cas::HashBytes("the real image") + ".jpg";
  // The hub answers 200, but with bytes whose hash is not the requested name, so the answer is
  // dropped and logged instead of being served or stored.
  f.hub.Reply("GET", "/media/" + name, Reply::Bytes("another image", "image/jpeg"));
  auto h = probe(f.svc).withMedia([](const platform::shell::Request&) { return platform::shell::Response::Text(200, ""); });
  EXPECT_EQ(h(get("/hubmedia/" + name)).status, 404);
  EXPECT_EQ(f.count("картинка с hub не совпала со своим именем"), 1);
  EXPECT_EQ(base::QueryFile(f.dir / ("media/" + name)), base::FileState::Missing);
  // A hub that fails: 404 too.
  const std::string gone = cas::HashBytes("gone") + ".png";
  f.hub.Reply("GET", "/media/" + gone, Reply::Error(404, "not_found", ""));
  EXPECT_EQ(h(get("/hubmedia/" + gone)).status, 404);
  // With an error code the iterator does not throw when the media folder was never created; the
  // loop is then simply empty. If the folder exists, any file left in it, a temporary one
  // included, fails the test.
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(f.dir / "media", ec)) ADD_FAILURE() << e.path();
}

TEST(Assets, TheChainInOrder) {
  Fixture f;
  f.wire();
  auto g = guard::New();
  f.shell->SetAssets(app::assetChain(*f.svc, *g));
  const auto id = f.main->ID();
  EXPECT_EQ(f.shell->Asset(id, get("/")).status, 403);  // before the guard knows the main window
  g->SetMainWindow(id);
  auto page = f.shell->Asset(id, get("/"));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<title>Tavrin</title>"), std::string::npos);
  EXPECT_EQ(f.shell->Asset(id, get("/index.html", "HEAD")).body, "");
  EXPECT_EQ(f.shell->Asset(id, get("/nothing.js")).status, 404);
  EXPECT_EQ(f.shell->Asset(id, get("/", "POST")).status, 405);
  EXPECT_EQ(f.shell->Asset(id, get("/streampic/" + std::string(32, 'a'))).status, 404);
  EXPECT_EQ(f.shell->Asset(id, get("/hubmedia/x.png")).status, 404);
  // Another window's view, or none, is refused; so is a page's own header.
  platform::shell::WindowOptions player;
  player.name = "player";
  auto* p = f.shell->NewWindow(player);
  EXPECT_EQ(f.shell->Asset(p->ID(), get("/")).status, 403);
  auto forged = get("/");
  // The header names the main window's id but the request comes from the player, and later from id
  // 0, which is no window. Both stay at 403, so the decision rests on the id the shell passes and
  // not on what a page writes.
  forged.headers.push_back({"X-Tavrin-Window", std::to_string(id)});
  EXPECT_EQ(f.shell->Asset(p->ID(), forged).status, 403);
  EXPECT_EQ(f.shell->Asset(0, forged).status, 403);
}

// ---- desktop helpers ----

TEST(Desktop, LocalVolumesFromMountinfo) {
  // Two lines survive. The others drop out as a proc or tmpfs file system, a read-only disc, a
  // bind mount whose root is /srv and not /, a path the callback refuses, and a line too short to
  // parse. Mountinfo writes a space as the octal escape 040, so the second path comes out as
  // "/home/my games".
  const std::string mi =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "23 22 0:5 / /proc rw - proc proc rw\n"
      "24 22 8:2 / /home/my\\040games rw - xfs /dev/sdb1 rw\n"
      "25 22 8:3 / /mnt/cd ro - iso9660 /dev/sr0 ro\n"
      "26 22 8:1 /srv /srv/bound rw - ext4 /dev/sda1 rw\n"
      "27 22 0:30 / /tmp rw - tmpfs tmpfs rw\n"
      "28 22 8:4 / /mnt/locked rw - ext4 /dev/sdc1 rw\n"
      "bad line\n";
  auto got = app::localVolumes(mi, [](const std::string& p) { return p != "/mnt/locked"; });
  EXPECT_EQ(got, (std::vector<std::string>{"/", "/home/my games"}));
}

// The desktop's MIME lists in a folder of their own: the XDG folders point
// into it while it lives.
struct MimeLists {
  testsupport::TempDir d;
  // The values from before, for the destructor to restore. An unset variable is kept as an empty
  // string, so one that was set but empty ends up unset.
  std::vector<std::pair<std::string, std::string>> keep;

  MimeLists() {
    for (const char* n : {"XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "XDG_DATA_HOME", "XDG_DATA_DIRS"}) {
      const char* v = std::getenv(n);
      // The value is copied at once, because the pointer from getenv may no longer hold after the
      // setenv calls below.
      keep.emplace_back(n, v ? v : "");
    }
    ::setenv("XDG_CONFIG_HOME", (d / "config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (d / "sysconfig").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (d / "data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (d / "sysdata").c_str(), 1);
  }
  ~MimeLists() {
    for (auto& [n, v] : keep) v.empty() ? ::unsetenv(n.c_str()) : ::setenv(n.c_str(), v.c_str(), 1);
  }
  // A Telegram client registered for "tg:" links, as its package does it.
  void registerTelegram() {
    // Goes into the folder XDG_DATA_DIRS points to, so the handler is found as one installed for
    // the whole system and not in the user's own lists.
    ASSERT_FALSE(base::MkdirAll(d / "sysdata/applications"));
    ASSERT_FALSE(base::WriteFileAtomic(d / "sysdata/applications/mimeinfo.cache",
                                       "[MIME Cache]\nx-scheme-handler/tg=telegram.desktop;\n"));
  }
};

TEST(Desktop, TelegramHandlerFromTheMimeLists) {
  MimeLists lists;
  const testsupport::TempDir& d = lists.d;
  // All four folders point into an empty temporary folder, so the answer does not depend on what
  // is installed on the machine running the test.
  EXPECT_FALSE(app::tgHandlerRegistered());
  ASSERT_FALSE(base::MkdirAll(d / "config"));
  // Present but empty in the user's list, complete in the system's cache.
  ASSERT_FALSE(base::WriteFileAtomic(d / "config/mimeapps.list", "[Default Applications]\nx-scheme-handler/tg=\n"));
  EXPECT_FALSE(app::tgHandlerRegistered());
  ASSERT_FALSE(base::WriteFileAtomic(d / "config/mimeapps.list", "[Removed Associations]\nx-scheme-handler/tg=a.desktop\n"));
  EXPECT_FALSE(app::tgHandlerRegistered());
  lists.registerTelegram();
  // The user's list still removes a.desktop, but that is a different handler from the registered
  // telegram.desktop, so the registration stands.
  EXPECT_TRUE(app::tgHandlerRegistered());
}

TEST(Desktop, FolderAddressesCannotBeOptions) {
  EXPECT_EQ(app::fileURI("/home/u/-x y%"), "file:///home/u/-x%20y%25");
  Fixture f;
  // The length of 4 keeps the zero byte and the b after it inside the string; without it the path
  // would end at "/a" and the case would not be tested.
  base::Error e = probe(f.svc).openFolder(std::string("/a\0b", 4));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message().rfind("путь папки: ", 0), 0u);
}

// ---- account calls that need no hub ----

TEST(AccountCalls, WithoutASignInRunning) {
  Fixture f;
  f.wire();
  EXPECT_EQ(f.svc->SignIn("").Message(), "unknown_provider");
  EXPECT_EQ(f.svc->OpenSignIn(false).Message(), "login_not_found");
  EXPECT_EQ(f.svc->CopySignInLink().Message(), "login_not_found");
  apitypes::Sessions s;
  // The fixture's secret store starts without a session, so this is refused before the hub is
  // needed.
  EXPECT_EQ(f.svc->Devices(&s).Message(), "signed_out");
  EXPECT_EQ(f.svc->SubmitEmailCode("123456").Error, "login_not_found");
  const int kicks = probe(f.svc).updateKicks().load();
  // The snapshot handed in is the current one, unchanged. The event and the wake-up still follow,
  // since onAccount does not compare it with the one before.
  probe(f.svc).onAccount(f.svc->Account());
  EXPECT_EQ(f.events("account:changed"), 1);
  EXPECT_EQ(probe(f.svc).updateKicks().load(), kicks + 1);  // every change wakes the update loop
}

// The sign-in link carries a one-time key in its query: when the browser
// does not start, the log gets the address without it.
TEST(AccountCalls, ASignInLinkThatDidNotOpenIsLoggedWithoutItsKey) {
  Fixture f;
  f.wire();
  account::Target t;
  t.URL = "https://hub.example/auth/tg/start?key=one-time-SECRET&state=s2#SECRET-too";
  // The shell's error repeats the full link, so the secret could reach the log twice: through the
  // link field and through the error text. Both are checked below, and both must keep the address
  // up to the question mark.
  f.shell->SetOpenURLError(base::NewError("open " + t.URL + ": no handler"));
  probe(f.svc).openTarget(t, true);
  ASSERT_EQ(f.count("ссылка входа не открылась"), 1);
  const std::string log = f.sink->Text();
  EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
  EXPECT_NE(log.find("link=https://hub.example/auth/tg/start"), std::string::npos) << log;
  EXPECT_NE(log.find("open https://hub.example/auth/tg/start: no handler"), std::string::npos) << log;
}

TEST(AccountCalls, ComingOnlineRefreshesOneAtATimeUntilTheMethodsAreKnown) {
  Fixture f;
  f.wire();
  auto providerCalls = [&] {
    size_t n = 0;
    for (const auto& r : f.hub.Requests()) n += r.path == "/api/v1/auth/providers";
    return n;
  };
  probe(f.svc).accountOnHubStatus(status(HubState::Online));  // the saved sign-in is not read yet
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(providerCalls(), 0u);

  // Signed out with no sign-in method known (the hub had none to tell).
  f.hub.Reply("GET", "/api/v1/auth/providers", Reply::Error(503, "", ""));
  probe(f.svc).account()->Restore(base::Context::Background());
  // Restore may ask for the sign-in methods itself, so the later counts are measured from here.
  const size_t base = providerCalls();
  Reply slow = Reply::JSON(200, R"({"telegram":false,"google":false,"email":true})");
  // The delay of 400 ms keeps the first refresh running while the next two statuses arrive; with a
  // quick answer the test would not show that they start no second one.
  slow.delay = std::chrono::milliseconds(400);
  f.hub.Reply("GET", "/api/v1/auth/providers", slow);
  probe(f.svc).accountOnHubStatus(status(HubState::Online));
  probe(f.svc).accountOnHubStatus(status(HubState::Online));  // one runs already
  probe(f.svc).accountOnHubStatus(status(HubState::Offline, "dns"));
  testsupport::WaitUntil([&] { return f.svc->Account().Providers.Email; });
  ASSERT_TRUE(f.svc->Account().Providers.Email);
  EXPECT_EQ(providerCalls(), base + 1);
  // Known methods and a current account: no refresh any more.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  probe(f.svc).accountOnHubStatus(status(HubState::Online));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(providerCalls(), base + 1);
}

TEST(AccountCalls, EmailRetryDelayInWholeSeconds) {
  Fixture f;
  f.hub.Reply("POST", "/api/v1/auth/login",
              Reply::Error(429, "mail_rate_limited", "").With("Retry-After", "60"));
  // The hub's Retry-After header of 60 comes back as whole seconds beside the error code. The
  // second answer carries no such header, and the delay is 0.
  auto r = f.svc->SignInEmail("a@b.c", "ru");
  EXPECT_EQ(r.Error, "mail_rate_limited");
  EXPECT_EQ(r.RetryAfterSec, 60);
  EXPECT_EQ(f.count("вход по почте не начат"), 1);
  f.hub.Reply("POST", "/api/v1/auth/login", Reply::Error(400, "invalid_email", ""));
  r = f.svc->SignInEmail("nope", "ru");
  EXPECT_EQ(r.Error, "invalid_email");
  EXPECT_EQ(r.RetryAfterSec, 0);
}

// ---- Telegram and Google sign-ins on the fake hub ----

// The one-time keys of the sign-ins the hub hands out, one per start.
std::string signInKey(int n) { return std::string(31, 'k') + static_cast<char>('a' + n); }
// The number becomes the key's last letter after 31 letters k, so start 1 ends in b and start 2 in
// c. That is how a test can tell which start a link belongs to.
std::string botLink(int n) { return "https://t.me/TavrinBot?start=app_" + signInKey(n); }
// The same bot and key as in botLink, in the form a Telegram client takes. SignIn picks between
// the two forms by whether a handler is registered.
std::string clientLink(int n) { return "tg://resolve?domain=TavrinBot&start=app_" + signInKey(n); }

// A hub whose sign-in starts answer with their own key (the first start
// gets key 1) and whose polls wait for the user. `hold` keeps the answer to
// start n until `release`.
struct SignInHub {
  // Guards the members below: the hub's handler changes them while the test's own thread waits on
  // them or releases the answer.
  std::mutex mu;
  std::condition_variable cv;
  int starts = 0;
  // Starts are numbered from 1, so 0 holds none of them. It has to be set before the sign-in is
  // started.
  int hold = 0;
  bool held = false, released = false;

  void install(devhub::hub::Server& hub) {
    hub.Handle("POST", "/api/v1/auth/login", [this, url = hub.URL()](const devhub::hub::Request& r) {
      apitypes::LoginStart req;
      if (jsonx::Decode(r.body, req)) return Reply::Error(400, "invalid", "");
      std::unique_lock l(mu);
      const int n = ++starts;
      if (n == hold) {
        held = true;
        cv.notify_all();
        // Waiting gives up the lock, so a later start can come in and take number 2 while the
        // first is still held. The time limit turns a missing release into a failed test instead
        // of a hang.
        cv.wait_for(l, testsupport::kHangGuard, [&] { return released; });
      }
      apitypes::LoginStarted out;
      out.PollToken = "poll-" + std::to_string(n);
      out.VerifyCode = "4821";
      out.OpenURL = req.Provider == "google" ? url + "/auth/google/start?r=" + signInKey(n) : botLink(n);
      out.ExpiresAt = base::Time::FromUnix(::time(nullptr) + 300);
      out.PollWaitSec = 25;
      return Reply::JSON(200, jsonx::Encode(out));
    });
    Reply pending = Reply::JSON(200, R"({"state":"pending"})");
    // The poll answer is held for the same 25 seconds that PollWaitSec announces, so during a test
    // the sign-in stays in its waiting phase.
    pending.delay = std::chrono::seconds(25);  // the user has not confirmed yet
    hub.Reply("POST", "/api/v1/auth/login/poll", pending);
    hub.Reply("POST", "/api/v1/auth/login/cancel", Reply::JSON(200, "{}"));
  }
  bool waitHeld() {
    std::unique_lock l(mu);
    return cv.wait_for(l, testsupport::kHangGuard, [&] { return held; });
  }
  void release() {
    std::lock_guard l(mu);
    released = true;
    cv.notify_all();
  }
};

// The bodies are returned in the order the hub got them. Each holds the poll token, which tells
// which start was cancelled.
std::vector<std::string> cancelledOnHub(devhub::hub::Server& hub) {
  std::vector<std::string> out;
  for (const auto& r : hub.Requests())
    if (r.path == "/api/v1/auth/login/cancel") out.push_back(r.body);
  return out;
}

// SignIn opens the Telegram client's link when a client is registered for
// "tg:" links, the browser's link otherwise; a Google sign-in always goes to
// the browser. OpenSignIn opens the same links again, in the browser when
// asked to.
TEST(SignIn, OpensTheTelegramClientWhenOneIsRegisteredElseTheBrowser) {
  struct Case {
    const char* provider;
    bool telegramClient;
    bool client;  // SignIn opens the Telegram client's link, not the browser's
  } cases[] = {
      {"telegram", true, true},
      {"telegram", false, false},
      {"google", true, false},
      {"google", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + (c.telegramClient ? " with" : " without") + " a Telegram client");
    // Made anew for each case, before the fixture, so a handler registered in one round is gone in
    // the next.
    MimeLists lists;
    if (c.telegramClient) lists.registerTelegram();
    Fixture f;
    f.wire();
    SignInHub hub;
    hub.install(f.hub);
    const std::string browser =
        std::string(c.provider) == "google" ? f.hub.URL() + "/auth/google/start?r=" + signInKey(1) : botLink(1);
    const std::string opened = c.client ? clientLink(1) : browser;

    ASSERT_FALSE(f.svc->SignIn(c.provider));
    EXPECT_EQ(f.shell->OpenedURLs(), std::vector<std::string>{opened});
    account::Snapshot s = f.svc->Account();
    EXPECT_EQ(s.Login.Phase, account::LoginPhase::Waiting);
    EXPECT_EQ(s.Login.Provider, c.provider);

    ASSERT_FALSE(f.svc->OpenSignIn(false));  // "open again"
    ASSERT_FALSE(f.svc->OpenSignIn(true));   // "open in the browser"
    // The first two follow the choice SignIn made; the third is forced into the browser. For a
    // Google sign-in, or without a client, all three are the same link.
    EXPECT_EQ(f.shell->OpenedURLs(), (std::vector<std::string>{opened, opened, browser}));
    ASSERT_FALSE(f.svc->CopySignInLink());
    // The browser's link is copied even when the Telegram client's was the one opened.
    EXPECT_EQ(f.shell->Clipboard(), browser);
    EXPECT_EQ(f.count("вход не начат"), 0);
    EXPECT_EQ(f.count("ссылка входа не открылась"), 0);
  }
}

// A link that does not open leaves the sign-in waiting, logged; a clipboard
// that refuses the link answers "copy_failed", as does copying with no
// window shell.
TEST(SignIn, ALinkThatDoesNotOpenOrCopy) {
  MimeLists lists;  // no Telegram client at first
  Fixture f;
  f.wire();
  SignInHub hub;
  hub.install(f.hub);
  f.shell->SetOpenURLError(base::NewError("no browser"));
  ASSERT_FALSE(f.svc->SignIn("telegram"));
  EXPECT_TRUE(f.shell->OpenedURLs().empty());
  EXPECT_EQ(f.count("ссылка входа не открылась"), 1);
  EXPECT_EQ(f.svc->Account().Login.Phase, account::LoginPhase::Waiting);
  // Failing to open the link again is not an error for the caller, since the sign-in still waits
  // and its link can be copied or retried.
  EXPECT_FALSE(f.svc->OpenSignIn(true));  // the page is not told; the log is
  EXPECT_EQ(f.count("ссылка входа не открылась"), 2);

  // A Telegram client that does not take its link: the browser's is opened,
  // and nothing is logged.
  lists.registerTelegram();
  // The prefix limits the error to "tg:" links and replaces the earlier one that covered all
  // links, so the browser's link now opens. The fake lists only links that did open, which is why
  // the client's link is absent from the list below.
  f.shell->SetOpenURLError(base::NewError("no handler"), "tg:");
  EXPECT_FALSE(f.svc->OpenSignIn(false));
  EXPECT_EQ(f.shell->OpenedURLs(), std::vector<std::string>{botLink(1)});
  EXPECT_EQ(f.count("ссылка входа не открылась"), 2);
  f.shell->SetOpenURLError({});

  // A known text, to show that a refused copy leaves the clipboard as it was.
  ASSERT_FALSE(f.shell->SetClipboard("before"));
  f.shell->SetClipboardError(base::NewError("no clipboard owner"));
  EXPECT_EQ(f.svc->CopySignInLink().Message(), "copy_failed");
  f.shell->SetClipboardError({});
  EXPECT_EQ(f.shell->Clipboard(), "before");
  probe(f.svc).app().store(nullptr);
  EXPECT_EQ(f.svc->CopySignInLink().Message(), "copy_failed");
  probe(f.svc).app().store(f.shell.get());
  ASSERT_FALSE(f.svc->CopySignInLink());
  EXPECT_EQ(f.shell->Clipboard(), botLink(1));
}

// A sign-in whose start is still with the hub when another start or a cancel
// comes: it answers success and opens nothing, and its pending sign-in is
// cancelled on the hub. The later start opens its own link.
TEST(SignIn, AnOvertakenStartAnswersSuccessAndOpensNothing) {
  for (const char* next : {"telegram", "google", "cancel"}) {
    SCOPED_TRACE(next);
    MimeLists lists;  // no Telegram client
    Fixture f;
    f.wire();
    SignInHub hub;
    hub.hold = 1;
    hub.install(f.hub);
    // Starts as an error, so the final check passes only if SignIn really answered with success.
    base::Error first = base::NewError("not answered");
    // SignIn blocks until the hub answers, and the hub is holding start 1, so the call needs its
    // own thread.
    std::thread waiting([&] { first = f.svc->SignIn("telegram"); });
    // Once the hub holds it, the first start is sure to have number 1. The next one then gets
    // number 2, on which the expected links below depend.
    ASSERT_TRUE(hub.waitHeld());
    std::vector<std::string> want;
    if (std::string(next) == "cancel") {
      f.svc->CancelSignIn();
    } else {
      ASSERT_FALSE(f.svc->SignIn(next));
      want.push_back(std::string(next) == "google" ? f.hub.URL() + "/auth/google/start?r=" + signInKey(2)
                                                   : botLink(2));
    }
    hub.release();
    // After the join, reading `first` no longer races with the thread that writes it.
    waiting.join();
    EXPECT_FALSE(first) << first.Message();
    EXPECT_EQ(f.shell->OpenedURLs(), want);
    // The cancel may reach the hub after SignIn has returned, so it is waited for before the list
    // is compared. Only poll-1 may be in it: the later start must stay alive.
    testsupport::WaitUntil([&] { return !cancelledOnHub(f.hub).empty(); });
    EXPECT_EQ(cancelledOnHub(f.hub), std::vector<std::string>{R"({"pollToken":"poll-1"})"});
    account::Snapshot s = f.svc->Account();
    EXPECT_EQ(s.Login.Phase, want.empty() ? account::LoginPhase::None : account::LoginPhase::Waiting);
    account::Target t;
    // A target exists only while a sign-in waits: none after the cancel, otherwise the link of the
    // second start, not of the overtaken one.
    EXPECT_EQ(probe(f.svc).account()->LoginTarget(&t), !want.empty());
    if (!want.empty()) {
      EXPECT_EQ(t.URL, want[0]);
    }
    EXPECT_EQ(f.count("вход не начат"), 0);
  }
}

}  // namespace
