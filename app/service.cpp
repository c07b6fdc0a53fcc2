// The service frame: construction, the shell's hooks, the hub-status
// callback and the page methods of the core.
#include "app/service.h"

#include "app/methods.h"

#include <cstdlib>
#include <thread>

#include "app/records.h"
#include "client/account/account.h"
#include "client/hubclient/hubclient.h"
#include "client/hubstatus/hubstatus.h"
#include "client/player/player.h"
#include "client/playerurl/playerurl.h"
#include "client/publish/job.h"
#include "client/secretstore/store.h"
#include "client/selfupdate/box.h"
#include "client/streams/streams.h"
#include "client/votesite/votesite.h"
#include "client/workdirs/workdirs.h"
#include "pkg/base/format.h"
#include "pkg/base/target.h"
#include "pkg/jsonx/codec.h"

namespace app {

// Builds the service and wires its areas together with callbacks, then carries it from start-up to
// destruction. ServiceStartup derives the run context and starts the loops on it, ServiceShutdown
// cancels that context, and waitLoops or the destructor joins the threads afterwards. Status
// changes of the hub flow from the monitor through onHubStatus to the log, the page and the
// account. Whatever needs the window shell goes through the atomic pointers that attachShell
// fills, so the areas can be built before a shell exists.
base::Error newAppService(std::string version, std::string dataDir, base::Logger log,
                          std::shared_ptr<settings::Store> store, std::shared_ptr<hubclient::Client> hub,
                          std::shared_ptr<secretstore::Store> secrets, const LaunchFlags& flags,
                          std::unique_ptr<AppService>* out, const AppService::TestHooks& hooks) {
  std::unique_ptr<AppService> s(new AppService());
  s->hooks = hooks;
  s->hubURL = hub->BaseURL();
  // Reads `version` before it is moved from below; the folder store uses `dataDir` ahead of its
  // move in the same way.
  s->xfer = std::make_shared<transfer::Client>(transfer::New(version));
  s->folders = workdirs::Open(dataDir);
  s->version = std::move(version);
  s->dataDir = std::move(dataDir);
  s->log = std::move(log);
  s->store = std::move(store);
  s->hub = hub;
  // The callbacks capture this raw pointer, not `s`, which is moved into *out at the end; the
  // object itself keeps its address.
  AppService* self = s.get();
  s->monitor = hubstatus::New(hubstatus::PingerFor(hub), [self](const hubstatus::Status& st) { self->onHubStatus(st); });
  s->account = account::New(account::NewClientHub(hub), std::move(secrets), account::DeviceName(), s->log,
                            [self](const account::Snapshot& snap) { self->onAccount(snap); });
  auto withToken = [self](const account::TokenFunc& f) { return self->account->Do(f); };
  s->streams = streams::NewState(hub, withToken, s->version, s->hooks.pictures);
  s->site = std::make_unique<votesite::State>(
      hub, withToken, [self](const std::string& u) { return self->openURL(u); }, s->log);
  // The player gets functions instead of values where the answer can change later: the shell is
  // still null here, and the language and settings are read anew at each call.
  s->player = std::make_unique<player::Player>(player::Deps{
      .app = [self] { return self->app.load(); },
      .hubURL = s->hubURL,
      .lang = [self] { return self->lang(); },
      .playerOnTop = [self] { return self->store->Load().PlayerOnTop; },
      .openURL = [self](const std::string& u) { return self->openURL(u); },
      .log = s->log,
  });
  s->initPublish();
  s->startUpdate(flags, s->hooks.swapSteps);
  *out = std::move(s);
  return {};
}

// Also works for a service that was never started: `stop` is then empty and there are no loops to
// join. The loops go first, since they use the areas released after them.
AppService::~AppService() {
  if (stop) stop();
  for (auto& t : loops_)
    if (t.joinable()) t.join();
  update.reset();  // its tasks use the account manager
  tasks_.Wait();
  // The publish job's tasks use the account: the job goes first.
  job.reset();
  // The account manager joins its own tasks; their change callbacks may
  // still start tasks of ours, which are joined after it.
  account.reset();
  tasks_.Wait();
}

void AppService::waitLoops() {
  for (auto& t : loops_)
    if (t.joinable()) t.join();
  // Leaves the destructor nothing to join a second time.
  loops_.clear();
}

void AppService::spawn(std::function<void()> f) { tasks_.Spawn(std::move(f)); }

// The run context is a child of the shell's, so the loops are told to end by either the shell's
// cancellation or `stop`.
base::Error AppService::ServiceStartup(const base::Context& shellCtx) {
  auto [ctx, cancel] = base::WithCancel(shellCtx);
  runCtx = ctx;
  stop = cancel;
  // Before the library opens: a job it resumes asks for its grant with the
  // restored session.
  restoring.store(true);
  startLibrary(store->Load());
  startNotifier();
  base::Context run = runCtx;
  loops_.emplace_back([this, run] { libraryLoop(run); });
  loops_.emplace_back([this, run] { monitor->Run(run); });
  loops_.emplace_back([this, run] { updateLoop(run); });
  loops_.emplace_back([this, run] { restoreAccount(run); });
  return {};
}

// `restored` closes whatever the outcome of the restore, a timeout included, so nobody waiting for
// it is held up for good.
void AppService::restoreAccount(const base::Context& ctx) {
  auto [c, done] = base::WithTimeout(ctx, std::chrono::seconds(20));
  account->Restore(c);
  done();
  restored.Close();
}

base::Error AppService::ServiceShutdown() {
  if (stop) stop();
  account->Stop();
  if (publishStop) publishStop();
  stopLibrary();
  // The loops end with the run context; they are joined when the service is
  // destroyed, after the shell's loop has returned, since a loop may still
  // be handing work to the UI thread now.
  stopNotifier();
  return {};
}

// Logs a status only when its state, reason or HTTP code differs from the last one: two in a row
// that differ in nothing but the URL give one log line, while 503 followed by 502 gives two. The
// first status is always logged, because the key contains slashes and `lastLogged` starts empty.
void AppService::onHubStatus(const hubstatus::Status& s) {
  const std::string key = base::Sprintf("%s/%s/%d", jsonx::TextOf(s.State), s.Reason, s.HTTPStatus);
  bool fresh;
  {
    // The lock covers just the comparison and the swap, so logging and the calls below run without
    // it.
    std::lock_guard l(logMu);
    fresh = key != lastLogged;
    lastLogged = key;
  }
  if (fresh) {
    log.Info("связь с hub", {{"status", s.String()}, {"url", s.URL}});
    // Being inside the `fresh` branch, this does not wake the update loop on each repeated online
    // status.
    if (s.State == hubstatus::HubState::Online) kickUpdate();
  }
  // Repeated statuses are still passed on to the page and the account.
  emit("hub:status", jsonx::Encode(s));
  accountOnHubStatus(s);
}

// Without a shell the event is dropped here, not queued.
void AppService::emit(const std::string& name, const std::string& json) {
  if (shell::App* a = app.load())
    pageStart.Emit(name, ExactIntegers(json), [a](const std::string& n, const std::string& j) { a->Emit(n, j); });
}

AppInfo AppService::Info() {
  // The page knows only the platform it was written for.
  return AppInfo{version, hubURL, dataDir, "windows", "amd64", false};
}

settings::Settings AppService::Settings() { return store->Load(); }

base::Error AppService::SaveSettings(const settings::Settings& in, settings::Settings* out) {
  settings::Settings saved;
  base::Error e = store->Update(
      [&](settings::Settings& cur) {
        // The library folder and the revision stay as stored, whatever the page sent: with
        // revision 7 stored and 5 in `in`, 7 is kept. They are copied from `cur` before it is
        // overwritten.
        settings::Settings next = in;
        next.LibraryDir = cur.LibraryDir;
        next.Revision = cur.Revision;
        cur = next;
      },
      &saved);
  if (e) {
    log.Err("настройки не сохранены", {{"err", e}});
    return base::NewError("не удалось сохранить настройки");
  }
  // Reached only after a successful save, and uses what the store handed back, not the page's
  // input.
  applyLibraryOptions(saved);
  applyPlayerOptions(saved);
  if (out) *out = saved;
  return {};
}

hubstatus::Status AppService::HubStatus() { return monitor->Status(); }

hubstatus::Status AppService::CheckHub() { return monitor->Check(base::Context::Background()); }

base::Error AppService::OpenInBrowser(const std::string& link) {
  std::string address;
  // What gets opened is the address BrowserLink produced, not the page's text.
  if (!playerurl::BrowserLink(link, &address)) return base::NewError("эту ссылку нельзя открыть");
  if (base::Error e = openURL(address)) {
    log.Err("ссылка не открылась", {{"err", e}});
    return base::NewError("не удалось открыть браузер");
  }
  return {};
}

std::string AppService::lang() {
  // The returned copy is made while the lock is still held.
  std::lock_guard l(trayBox.mu);
  return trayBox.lang;
}

// Until this runs, emit and focusMain do nothing, pickPath answers an empty path and openURL an
// error.
void AppService::attachShell(shell::App* a, shell::Window* w, const std::string& language) {
  app.store(a);
  main.store(w);
  setupTray(language);
}

void AppService::focusMain() {
  shell::Window* w = main.load();
  if (!w) return;
  trayBox.hidden.store(false);
  if (w->IsMinimised()) w->Restore();
  w->Show();
  w->Focus();
}

std::string AppService::pickPath(shell::PickOptions o) {
  shell::App* a = app.load();
  if (!a) return "";
  // A parent chosen by the caller is kept; otherwise the dialog belongs to the main window.
  if (!o.parent) o.parent = main.load();
  return a->PickPath(o);
}

base::Error AppService::openURL(const std::string& address) {
  shell::App* a = app.load();
  if (!a) return base::NewError("оконная оболочка ещё не запущена");
  return a->OpenURL(address);
}

}  // namespace app
