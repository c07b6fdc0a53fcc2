#include "platform/fs/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <cstdlib>
#include <thread>

#include "pkg/base/files.h"

extern char** environ;

namespace platform::fs {

base::Error Lstat(const std::string& path, struct stat* st) {
  if (::lstat(path.c_str(), st) != 0) return base::PathErr("lstat", path, errno);
  return {};
}

bool IsLink(const struct stat& st) { return S_ISLNK(st.st_mode); }

int64_t MTimeNanos(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

base::Error SetMode(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return base::PathErr("chmod", path, errno);
  return {};
}

bool IsReadOnly(const struct stat& st) { return (st.st_mode & S_IWUSR) == 0; }

base::Error HardLink(const std::string& target, const std::string& link) {
  if (::link(target.c_str(), link.c_str()) != 0) return base::PathErr("link", link, errno);
  return {};
}

base::Error Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int unlinkErr = errno;
  if (::rmdir(path.c_str()) == 0) return {};
  int rmdirErr = errno;
  // rmdir of a file answers ENOTDIR; then the unlink's failure is the real one.
  return base::PathErr("remove", path, rmdirErr == ENOTDIR ? unlinkErr : rmdirErr);
}

base::Error SyncFd(int fd, const std::string& path) {
  if (::fsync(fd) != 0) return base::PathErr("fsync", path, errno);
  return {};
}

base::Error SyncVolume(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::PathErr("syncfs", path, errno);
  int rc = ::syncfs(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return base::PathErr("syncfs", path, err);
  return {};
}

base::Error SyncPath(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::PathErr("open", path, errno);
  base::Error err = SyncFd(fd, path);
  ::close(fd);
  return err;
}

bool HasErrno(const base::Error& err, int code) {
  if (!err) return false;
  if (auto* s = dynamic_cast<const base::SysError*>(err.node()); s && s->code() == code) return true;
  for (const base::Error& inner : base::Unwrap(err))
    if (HasErrno(inner, code)) return true;
  return false;
}

// A full quota stops a write just like a full volume.
bool IsDiskFull(const base::Error& err) { return HasErrno(err, ENOSPC) || HasErrno(err, EDQUOT); }

bool IsBusy(const base::Error& err) { return HasErrno(err, EBUSY) || HasErrno(err, ETXTBSY); }

bool IsCrossDevice(const base::Error& err) { return HasErrno(err, EXDEV); }

base::Error VolumeOf(const std::string& path, uint64_t* volume) {
  std::string p = path.empty() ? std::string(".") : path;
  for (;;) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      *volume = static_cast<uint64_t>(st.st_dev);
      return {};
    }
    int err = errno;
    if (err != ENOENT && err != ENOTDIR) return base::PathErr("stat", p, err);
    std::string parent = base::DirName(p);
    if (parent == p) return base::PathErr("stat", p, err);
    p = parent;
  }
}

std::vector<std::string> SplitCommandLine(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  const size_t n = s.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v'; };
  for (;;) {
    while (i < n && blank(s[i])) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n && (quoted || !blank(s[i]))) {
      if (s[i] == '\\') {
        size_t k = 0;
        while (i < n && s[i] == '\\') ++k, ++i;
        if (i < n && s[i] == '"') {
          arg.append(k / 2, '\\');
          if (k % 2 == 1) {
            arg.push_back('"');
            ++i;
          }
          // An even count leaves the quote to the code below.
        } else {
          arg.append(k, '\\');
        }
        continue;
      }
      if (s[i] == '"') {
        if (quoted && i + 1 < n && s[i + 1] == '"') {
          arg.push_back('"');
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg.push_back(s[i++]);
    }
    out.push_back(std::move(arg));
  }
  return out;
}

namespace {

// Owns the spawn attribute and file action objects for one start.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  bool attrOK = false, actionsOK = false;
  ~SpawnSetup() {
    if (attrOK) posix_spawnattr_destroy(&attr);
    if (actionsOK) posix_spawn_file_actions_destroy(&actions);
  }
};

}  // namespace

