// A small stand-in for the application, for the self-update tests only. It
// starts the way the application does as far as self-update goes: supervisor
// mode, the clean-up after an update, the update state with a check and an
// installation, and the hand-over to the supervisor after its "event loop".
//
// Built several times with a version baked in (TESTAPP_VERSION); the build
// with TESTAPP_FAIL exits with code 1 at once, like a version that does not
// start. Every start appends one line to $TAVRIN_TESTAPP_OUT/runs.log:
//   <version> pid=<id> ppid=<parent id> args=<arguments joined by blanks>
// Environment: LOCALAPPDATA (the data folder's parent), TAVRIN_TESTAPP_HUB
// (the fake hub's address; without it a normal start only tidies up),
// TAVRIN_TESTAPP_KEY (the trusted release key), TAVRIN_TESTAPP_STAY (an
// updated or rolled-back start keeps running until it is killed).
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "client/hubclient/hubclient.h"
#include "client/selfupdate/box.h"
#include "client/settings/settings.h"
#include "client/transfer/transfer.h"
#include "pkg/base/files.h"

#ifndef TESTAPP_VERSION
#define TESTAPP_VERSION "0.0.1"
#endif

namespace {

void mark(const std::vector<std::string>& args) {
  std::string out = base::Getenv("TAVRIN_TESTAPP_OUT");
  if (out.empty()) return;
  std::string line = std::string(TESTAPP_VERSION) + " pid=" + std::to_string(::getpid()) +
                     " ppid=" + std::to_string(::getppid()) + " args=";
  for (size_t i = 0; i < args.size(); ++i) line += (i ? " " : "") + args[i];
  line += "\n";
  int fd = ::open((out + "/runs.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // A line that did not make it shows as missing to the test that reads them.
  base::WriteAll(fd, line);
  ::close(fd);
}

struct OnlyInstance : selfupdate::Instance {
  bool Primary() const override { return true; }
};

class TestHost : public selfupdate::Host {
 public:
  explicit TestHost(base::Context run) : run_(std::move(run)) {}
  void Emit(const std::string& event, const std::string& json) override {
    std::string out = base::Getenv("TAVRIN_TESTAPP_OUT");
    if (out.empty()) return;
    int fd = ::open((out + "/events.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // A line that did not make it shows as missing to the test that reads them.
    base::WriteAll(fd, std::string(TESTAPP_VERSION) + " " + event + " " + json + "\n");
    ::close(fd);
  }
  std::string Lang() override { return "ru"; }
  bool PublishBusy() override { return false; }
  void Quit() override {
    std::lock_guard<std::mutex> l(mu_);
    quit_ = true;
    cv_.notify_all();
  }
  base::Error DoOptional(const std::function<base::Error(const std::string&)>& f) override { return f(""); }
  base::Context RunContext() override { return run_; }

  // Waits up to 50 ms for the quit; true once it came.
  bool WaitQuit() {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::milliseconds(50), [&] { return quit_; });
  }

 private:
  base::Context run_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  mark(args);
#ifdef TESTAPP_FAIL
  return 1;
#endif
  selfupdate::LaunchFlags flags = selfupdate::ParseLaunch(args);
  std::string dataDir;
  if (base::Error e = settings::DefaultDir(&dataDir)) return 2;
  if (flags.Supervisor) return selfupdate::RunSupervisor(flags, dataDir);

  base::Logger log;
  std::shared_ptr<base::FdSink> closer;
  if (base::Error e = base::OpenLog(base::JoinPath(dataDir, "logs"), &log, &closer)) return 2;
  log.Info("запуск", {{"version", TESTAPP_VERSION}});
  selfupdate::TidyOptions topts;
  topts.version = TESTAPP_VERSION;
  selfupdate::Tidy(flags, log, OnlyInstance{}, topts);

  if (!flags.UpdatedFrom.empty() || !flags.UpdateFailed.empty()) {
    if (!base::Getenv("TAVRIN_TESTAPP_STAY").empty())
      for (;;) ::pause();
    return 0;
  }
  const std::string hubURL = base::Getenv("TAVRIN_TESTAPP_HUB");
  if (hubURL.empty()) return 0;

  std::shared_ptr<hubclient::Client> hub;
  if (base::Error e = hubclient::New(hubURL, TESTAPP_VERSION, &hub)) return 2;
  auto [run, cancel] = base::WithCancel(base::Context::Background());
  TestHost host(run);
  selfupdate::BoxConfig cfg;
  cfg.version = TESTAPP_VERSION;
  const std::string key = base::Getenv("TAVRIN_TESTAPP_KEY");
  cfg.keys = [key](std::vector<release::PublicKey>* out) { return release::ParsePublicKeys({key}, out); };
  selfupdate::BoxOptions opts;
  opts.log = log;
  int code = 0;
  {
    selfupdate::UpdateBox box(host, selfupdate::HubOf(hub), selfupdate::FetcherOf(transfer::New(TESTAPP_VERSION)),
                              flags, cfg, opts);
    selfupdate::UpdateState st;
    if (base::Error e = box.CheckUpdate(&st)) {
      code = 3;
    } else if (st.phase == selfupdate::UpdatePhase::Available && !box.InstallUpdate()) {
      // The "event loop" runs until the installation quits it or fails.
      while (!host.WaitQuit()) {
        const selfupdate::UpdatePhase phase = box.State().phase;
        if (phase == selfupdate::UpdatePhase::Failed || phase == selfupdate::UpdatePhase::Idle) {
          code = 4;
          break;
        }
      }
    }
    cancel();
    std::string current, next;
    bool restart = false;
    box.UpdateRestart(&current, &next, &restart);
    if (restart) {
      if (base::Error e = selfupdate::StartSupervisor(box.paths(), ::getpid(), current, next)) {
        log.Err("обновление: сторож не запущен, новая версия откроется при следующем запуске", {{"err", e}});
        code = 5;
      }
    }
  }
  closer->Close();
  return code;
}
