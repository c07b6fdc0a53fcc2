// The application side of self-update: the one update state the page shows,
// the loop that asks the hub for a newer release, the page calls that check,
// install and dismiss, and the installation worker that downloads and swaps
// the executable and then quits the application, so that the supervisor can
// start the new version.
//
// AppService holds one UpdateBox (its `update` field) and answers its page
// calls with these methods one to one:
//
//   UpdateState        -> box.State()
//   CheckUpdate        -> box.CheckUpdate(&state)     (state and error)
//   InstallUpdate      -> box.InstallUpdate()
//   DismissUpdateNote  -> box.DismissUpdateNote()
//
// and wires the rest: ServiceStartup runs box.UpdateLoop(runCtx) as a task;
// the hub status callback (changed to online) and the account callback call
// box.KickUpdate(); the release administration calls box.RefreshUpdate();
// after the event loop has returned, run() asks box.UpdateRestart() and, when
// it reports a restart, calls StartSupervisor(box.paths(), getpid(), current,
// next, box.UpdateLockFd()).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/selfupdate/selfupdate.h"
#include "client/selfupdate/updater.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/log.h"
#include "pkg/base/sync.h"
#include "pkg/jsonx/record.h"

namespace selfupdate {

// Where the update stands. Off: this build cannot update itself (and never
// leaves it); Available: a newer release is offered; Downloading and
// Installing: an installation runs; Failed: the last installation failed.
enum class UpdatePhase { Off, Idle, Available, Downloading, Installing, Failed };
JSONX_ENUM(UpdatePhase, {UpdatePhase::Off, "off"}, {UpdatePhase::Idle, "idle"},
           {UpdatePhase::Available, "available"}, {UpdatePhase::Downloading, "downloading"},
           {UpdatePhase::Installing, "installing"}, {UpdatePhase::Failed, "failed"});

// The page record sent with "update:state".
struct UpdateState {
  UpdatePhase phase = UpdatePhase::Off;
  std::string current;
  std::string version;
  bool mandatory = false;
  bool draft = false;
  std::string notes;
  int64_t size = 0;
  int64_t done = 0;
  std::string error;
  std::string updatedFrom;
  std::string failedVersion;
  int64_t checkedAt = 0;  // Unix milliseconds of the last successful check

  bool operator==(const UpdateState&) const = default;
};
JSONX_RECORD(UpdateState, JSONX_F(phase, "phase"), JSONX_F(current, "current"), JSONX_F(version, "version"),
             JSONX_F(mandatory, "mandatory"), JSONX_F(draft, "draft"), JSONX_F(notes, "notes"),
             JSONX_F(size, "size"), JSONX_F(done, "done"), JSONX_F(error, "error"),
             JSONX_F(updatedFrom, "updatedFrom"), JSONX_F(failedVersion, "failedVersion"),
             JSONX_F(checkedAt, "checkedAt"));

inline constexpr const char* kEventState = "update:state";

// An installation was refused or stopped because a publish is scanning,
// preparing or uploading (page code "update_busy").
extern const base::Error ErrPublishBusy;

// The code of a failed installation: "untrusted", "unavailable",
// "not_writable", "disabled", "timeout", "update_busy" or "failed".
std::string UpdateCode(const base::Error& err);

// What AppService gives the update box.
class Host {
 public:
  virtual ~Host() = default;
  // Emits a page event with one JSON value; does nothing before the window
  // shell's application exists.
  virtual void Emit(const std::string& event, const std::string& json) = 0;
  // The interface language of the moment, "en" or "ru" (lang).
  virtual std::string Lang() = 0;
  // True while the publish job is scanning, preparing or uploading
  // (busyLocked, read under the publish job's own lock and released).
  virtual bool PublishBusy() = 0;
  // Closes the application's windows; its event loop returns (quit of the tray).
  virtual void Quit() = 0;
  // The account manager's DoOptional: f gets the session token, or "" when
  // signed out; a refused token does not sign the user out.
  virtual base::Error DoOptional(const std::function<base::Error(const std::string& token)>& f) = 0;
  // The service's run context (made by ServiceStartup).
  virtual base::Context RunContext() = 0;
};

struct BoxConfig {
  std::string version;  // the application's own version
  std::string exe;      // empty: the running executable
  // The release keys (updateKeys); none: release::EmbeddedKeys.
  std::function<base::Error(std::vector<release::PublicKey>*)> keys;
  std::string os, arch;  // empty: the build's own (base::TargetOS, base::TargetArch)
  Gate* gate = nullptr;  // none: the process gate
  StepHook swapHook;     // called between the swap's steps; may be absent
};

struct BoxOptions {
  base::Logger log;
  base::Clock* clock = nullptr;  // none: the system clock
  // A uniform random delay from 0 to max, both included; none: a real one.
  std::function<base::Duration(base::Duration max)> jitter;
  base::Duration every = std::chrono::hours(3);
  base::Duration first = std::chrono::seconds(4);
  base::Duration retry = std::chrono::minutes(5);
  base::Duration quiet = std::chrono::seconds(30);
  base::Duration checkLimit = std::chrono::seconds(20);
  base::Duration installLimit = std::chrono::minutes(30);
  base::Duration quitDelay = std::chrono::milliseconds(900);
  base::Duration progressEvery = std::chrono::milliseconds(200);
  // Tests: called with the loop's wait each time it arms its timer.
  std::function<void(base::Duration)> armed;
};

class UpdateBox {
 public:
  UpdateBox(Host& host, std::shared_ptr<Hub> hub, std::shared_ptr<Fetcher> xfer, const LaunchFlags& flags,
            BoxConfig cfg, BoxOptions opts = {});
  // Waits for the box's background tasks (they end with the run context).
  ~UpdateBox();
  UpdateBox(const UpdateBox&) = delete;
  UpdateBox& operator=(const UpdateBox&) = delete;

