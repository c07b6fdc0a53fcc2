// The supervisor process, its log, and the clean-up after an update.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

#include "client/selfupdate/selfupdate.h"
#include "pkg/base/files.h"
#include "pkg/base/format.h"
#include "pkg/base/timefmt.h"

extern char** environ;

namespace selfupdate {

namespace {

std::string folderOf(const std::string& p) {
  size_t i = p.find_last_of('/');
  if (i == std::string::npos) return ".";
  if (i == 0) return "/";
  return p.substr(0, i);
}

// A started child: its id, or the start error.
struct Child {
  pid_t pid = 0;
};

// Starts exe with args in its own folder (or dir), in a session of its own,
// with standard input and output on /dev/null and nothing else inherited but
// keepFd (when not below 0) as descriptor 3.
base::Error start(const std::string& exe, const std::vector<std::string>& args, Child* out, int keepFd = -1,
                  const std::string& dir = {}) {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawnattr_init(&attr)) return base::Errno(rc);
  if (int rc = posix_spawn_file_actions_init(&actions)) {
    posix_spawnattr_destroy(&attr);
    return base::Errno(rc);
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  int rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (!rc) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (!rc) rc = posix_spawnattr_setsigdefault(&attr, &all);
  if (!rc) rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!rc) rc = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (!rc) rc = posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (!rc && keepFd >= 0) rc = posix_spawn_file_actions_adddup2(&actions, keepFd, 3);
  if (!rc) rc = posix_spawn_file_actions_addclosefrom_np(&actions, keepFd >= 0 ? 4 : 3);
  const std::string folder = dir.empty() ? folderOf(exe) : dir;
  if (!rc) rc = posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (!rc) rc = posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc) return base::PathErr("start", exe, rc);
  out->pid = pid;
  return {};
}

// Waits up to `limit` for a process that is not our child to end; a process
// that cannot be opened counts as ended.
bool waitExit(int64_t pid, base::Duration limit) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) {
    if (errno == ESRCH) return true;
    // Without process descriptors: look every 100 ms.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }
  const auto until = std::chrono::steady_clock::now() + limit;
  bool ended = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
    if (n > 0) {
      ended = true;
      break;
    }
    if (n == 0) break;
    if (errno != EINTR) {
      ended = true;
      break;
    }
  }
  ::close(fd);
  return ended;
}

// The end of a watched child, reported by its waiting thread.
struct Ending {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  base::Error err;  // exit code other than 0, a signal, or a failed wait
};

std::string twoDigits(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

}  // namespace

// ---- StartSupervisor ----

