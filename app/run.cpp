#include "app/run.h"

#include <fcntl.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "app/appdata.h"
#include "app/instance.h"
#include "app/internal/guard/guard.h"
#include "app/methods.h"
#include "app/pagefiles.h"
#include "app/placement.h"
#include "app/service.h"
#include "app/traystate.h"
#include "client/hubclient/hubclient.h"
#include "client/secretstore/store.h"
#include "client/selfupdate/box.h"
#include "client/selfupdate/selfupdate.h"
#include "client/settings/settings.h"
#include "pkg/base/files.h"
#include "pkg/base/log.h"
#include "pkg/jsonx/codec.h"
#include "platform/secret/secret.h"
#include "platform/shell/fake.h"
#include "platform/shell/shell.h"

namespace app {

namespace {

// Closes the log on every way out once it is open.
struct LogCloser {
  std::shared_ptr<base::FdSink> sink;
  ~LogCloser() {
    if (sink) sink->Close();
  }
};

// The shell the application runs on.
struct Shell {
  std::unique_ptr<shell::App> app;
  shell::FakeApp* fake = nullptr;  // in the headless mode
  shell::WorkArea area;
};

base::Error makeShell(const shell::AppOptions& o, bool headless, Shell* out) {
  if (headless) {
    auto fake = shell::NewFakeApp(o);
    out->fake = fake.get();
    out->app = std::move(fake);
    out->area = shell::WorkArea{0, 0, 1920, 1040, true};
    return {};
  }
#ifdef TAVRIN_GTK_SHELL
  out->app = shell::NewGtkApp(o);
  if (!out->app) return base::NewError("оконная оболочка не запустилась");
  out->area = shell::PrimaryWorkArea();
  return {};
#else
  return base::NewError("оконная оболочка не собрана в этой сборке");
#endif
}

// Ctrl+C or a polite kill ends the application in order: the signal handler
// only writes a byte; a watcher thread asks the shell to quit.
class QuitOnSignal {
 public:
  explicit QuitOnSignal(shell::App* app) {
    if (::pipe2(pipe_, O_CLOEXEC) != 0) return;
    writeEnd.store(pipe_[1]);
    struct sigaction sa {};
    sa.sa_handler = [](int) {
      int fd = writeEnd.load();
      if (fd >= 0) (void)!::write(fd, "q", 1);
    };
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &oldInt_);
    ::sigaction(SIGTERM, &sa, &oldTerm_);
    thread_ = std::thread([this, app] {
      char c = 0;
      while (::read(pipe_[0], &c, 1) < 0 && errno == EINTR) {
      }
      if (c == 'q') app->Quit();
    });
  }
  ~QuitOnSignal() {
    if (!thread_.joinable()) return;
    ::sigaction(SIGINT, &oldInt_, nullptr);
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
    writeEnd.store(-1);
    (void)!::write(pipe_[1], "x", 1);
    thread_.join();
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }

 private:
  static inline std::atomic<int> writeEnd{-1};
  int pipe_[2] = {-1, -1};
  struct sigaction oldInt_ {}, oldTerm_ {};
  std::thread thread_;
};

// Whether this process holds the single-instance lock.
class heldLock : public selfupdate::Instance {
 public:
  explicit heldLock(bool held) : held_(held) {}
  bool Primary() const override { return held_; }