base::Error StartProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::string& dir) {
  SpawnSetup s;
  int rc = posix_spawnattr_init(&s.attr);
  if (rc != 0) return base::Errno(rc);
  s.attrOK = true;
  rc = posix_spawn_file_actions_init(&s.actions);
  if (rc != 0) return base::Errno(rc);
  s.actionsOK = true;

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if ((rc = posix_spawnattr_setflags(&s.attr, flags)) != 0) return base::Errno(rc);
  if ((rc = posix_spawnattr_setsigmask(&s.attr, &none)) != 0) return base::Errno(rc);
  if ((rc = posix_spawnattr_setsigdefault(&s.attr, &all)) != 0) return base::Errno(rc);

  if ((rc = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0)) != 0)
    return base::Errno(rc);
  if ((rc = posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0)) != 0)
    return base::Errno(rc);
  if ((rc = posix_spawn_file_actions_adddup2(&s.actions, 1, 2)) != 0) return base::Errno(rc);
  if ((rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3)) != 0) return base::Errno(rc);
  if (!dir.empty())
    if ((rc = posix_spawn_file_actions_addchdir_np(&s.actions, dir.c_str())) != 0)
      return base::Errno(rc);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  rc = posix_spawn(&pid, program.c_str(), &s.actions, &s.attr, argv.data(), environ);
  if (rc != 0) return base::Errno(rc);
  // The program is not watched, only reaped so that it leaves no zombie.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace platform::fs

namespace platform::fs {

namespace {

// The link's target, without the " (deleted)" of a removed file; "" when
// it cannot be read.
std::string procLink(const std::string& link) {
  char buf[4096];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string path(buf, static_cast<size_t>(n));
  static constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    path.resize(path.size() - kDeleted.size());
  return path;
}

// The arguments of a process's command line (at most 256 KiB of it).
std::vector<std::string> procArgs(const std::string& file) {
  std::vector<std::string> out;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  std::string text;
  char buf[16384];
  while (text.size() < (256u << 10)) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The lexically clean form of an absolute path, without a trailing slash.
std::string cleanAbs(const std::string& p) {
  std::string s = std::filesystem::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// True when `path` (absolute) lies strictly inside `base` (clean), or is it
// when `self` is allowed; by whole folder names.
bool within(const std::string& base, const std::string& path, bool self) {
  if (path.empty() || path.front() != '/') return false;
  const std::string p = cleanAbs(path);
  if (p == base) return self;
  if (base == "/") return true;
  return p.size() > base.size() && p.compare(0, base.size(), base) == 0 && p[base.size()] == '/';
}

// The canonical form of an absolute path (every link resolved), or "" when
// it cannot be resolved.
std::string canonical(const std::string& p) {
  if (p.empty() || p.front() != '/') return "";
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return "";
  std::string out(r);
  std::free(r);
  return out;
}

}  // namespace

base::Error ProgramsIn(const std::string& folder, std::vector<Process>* out) {
  out->clear();
  if (folder.empty() || folder.front() != '/') return base::PathErr("scan", folder, EINVAL);
  const std::string base = cleanAbs(folder);
  // The proc file system names executables and working folders by their
  // canonical paths, so the folder is looked at in that form too (it may be
  // reached through a link, or lie below one).
  std::string real = canonical(base);
  if (real.empty()) real = base;
  auto in = [&](const std::string& path, bool self) {
    return within(base, path, self) || (real != base && within(real, path, self));
  };
  const int self = ::getpid();
  DIR* d = ::opendir("/proc");
  if (!d) return base::PathErr("open", "/proc", errno);
  while (dirent* e = ::readdir(d)) {
    const char* name = e->d_name;
    if (*name < '1' || *name > '9') continue;
    bool digits = true;
    for (const char* p = name; *p; ++p) digits = digits && *p >= '0' && *p <= '9';
    if (!digits) continue;
    const int pid = std::atoi(name);
    const std::string dir = std::string("/proc/") + name;
    Process p{pid, procLink(dir + "/exe"), ""};
    if (in(p.Exe, false)) {
      p.Path = p.Exe;
    } else if (pid != self) {
      // The program's own name (a program started through a link, or by a
      // loader that runs it) and the files its command line names.
      std::vector<std::string> args = procArgs(dir + "/cmdline");
      for (size_t i = 0; i < args.size() && p.Path.empty(); ++i) {
        if (args[i].empty() || args[i].front() != '/') continue;
        if (in(args[i], false)) {
          p.Path = cleanAbs(args[i]);
        } else {
          const std::string c = canonical(args[i]);
          if (!c.empty() && in(c, false)) p.Path = c;
        }
      }
      if (p.Path.empty()) {
        const std::string cwd = procLink(dir + "/cwd");
        if (in(cwd, true)) p.Path = cleanAbs(cwd);
      }
    }
    if (!p.Path.empty()) out->push_back(std::move(p));
  }
  ::closedir(d);
  return {};
}

}  // namespace platform::fs
