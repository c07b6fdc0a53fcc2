#include "app/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "app/exposure.h"
#include "pkg/base/files.h"
#include "pkg/base/format.h"
#include "pkg/base/io.h"

namespace app {

const base::Error ErrNoLock = base::NewError("запуск отменён: блокировка единственного экземпляра не взята");

namespace {

constexpr char kAsk[] = "show\n";
constexpr char kAnswer[] = "ok\n";
constexpr char kEnding[] = "bye\n";
// How many times a lock taken on a file no longer at its name is taken anew.
constexpr int kRenewedTries = 100;

// The socket's address. A path longer than an address holds (a deep data
// folder) is reached by its name in its folder, which `dir` keeps open until
// the bind or connect is done: in a child process of its own, which goes
// into the folder first, so that neither /proc (a sandbox may mount none)
// nor this process's working folder is needed.
class SocketAddr {
 public:
  explicit SocketAddr(const std::string& path) {
    std::memset(&addr_, 0, sizeof addr_);
    addr_.sun_family = AF_UNIX;
    std::string name = path;
    if (name.size() >= sizeof addr_.sun_path) {
      dir_ = ::open(base::DirName(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (dir_ < 0) return;
      name = path.substr(path.rfind('/') + 1);
      if (name.size() >= sizeof addr_.sun_path) return;
    }
    std::memcpy(addr_.sun_path, name.data(), name.size());
    ok_ = true;
  }
  ~SocketAddr() {
    if (dir_ >= 0) ::close(dir_);
  }
  SocketAddr(const SocketAddr&) = delete;
  SocketAddr& operator=(const SocketAddr&) = delete;

  bool ok() const { return ok_; }

  // Binds (or connects) `fd` to the address: 0, or -1 with errno.
  int bind(int fd) const { return apply(fd, true); }
  int connect(int fd) const { return apply(fd, false); }

 private:
  int apply(int fd, bool bind) const {
    const sockaddr* addr = reinterpret_cast<const sockaddr*>(&addr_);
    if (dir_ < 0) return bind ? ::bind(fd, addr, sizeof addr_) : ::connect(fd, addr, sizeof addr_);
    // The child shares the socket (and the umask) and has a working folder
    // of its own; it does only what is safe after a fork.
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
      if (::fchdir(dir_) != 0) ::_exit(errno & 0xff);
      const int rc = bind ? ::bind(fd, addr, sizeof addr_) : ::connect(fd, addr, sizeof addr_);
      ::_exit(rc == 0 ? 0 : errno & 0xff);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
      if (errno != EINTR) return -1;
    if (!WIFEXITED(status)) {
      errno = ECHILD;
      return -1;
    }
    if (WEXITSTATUS(status) == 0) return 0;
    errno = WEXITSTATUS(status);
    return -1;
  }

  sockaddr_un addr_;
  int dir_ = -1;
  bool ok_ = false;
};

// Reads until a line break, the end or the time limit; at most 16 bytes.
std::string readLine(int fd, int timeoutMs) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (got.size() < 16 && got.find('\n') == std::string::npos) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) break;
    char buf[16];
    ssize_t n = ::read(fd, buf, sizeof buf - got.size());
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

}  // namespace

std::string Instance::LockPath(const std::string& dataDir) { return base::JoinPath(dataDir, kLockName); }

std::string Instance::SocketPath(const std::string& dataDir) { return base::JoinPath(dataDir, kSocketName); }

namespace {

// Sends all of text; a peer that has gone raises no signal.
bool sendAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// What became of a request to the process that holds the lock.
enum class Asked { Shown, Ending, NoListener, NotOurs };

// Asks the instance listening at `path`; *listener gets the user of a
// listener that is not this user's (NotOurs).
Asked ask(const std::string& path, const selfupdate::StepHook& step, uid_t* listener) {
  const SocketAddr addr(path);
  if (!addr.ok()) return Asked::NoListener;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Asked::NoListener;
  if (addr.connect(fd) != 0) {
    ::close(fd);
    return Asked::NoListener;
  }
  // Only an instance of this user's answers for it: another user who could
  // once make entries in the data folder may listen at the socket's name.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
    *listener = cred.uid;
    ::close(fd);
    return Asked::NotOurs;
  }
  if (!sendAll(fd, kAsk)) {
    ::close(fd);
    return Asked::Ending;
  }
  if (step) step("asked");
  // No time limit: a process that is starting answers once its window is
  // up, and the end of a process closes the connection.
  std::string got;
  char buf[16];
  while (got.size() < 16 && got.find('\n') == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf - got.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got == kAnswer ? Asked::Shown : Asked::Ending;
}

void answer(int fd, const char* text) {
  sendAll(fd, text);  // an instance that has gone needs no answer
  ::close(fd);
}

// Whether the lock's file open as `fd` still stands at its name `path`: a
// holder gives it a new inode once another user could have kept it open
// (RenewLock), and a lock on the one that was there is none.
bool atItsName(int fd, const std::string& path) {
  struct stat held, named;
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

// A user's name for the messages, or their number.
std::string userName(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw, *got = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &got) == 0 && got) return got->pw_name;
  return std::to_string(uid);
}

// The lock is held and no instance of this user's answered at `socket` in
// time; `listener` is the user who listened there instead, if any.
base::Error notAnswered(const std::string& path, const std::string& socket, const uid_t* listener) {
  const std::string theirs =
      listener ? "; на " + socket + " слушает процесс другого пользователя (владелец " + userName(*listener) + ")"
               : "";
  return base::Errorf("%w: %s: её держит процесс, который не отвечает на %s как запущенное приложение%s", ErrNoLock,
                      path, socket, theirs);
}

}  // namespace

base::Error Instance::Start(const std::string& dataDir, const selfupdate::StepHook& step, Launch* out) {
  *out = Launch{};
  const std::string path = LockPath(dataDir), socket = SocketPath(dataDir);
  // A holder that does not listen (between its lock and its socket, or
  // after its socket has gone) is given a few seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool theirs = false;  // another user listened at the socket's name
  uid_t listener = 0;
  for (int renewed = 0;; renewed++) {
    // Whatever stands at the lock's path and is not a lock file of ours (a
    // link, a pipe, a folder) ends the start: going on without the lock
    // would let two instances share the data folder.
    int fd = -1;
    if (base::Error e = base::OpenOwnFile(path, O_RDWR | O_CREAT, 0600, &fd))
      return base::Errorf("%w: %w", ErrNoLock, e);
    int rc = ::flock(fd, LOCK_EX | LOCK_NB);
    if (rc != 0 && errno != EWOULDBLOCK) {
      const int err = errno;
      ::close(fd);
      return base::Errorf("%w: %w", ErrNoLock, base::PathErr("flock", path, err));
    }
    if (rc != 0) {
      uid_t who = 0;
      const Asked a = ask(socket, step, &who);
      if (a == Asked::Shown) {
        ::close(fd);
        out->shown = true;
        return {};
      }
      if (a == Asked::NoListener || a == Asked::NotOurs) {
        ::close(fd);
        if (a == Asked::NotOurs) theirs = true, listener = who;
        if (std::chrono::steady_clock::now() >= deadline) return notAnswered(path, socket, theirs ? &listener : nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      // It is ending: this process takes its place once it has.
      if (step) step("waiting");
      while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
      }
      if (rc != 0) {
        const int err = errno;
        ::close(fd);
        return base::Errorf("%w: %w", ErrNoLock, base::PathErr("flock", path, err));
      }
    }
    if (!atItsName(fd, path)) {  // given a new inode meanwhile: that one is the lock
      ::close(fd);
      if (renewed >= kRenewedTries)
        return base::Errorf("%w: %s: файл блокировки всё время меняется (попыток: %d)", ErrNoLock, path, renewed + 1);
      continue;
    }
    std::unique_ptr<Instance> in(new Instance());
    in->lockFd_ = fd;
    in->lockPath_ = path;
    in->socketPath_ = socket;
    if (base::Error e = in->listen()) return base::Errorf("второй запуск не найдёт приложение: %w", e);
    out->primary = std::move(in);
    return {};
  }
}

base::Error Instance::listen() {
  const SocketAddr addr(socketPath_);
  if (!addr.ok()) return base::Errorf("адрес сокета %q не составить", socketPath_);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errno(errno);
  // The lock is ours: a socket file left there belongs to a process that is gone.
  ::unlink(socketPath_.c_str());
  mode_t old = ::umask(0177);
  int rc = addr.bind(fd);
  ::umask(old);
  if (rc != 0 || ::listen(fd, 8) != 0) {
    int err = errno;
    ::close(fd);
    return base::PathErr("bind", socketPath_, err);
  }
  if (::pipe2(wakeFd_, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(socketPath_.c_str());
    return base::Errno(err);
  }
  listenFd_ = fd;
  thread_ = std::thread([this] { serve(); });
  return {};
}

void Instance::serve() {
  while (true) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // Only a process of this user may ask.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid() ||
        readLine(c, 2000) != kAsk) {
      ::close(c);
      continue;
    }
    std::lock_guard<std::mutex> l(mu_);
    if (phase_ == Phase::Up) {
      if (show_) show_();
      answer(c, kAnswer);
    } else if (phase_ == Phase::Starting && waiting_.size() < 32) {
      waiting_.push_back(c);
    } else {
      answer(c, kEnding);
    }
  }
}

void Instance::Ready(std::function<void()> show) {
  std::lock_guard<std::mutex> l(mu_);
  if (phase_ != Phase::Starting) return;
  phase_ = Phase::Up;
  show_ = std::move(show);
  if (!waiting_.empty() && show_) show_();
  for (int c : waiting_) answer(c, kAnswer);
  waiting_.clear();
}

void Instance::Leaving() {
  std::lock_guard<std::mutex> l(mu_);
  phase_ = Phase::Ending;
  show_ = nullptr;
  for (int c : waiting_) answer(c, kEnding);
  waiting_.clear();
}

Instance::~Instance() {
  Leaving();
  if (thread_.joinable()) {
    (void)!::write(wakeFd_[1], "x", 1);
    thread_.join();
  }
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    ::unlink(socketPath_.c_str());
  }
  for (int fd : wakeFd_)
    if (fd >= 0) ::close(fd);
  if (lockFd_ >= 0) ::close(lockFd_);
  if (renewedFrom_ >= 0) ::close(renewedFrom_);
}