 private:
  bool held_;
};

// The headless mode "update" of the test builds: installs the first update
// offered through the page calls of the main window and quits when the first
// check finds none (or the check or the installation fails).
void installWhenOffered(const base::Context& run, shell::FakeApp* fake, shell::WindowID from, const base::Logger& log) {
  bool asked = false;
  for (int i = 0; i < 600; i++) {  // at most 60 s
    if (run.WaitFor(std::chrono::milliseconds(100))) return;
    shell::CallResult r = fake->Call(from, MethodID("UpdateState"), "[]");
    selfupdate::UpdateState st;
    if (!r.ok || jsonx::Decode(r.json, st)) continue;
    if (st.phase == selfupdate::UpdatePhase::Available && !asked) {
      asked = true;
      r = fake->Call(from, MethodID("InstallUpdate"), "[]");
      if (!r.ok) log.Err("обновление не начато", {{"err", r.error}});
    } else if (st.phase == selfupdate::UpdatePhase::Off || st.phase == selfupdate::UpdatePhase::Failed ||
               (st.phase == selfupdate::UpdatePhase::Idle && st.checkedAt != 0)) {
      break;
    }
  }
  fake->Quit();
}

// Where a start that has no log of its own says why it ends, besides
// standard error (which a start from the desktop's menu does not show): the
// system log.
void toSystemLog(const TestSwitches& test, const std::string& text) {
  if (test.systemLog) return test.systemLog(text);
  ::openlog("tavrin", LOG_PID, LOG_USER);
  ::syslog(LOG_ERR, "%s", text.c_str());
  ::closelog();
}

// A start that ends before its log is open tells the user why in a window
// when a display is there (a start from the desktop's menu has no
// terminal), and waits for it to be closed. The window is in the desktop's
// language (no setting can be read here), its button too. A refusal for the
// data folder says its cause and what to do; any other error says what
// failed (`what`) and the error as standard error has it.
void showRefusal(const TestSwitches& test, const base::Error& e, const RefusalText& what) {
  std::unique_ptr<shell::Notice> own;
  shell::Notice* notice = test.notice;
  if (!notice) {
    if (!test.headless.empty()) {
      own = std::make_unique<shell::FakeNotice>(false);
    } else {
#ifdef TAVRIN_GTK_SHELL
      own = shell::NewGtkNotice();
#else
      return;
#endif
    }
    notice = own.get();
  }
  const std::string lang = desktopLanguage();
  const RefusalText headline{"Запуск Tavrin отменён", "Tavrin start cancelled"}, reason{"Причина: ", "Reason: "},
      todo{".\n\nЧто сделать: ", ".\n\nWhat to do: "}, details{".\n\nПодробности: ", ".\n\nDetails: "},
      close{"Закрыть", "Close"};
  const DataDirRefusal* r = base::As<DataDirRefusal>(e);
  const std::string text = r ? (reason + r->cause() + todo + r->fix()).in(lang) + "."
                             : (reason + what + details).in(lang) + e.Message() + ".";
  notice->Show(headline.in(lang), text, close.in(lang));
}

// An error that ended the start before its log was open and has been told
// there: it reads and counts as the error it stands for, and as
// ErrToldAtStart.
class ToldEnd : public base::ErrorNode {
 public:
  explicit ToldEnd(base::Error e) : e_(std::move(e)) {}
  std::string Message() const override { return e_.Message(); }
  std::vector<base::Error> Unwrap() const override { return {e_, ErrToldAtStart}; }

 private:
  base::Error e_;
};

}  // namespace

const base::Error ErrToldAtStart = base::NewError("сказано при запуске");