base::Error StartSupervisor(const Paths& p, int64_t pid, const std::string& from, const std::string& to,
                            int lockFd) {
  Child child;
  base::Error e = start(p.Old, {"--update-supervisor", "--pid=" + std::to_string(pid), "--from=" + from, "--to=" + to},
                        &child, lockFd, folderOf(p.Exe));
  if (e) return base::Errorf("сторож обновления не запустился: %w", e);
  // Not watched, only reaped so that it leaves no zombie.
  std::thread([pid = child.pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

// ---- Supervise ----

bool Supervise(const Supervision& s, base::Error* err) {
  *err = {};
  auto log = [&](const std::string& line) {
    if (s.logf) s.logf(line);
  };
  const base::Duration watch = s.watch > base::Duration::zero() ? s.watch : std::chrono::seconds(25);

  if (s.pid > 0 && !waitExit(s.pid, s.oldExitLimit)) {
    log(base::Sprintf("прежнее приложение не закрылось за %s: новая версия запустится при следующем запуске",
                      base::FormatDuration(s.oldExitLimit)));
    *err = base::NewError("прежнее приложение не закрылось");
    return true;
  }
  if (s.hook) s.hook("old-ended");

  base::Error failure;
  Child child;
  if (base::Error e = start(s.paths.Exe, {"--updated-from=" + s.from}, &child)) {
    failure = e;
  } else {
    log(base::Sprintf("версия %s запущена, наблюдение %s", s.to, base::FormatDuration(watch)));
    auto ending = std::make_shared<Ending>();
    std::thread([ending, pid = child.pid] {
      int status = 0;
      pid_t r;
      while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
      }
      base::Error e;
      if (r < 0)
        e = base::Errorf("ожидание процесса: %w", base::Errno(errno));
      else if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        e = base::NewError(base::Sprintf("exit status %d", WEXITSTATUS(status)));
      else if (WIFSIGNALED(status))
        e = base::NewError(base::Sprintf("signal: %s", ::strsignal(WTERMSIG(status))));
      std::lock_guard<std::mutex> l(ending->mu);
      ending->done = true;
      ending->err = e;
      ending->cv.notify_all();
    }).detach();
    std::unique_lock<std::mutex> l(ending->mu);
    if (!ending->cv.wait_for(l, watch, [&] { return ending->done; })) {
      log(base::Sprintf("версия %s работает", s.to));
      return true;
    }
    if (!ending->err) {
      log(base::Sprintf("версия %s закрыта без ошибки", s.to));
      return true;
    }
    failure = ending->err;
  }

  log(base::Sprintf("версия %s не запустилась: %v", s.to, failure));
  base::Error unflushed;
  base::Error rolled = Rollback(s.paths, s.hook, &unflushed);
  if (unflushed) log(unflushed.Message());
  if (base::Error e = rolled) {
    log(base::Sprintf("прежняя версия не возвращена: %v", e));
    *err = e;
    return false;
  }
  log(base::Sprintf("возвращена версия %s", s.from));
  Child prev;
  if (base::Error e = start(s.paths.Exe, {"--update-failed=" + s.to}, &prev)) {
    log(base::Sprintf("прежняя версия не запустилась: %v", e));
    *err = e;
    return false;
  }
  // The previous version runs on its own; it is reaped once we end.
  return false;
}

base::Error SupervisorExe(Paths* out) {
  std::string self;
  if (base::Error e = ExecutablePath(&self)) return e;
  std::string exe;
  if (!ExeFromOld(self, &exe)) {
    size_t i = self.find_last_of("/\\");
    return base::NewError(base::Sprintf("сторож обновления запущен не из файла прежней версии: %s",
                                        i == std::string::npos ? self : self.substr(i + 1)));
  }
  *out = PathsFor(exe);
  return {};
}

int RunSupervisor(const LaunchFlags& flags, const std::string& dataDir, const StepHook& hook) {
  UpdateLog log(dataDir.empty() ? std::string() : base::JoinPath(dataDir, "logs"));
  Paths paths;
  if (base::Error e = SupervisorExe(&paths)) {
    log.Line(e.Message());
    return 1;
  }
  log.Line(base::Sprintf("сторож обновления: %s → %s", flags.From, flags.To));
  Supervision s;
  s.paths = paths;
  s.pid = flags.PID;
  s.from = flags.From;
  s.to = flags.To;
  s.logf = [&](const std::string& line) { log.Line(line); };
  s.hook = hook;
  base::Error err;
  Supervise(s, &err);
  return err ? 1 : 0;
}

// ---- update.log ----

UpdateLog::UpdateLog(const std::string& folder) {
  if (folder.empty() || base::MkdirOwn(folder, 0700)) return;
  // Like app.log: never through a link, nor into a file someone else can read.
  int fd = -1;
  if (!base::OpenOwnFile(base::JoinPath(folder, "update.log"), O_WRONLY | O_APPEND | O_CREAT, 0600, &fd)) fd_ = fd;
}

UpdateLog::~UpdateLog() {
  if (fd_ >= 0) ::close(fd_);
}

void UpdateLog::Line(const std::string& msg) {
  if (fd_ < 0) return;
  time_t now = ::time(nullptr);
  struct tm t;
  ::localtime_r(&now, &t);
  std::string line = std::to_string(t.tm_year + 1900) + "-" + twoDigits(t.tm_mon + 1) + "-" + twoDigits(t.tm_mday) +
                     " " + twoDigits(t.tm_hour) + ":" + twoDigits(t.tm_min) + ":" + twoDigits(t.tm_sec) + " " +
                     msg + "\n";
  // A log that cannot be written has nowhere to say so.
  base::WriteAll(fd_, line);
}

// ---- clean-up after an update ----

Gate& Gate::Process() {
  static Gate g;
  return g;
}

Gate::~Gate() {
  if (lockFd_ >= 0) ::close(lockFd_);
}

namespace {

// Puts a fresh, empty 0600 file at `path` by a rename over what is there.
base::Error replaceLock(const std::string& path) {
  std::string tmp = path + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return base::PathErr("open", tmp, errno);
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return base::PathErr("rename", tmp, err);
  }
  return {};
}

// Opens (creating it, 0600) the update lock file: a regular file of this
// user's that no one else may open. One with a looser mode is replaced by a
// fresh file rather than narrowed: a descriptor someone opened while it was
// loose outlives a chmod, and a lock held through it would stop every update.
base::Error openUpdateLock(const std::string& path, int* out) {
  for (int attempt = 0;; ++attempt) {
    int fd = -1;
    if (base::Error e = base::OpenOwnFile(path, O_RDONLY | O_CREAT, 0600, &fd)) return e;
    struct stat st;
    if (::fstat(fd, &st) == 0 && (st.st_mode & 077) == 0) {
      *out = fd;
      return {};
    }
    ::close(fd);
    // Opened again after the rename. Two processes that both found the
    // loose file and replace it at once may still end up with a file each:
    // until one of them runs again, their locks do not meet.
    if (attempt == 1) return base::Errorf("%s: после замены права всё ещё шире 0600", path);
    if (base::Error e = replaceLock(path)) return e;
  }
}

}  // namespace

const base::Error ErrUpdateLocked = base::NewError("блокировка обновления занята");
const base::Error ErrUpdateLockRefused = base::NewError("файл блокировки обновления не годится");

base::Error Gate::HoldUpdateLock(const std::string& lockPath, const base::Context& ctx, base::Clock* clock,
                                 base::Duration wait) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (lockFd_ >= 0) return {};
  }
  if (!clock) clock = &base::SystemClock();
  int fd = -1;
  if (base::Error e = openUpdateLock(lockPath, &fd)) return base::Errorf("%w: %w", ErrUpdateLockRefused, e);
  const base::MonoTime until = clock->Mono() + wait;
  while (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    const int code = errno;
    if (code == EINTR) continue;
    base::Error err;
    if (code != EWOULDBLOCK)
      err = base::Errorf("%w: %w", ErrUpdateLockRefused, base::PathErr("flock", lockPath, code));
    else if (clock->Mono() >= until)
      err = base::Errorf("%w: %s не освободилась за %s", ErrUpdateLocked, lockPath, base::FormatDuration(wait));
    else
      err = clock->Sleep(ctx, std::chrono::milliseconds(100));
    if (err) {
      ::close(fd);
      return err;
    }
  }
  std::lock_guard<std::mutex> l(mu_);
  if (lockFd_ >= 0) {
    ::close(fd);
    return {};
  }
  lockFd_ = fd;
  return {};
}

