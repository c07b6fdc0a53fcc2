#include "app/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "pkg/base/files.h"
#include "pkg/base/format.h"

namespace app {

namespace {

constexpr char kAsk[] = "show\n";
constexpr char kAnswer[] = "ok\n";

std::string runtimeDir(const std::string& dataDir) {
  const char* rt = std::getenv("XDG_RUNTIME_DIR");
  struct stat st;
  if (rt && rt[0] == '/' && ::stat(rt, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())
    return rt;
  return base::DirName(dataDir);
}

// A short name for the data folder, so that every data folder has a lock of its own.
std::string tag(const std::string& dataDir) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : dataDir) {
    h ^= c;
    h *= 1099511628211ull;
  }
  static const char hex[] = "0123456789abcdef";
  std::string out = "tavrin-";
  for (int shift = 60; shift >= 0; shift -= 4) out.push_back(hex[(h >> shift) & 15]);
  return out;
}

bool fillAddr(const std::string& path, sockaddr_un* a) {
  std::memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  if (path.size() >= sizeof a->sun_path) return false;
  std::memcpy(a->sun_path, path.data(), path.size());
  return true;
}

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

std::string Instance::LockPath(const std::string& dataDir) {
  return base::JoinPath(runtimeDir(dataDir), tag(dataDir) + ".lock");
}

std::string Instance::SocketPath(const std::string& dataDir) {
  return base::JoinPath(runtimeDir(dataDir), tag(dataDir) + ".sock");
}

base::Error Instance::Acquire(const std::string& dataDir, std::unique_ptr<Instance>* out, bool* first) {
  *first = true;
  const std::string path = LockPath(dataDir);
  if (base::Error e = base::MkdirAll(base::DirName(path), 0700)) return e;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::PathErr("open", path, errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      *first = false;
      return {};
    }
    return base::PathErr("flock", path, err);
  }
  std::unique_ptr<Instance> in(new Instance());
  in->lockFd_ = fd;
  in->socketPath_ = SocketPath(dataDir);
  *out = std::move(in);
  return {};
}

base::Error Instance::Listen(std::function<void()> show) {
  sockaddr_un addr;
  if (!fillAddr(socketPath_, &addr)) return base::Errorf("адрес сокета %q слишком длинный", socketPath_);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errno(errno);
  // The lock is ours: a socket file left there belongs to a process that is gone.
  ::unlink(socketPath_.c_str());
  mode_t old = ::umask(0177);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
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
  show_ = std::move(show);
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
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid() &&
        readLine(c, 2000) == kAsk) {
      if (show_) show_();
      (void)!::write(c, kAnswer, sizeof kAnswer - 1);
    }
    ::close(c);
  }
}

base::Error Instance::AskToShow(const std::string& dataDir) {
  const std::string path = SocketPath(dataDir);
  sockaddr_un addr;
  if (!fillAddr(path, &addr)) return base::Errorf("адрес сокета %q слишком длинный", path);
  // The running process listens right after it took the lock; give it a moment.
  base::Error last;
  for (int attempt = 0; attempt < 50; attempt++) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::Errno(errno);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      bool sent = ::write(fd, kAsk, sizeof kAsk - 1) == static_cast<ssize_t>(sizeof kAsk - 1);
      std::string answer = sent ? readLine(fd, 5000) : "";
      ::close(fd);
      if (answer == kAnswer) return {};
      return base::NewError("запущенное приложение не ответило");
    }
    last = base::PathErr("connect", path, errno);
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return last;
}

Instance::~Instance() {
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
}

}  // namespace app