base::Error Instance::RenewLock() {
  const std::string dir = base::DirName(lockPath_);
  const int at = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (at < 0) return base::PathErr("open", dir, errno);
  base::File hold = base::File::FromFD(at, dir);
  // Locked before it takes the lock's name: at no moment does the name hold
  // a file that no one has locked.
  std::string name;
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < 8; tries++) {
    name = NewRenewingName();
    fd = ::openat(at, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return base::PathErr("open", base::JoinPath(dir, name), errno);
  }
  if (fd < 0) return base::PathErr("open", base::JoinPath(dir, kRenewingPrefix), EEXIST);
  base::Error e;
  if (::fchmod(fd, 0600) != 0) e = base::PathErr("chmod", base::JoinPath(dir, name), errno);
  if (!e && ::flock(fd, LOCK_EX | LOCK_NB) != 0) e = base::PathErr("flock", base::JoinPath(dir, name), errno);
  if (!e && ::renameat(at, name.c_str(), at, kLockName) != 0) e = base::PathErr("rename", base::JoinPath(dir, name), errno);
  if (e) {
    base::Drop(::unlinkat(at, name.c_str(), 0) == 0 ? base::Error() : base::Errno(errno),
               "a temporary file that stays is removed by the next start that takes back what others opened");
    ::close(fd);
    return e;
  }
  // The one that was at the name stays locked until the end: a start that
  // opened it before finds it taken, as it would have.
  if (renewedFrom_ >= 0) ::close(renewedFrom_);
  renewedFrom_ = lockFd_;
  lockFd_ = fd;
  return {};
}

}  // namespace app