void Gate::ReleaseUpdateLock() {
  std::lock_guard<std::mutex> l(mu_);
  if (lockFd_ >= 0) ::close(lockFd_);
  lockFd_ = -1;
}

int Gate::UpdateLockFd() {
  std::lock_guard<std::mutex> l(mu_);
  return lockFd_;
}

base::Error CheckUpdateLock(const std::string& lockPath) {
  int fd = -1;
  if (base::Error e = openUpdateLock(lockPath, &fd)) return base::Errorf("%w: %w", ErrUpdateLockRefused, e);
  ::close(fd);
  return {};
}

bool WhileNoUpdate(const std::string& lockPath, const std::function<void()>& f, base::Error* refused) {
  int fd = -1;
  if (base::Error e = openUpdateLock(lockPath, &fd)) {
    // Nothing can hold a lock file that cannot be made, nor one that is
    // refused: an update opens it as this does and stops there.
    if (refused) *refused = e;
    f();
    return true;
  }
  int rc;
  while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0 && errno == EWOULDBLOCK) {
    ::close(fd);
    return false;
  }
  f();
  ::close(fd);
  return true;
}

void Gate::BeginUpdate() {
  std::lock_guard<std::mutex> l(mu_);
  begun_ = true;
}

bool Gate::RunCleanup(const std::function<void()>& f) {
  std::lock_guard<std::mutex> l(mu_);
  if (begun_) return false;
  f();
  return true;
}

bool Gate::UpdateBegun() {
  std::lock_guard<std::mutex> l(mu_);
  return begun_;
}

void Tidy(const LaunchFlags& flags, const base::Logger& log, const Instance& instance, const TidyOptions& opts) {
  if (!instance.Primary()) return;
  std::string exe = opts.exe;
  if (exe.empty() && ExecutablePath(&exe)) return;
  const Paths paths = PathsFor(exe);
  Gate* gate = opts.gate ? opts.gate : &Gate::Process();
  auto cleanup = [paths, log, gate] {
    std::vector<std::string> removed;
    bool handingOver = false;
    base::Error refused;
    gate->RunCleanup(
        [&] { handingOver = !WhileNoUpdate(paths.Lock, [&] { removed = Cleanup(paths); }, &refused); });
    if (refused) log.Warn("обновление: файл блокировки обновления не годится, обновления не пойдут", {{"err", refused}});
    if (handingOver) log.Info("обновление: файлы прошлого обновления оставлены, обновление ещё идёт");
    if (removed.empty()) return;
    std::string list = "[";
    for (size_t i = 0; i < removed.size(); ++i) list += (i ? " " : "") + removed[i];
    list += "]";
    log.Info("обновление: убраны файлы прошлого обновления", {{"files", list}});
  };

  if (!flags.UpdatedFrom.empty()) {
    log.Info("приложение обновлено", {{"from", flags.UpdatedFrom}, {"to", opts.version}});
    // The thread gets everything it needs now: the process may be ending
    // (and its static objects going) before it first runs.
    std::thread([cleanup, clock = opts.clock, ctx = base::Context::Background(), delay = opts.delay,
                 done = opts.done] {
      base::Error slept = clock ? clock->Sleep(ctx, delay) : base::Sleep(ctx, delay);
      if (!slept) cleanup();
      if (done) done();
    }).detach();
    return;
  }
  if (!flags.UpdateFailed.empty()) {
    log.Warn("обновление не удалось: новая версия не запустилась, возвращена прежняя",
             {{"failed", flags.UpdateFailed}});
    return;
  }
  cleanup();
}

}  // namespace selfupdate