  // ---- page calls ----
  UpdateState State();
  // One check now on the run context; *out gets the state in every case. The
  // error text is "untrusted", "disabled", the hub's code or "network".
  base::Error CheckUpdate(UpdateState* out);
  // Starts the installation and returns at once: "disabled", "update_busy",
  // "no_update"; success while one already runs.
  base::Error InstallUpdate();
  // Clears updatedFrom and failedVersion.
  UpdateState DismissUpdateNote();

  // ---- service side ----
  // The background loop; returns when ctx ends (at once when disabled).
  void UpdateLoop(const base::Context& ctx);
  // Wakes the loop without blocking; a wake-up already pending absorbs it.
  void KickUpdate();
  // Starts one check in the background on the run context (when enabled).
  void RefreshUpdate();
  // The running version, the installed one, and whether the executable was
  // replaced in this run.
  void UpdateRestart(std::string* current, std::string* next, bool* restart);
  const Paths& paths() const { return updater_.paths(); }
  // The update lock taken at the swap (for StartSupervisor); -1 when none.
  int UpdateLockFd() { return (updater_.config().gate ? updater_.config().gate : &Gate::Process())->UpdateLockFd(); }
  bool Enabled() const { return updater_.Enabled(); }

 private:
  // Applies a change under mu_ and emits the new state after releasing it;
  // the change returns false to leave the state alone (nothing is emitted).
  UpdateState setUpdate(const std::function<bool(UpdateState&)>& change);
  base::Error askUpdate(const base::Context& ctx, std::optional<Offer>* out);
  base::Error checkUpdate(const base::Context& ctx, UpdateState* out);
  void runUpdate();
  void failRun(const base::Error& err);
  void task(std::function<void()> f);
  base::Duration jitter(base::Duration max);

  // Waits for the timer (until `deadline`) or a kick; true on a kick.
  bool waitKick(const base::Context& ctx, base::MonoTime deadline);

  Host& host_;
  BoxOptions opts_;
  base::Clock* clock_;
  Updater updater_;

  std::mutex mu_;
  UpdateState state_;
  std::optional<Offer> offer_;
  bool busy_ = false;
  bool restart_ = false;
  std::optional<base::MonoTime> asked_;

  // The wake-up queue: room for one signal.
  std::mutex kickMu_;
  bool kickPending_ = false;
  base::CancelFunc wake_;

  base::WaitGroup tasks_;
};

}  // namespace selfupdate