void tellEnd(const base::Error& e) {
  const std::string text = "tavrin: " + e.Message() + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

std::string windowBackground(const std::string& theme) { return theme == "light" ? "#f4f6fc" : "#232a38"; }

shell::WindowOptions mainWindowOptions(const Placement& p, const std::string& theme) {
  shell::WindowOptions wo;
  wo.name = "main";
  wo.title = "Tavrin";
  wo.url = "/";
  wo.maximised = true;  // x, y, width and height are where it restores to
  wo.x = p.x;
  wo.y = p.y;
  wo.width = p.width;
  wo.height = p.height;
  wo.minWidth = p.minWidth;
  wo.minHeight = p.minHeight;
  wo.bridge = true;
  wo.background = windowBackground(theme);
  return wo;
}

base::Error run(const LaunchFlags& flags, const TestSwitches& test) {
  auto step = [&test](const char* name) {
    if (test.step) test.step(name);
  };
  // Until the log is open nothing the start writes is read where it runs
  // from the desktop's menu: an error that ends it there goes to the system
  // log, standard error and a window, in that order (the window waits for
  // the user, and the process may end while it is shown). `what` says what
  // failed, for a window that is not in Russian.
  auto ended = [&test](const base::Error& e, const RefusalText& what) {
    toSystemLog(test, e.Message());
    tellEnd(e);
    showRefusal(test, e, what);
    return base::MakeError<ToldEnd>(e);
  };
  std::string dataDir;
  if (base::Error e = appDataDir(&dataDir))
    return ended(e, {"папка данных не задана", "the data folder is not set"});

  // The data folder must be a real folder of the user's, closed to others,
  // before anything goes into it (the single-instance lock first). One that
  // is not ends the start with nothing written: its log would be in a folder
  // another user controls, so the system log has the reason. Only what the
  // lock needs is judged before it is ours.
  const RefusalText unprepared{"папку данных " + dataDir + " не подготовить",
                               "the data folder " + dataDir + " could not be made ready"};
  std::vector<SetAside> setAside;
  if (base::Error e = closeDataDir(dataDir, &setAside)) return ended(e, unprepared);

  // Single instance next: nothing else of the data folder is touched before
  // the lock is ours; a lock file that cannot be had ends the start. The
  // instance listens for second launches from here to the end of the process.
  Instance::Launch launch;
  if (base::Error e = Instance::Start(dataDir, test.step, &launch))
    return ended(e, {"Tavrin не запустить единственным экземпляром для папки данных " + dataDir,
                     "Tavrin could not be started as the one instance for the data folder " + dataDir});
  if (launch.shown) return {};
  Instance* instance = launch.primary.get();

  // The lock is ours: what else was left in the data folder, and below the
  // web view's profile, is set aside now (a second launch never gets here,
  // so the running instance's folder stays as it is).
  Tidied tidied;
  if (base::Error e = tidyDataDir(dataDir, &setAside, &tidied, [instance] { return instance->RenewLock(); }))
    return ended(e, unprepared);

  base::Logger log;
  LogCloser closer;
  if (base::Error e = openLog(base::JoinPath(dataDir, "logs"), &log, &closer.sink))
    return ended(e, {"журнал в папке данных " + dataDir + " не открыть",
                     "the log in the data folder " + dataDir + " could not be opened"});
  log.Info("запуск", {{"version", kVersion}, {"debug", false}});
  logDataDir(log, setAside, tidied);

  // Only the instance that holds the lock tidies up after an update.
  selfupdate::TidyOptions tidy;
  tidy.version = kVersion;
  selfupdate::Tidy(flags, log, heldLock(instance != nullptr), tidy);
  if (kBrokenStart) return base::NewError("тестовая сборка, которая не запускается");

  std::shared_ptr<settings::Store> store;
  if (base::Error e = settings::Open(dataDir, &store)) {
    log.Err("настройки недоступны", {{"err", e}});
    return e;
  }
  const settings::Settings current = store->Load();

  const bool headless = !test.headless.empty();
  std::string hubAddress = hubclient::kDefaultHubURL;
  // Tests point the app at a hub of their own: any address headless, only a
  // loopback one with the window shell.
  hubclient::Options hubOpts;
  if (const std::string& h = test.hub;
      !h.empty() && (headless || h.starts_with("http://127.0.0.1:") || h.starts_with("https://127.0.0.1:"))) {
    hubAddress = h;
    // A test hub over https is checked against the test's own CA.
    hubOpts.caFile = test.ca;
  }
  std::shared_ptr<hubclient::Client> hub;
  if (base::Error e = hubclient::New(hubAddress, kVersion, &hub, hubOpts)) {
    log.Err("адрес hub", {{"err", e}});
    return e;
  }

  step("secrets");
  std::shared_ptr<secretstore::Store> secrets =
      headless ? secretstore::OpenVault("Tavrin Desktop/", std::make_shared<platform::secret::MemoryVault>())
               : secretstore::Open("Tavrin Desktop/", log);

  std::unique_ptr<AppService> svc;
  AppService::TestHooks serviceHooks;
  serviceHooks.pictures = picturesForTests(test.pictures.c_str(), test.ca.c_str());
  serviceHooks.swapSteps = test.step;
  serviceHooks.callSteps = test.step;
  if (base::Error e = newAppService(kVersion, dataDir, log, store, hub, secrets, flags, &svc, serviceHooks))
    return e;

  std::unique_ptr<guard::Guard> guard = guard::New();
  shell::Handler assets = assetChain(*svc, *guard);

  shell::AppOptions opts;
  opts.id = kAppID;
  // The web view's profile (the page's local storage among it) only in a
  // real folder of the user's own, with nothing another user could have left
  // where the web view uses it (the log said what stays); else none is kept:
  // the web view keeps the page's data in memory only.
  const std::string profile = base::JoinPath(dataDir, "webview");
  if (tidied.withoutProfile) {
    // none this start: logDataDir said why
  } else if (base::Error e = base::MkdirOwn(profile))
    log.Err("профиль веб-вида не сохраняется", {{"err", e}});
  else
    opts.profileDir = profile;
  opts.browserArgs = {"--autoplay-policy=no-user-gesture-required"};
  opts.log = log;  // the shell's records go into app.log
  opts.maxRequestBody = 0;  // no asset route takes a body
  opts.trustedCerts = test.trustedCerts;
  opts.aroundLoop = test.control;
  Shell sh;
  if (base::Error e = makeShell(opts, headless, &sh)) {
    log.Err("приложение остановилось с ошибкой", {{"err", e}});
    return e;
  }
  shell::App* a = sh.app.get();
  AppService* s = svc.get();
  a->Bind(s->pageCalls());
  a->SetAssets(assets);
  a->OnRawMessage([s](shell::WindowID from, const std::string& m, const shell::MessageOrigin& origin) {
    s->onWindowMessage(from, m, origin);
  });
  // A service that cannot start ends the loop with its error.
  base::Error startErr;
  auto startServices = [s, a, &startErr](const base::Context& ctx) {
    if (base::Error e = s->ServiceStartup(ctx)) {
      startErr = e;
      a->Quit();
      return false;
    }
    return true;
  };
  a->OnStartup([startServices](base::Context ctx) { startServices(ctx); });
  a->OnShutdown([s, instance, &log] {
    // From here on a second launch waits for this process to end.
    if (instance) instance->Leaving();
    if (base::Error e = s->ServiceShutdown()) log.Err("остановка служб не удалась", {{"err", e}});
  });

  auto signals = std::make_unique<QuitOnSignal>(a);

  const Placement p = placeMainWindow(sh.area.x, sh.area.y, sh.area.width, sh.area.height, sh.area.found);
  log.Info("главное окно", {{"width", p.width}, {"height", p.height}, {"x", p.x}, {"y", p.y}});

  shell::Window* mainWindow = a->NewWindow(mainWindowOptions(p, current.Theme));
  guard->SetMainWindow(mainWindow->ID());
  s->attachShell(a, mainWindow, current.Language);

  std::thread watchdog;
  if (sh.fake) {
    const std::string& mode = test.headless;
    shell::FakeApp* fake = sh.fake;
    if (mode == "wait") {
      fake->OnAction([fake](const std::string& what) {
        if (what == "window main focus") fake->Quit();
      });
      a->OnStartup([s, fake, &watchdog, startServices](base::Context ctx) {
        if (!startServices(ctx)) return;
        base::Context run = s->runContext();
        watchdog = std::thread([run, fake] {
          if (!run.WaitFor(std::chrono::minutes(5))) fake->Quit();
        });
      });
    } else if (mode == "update") {
      const shell::WindowID from = mainWindow->ID();
      a->OnStartup([s, fake, from, &watchdog, startServices](base::Context ctx) {
        if (!startServices(ctx)) return;
        base::Context run = s->runContext();
        watchdog = std::thread([run, fake, from, s] { installWhenOffered(run, fake, from, s->logger()); });
      });
    } else {
      a->OnStartup([fake, startServices](base::Context ctx) {
        startServices(ctx);
        fake->Quit();
      });
    }
  }

  // A second launch brings the main window forward; those that came while
  // the application started are answered now.
  if (instance) instance->Ready([a, s] { a->RunOnUI([s] { s->focusMain(); }); });
  base::Error loopErr = a->Run();
  if (!loopErr) loopErr = startErr;
  if (instance) instance->Leaving();
  step("closed");
  signals.reset();
  if (watchdog.joinable()) watchdog.join();
  svc->waitLoops();
  if (loopErr) {
    log.Err("приложение остановилось с ошибкой", {{"err", loopErr}});
    return loopErr;
  }
  log.Info("приложение закрыто");
  svc->restartAfterUpdate();
  svc.reset();  // joins the service's threads while the shell still exists
  return {};
}

}  // namespace app
