// Launch arguments, the executable's neighbours, the swap, the rollback and
// the clean-up.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <thread>

#include "client/selfupdate/selfupdate.h"
#include "pkg/base/files.h"
#include "pkg/base/format.h"
#include "pkg/base/io.h"
#include "platform/fs/fs.h"

namespace selfupdate {

namespace {

// Kept only when at most 20 bytes of digits and dots.
std::string versionArg(const std::string& v) {
  if (v.size() > 20) return {};
  for (char c : v)
    if (!((c >= '0' && c <= '9') || c == '.')) return {};
  return v;
}

bool hasPrefix(const std::string& s, std::string_view p, std::string* rest) {
  if (s.compare(0, p.size(), p) != 0) return false;
  *rest = s.substr(p.size());
  return true;
}

std::string baseName(const std::string& p) {
  size_t i = p.find_last_of("/\\");
  return i == std::string::npos ? p : p.substr(i + 1);
}

std::string folderOf(const std::string& p) {
  size_t i = p.find_last_of('/');
  if (i == std::string::npos) return ".";
  if (i == 0) return "/";
  return p.substr(0, i);
}

// The split of a path into stem and extension.
void splitExt(const std::string& path, std::string* stem, std::string* ext) {
  size_t slash = path.find_last_of("/\\");
  size_t dot = path.find_last_of('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    *stem = path.substr(0, dot);
    *ext = path.substr(dot);
  } else {
    *stem = path;
    ext->clear();
  }
}

base::Error renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return base::MakeError<base::PathError>("rename", from + " " + to, base::Errno(errno));
  return {};
}

// Gives `from` the second name `to`, or renames it where the file system has
// no hard links.
base::Error keepAs(const std::string& from, const std::string& to, bool* linked) {
  *linked = false;
  if (::link(from.c_str(), to.c_str()) == 0) {
    *linked = true;
    return {};
  }
  int code = errno;
  struct stat st;
  const bool file = ::lstat(from.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (file && (code == EPERM || code == EOPNOTSUPP || code == EMLINK || code == EXDEV)) return renameFile(from, to);
  return base::MakeError<base::PathError>("link", from + " " + to, base::Errno(code));
}

// A missing file is no error.
base::Error removeFile(const std::string& path) {
  base::Error e = Retry([&]() -> base::Error {
    if (::unlink(path.c_str()) != 0) return base::PathErr("remove", path, errno);
    return {};
  });
  if (base::Is(e, base::ErrNotExist)) return {};
  return e;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Flushes the folder of path; the first failure is kept in *first (when
// given: a caller that passes none has said it does not care).
void syncFolder(const std::string& path, base::Error* first) {
  base::Error e = platform::fs::SyncPath(folderOf(path));
  if (e && first && !*first) *first = base::Errorf("папка приложения не записана на диск: %w", e);
}

void step(const StepHook& hook, const char* name) {
  if (hook) hook(name);
}

}  // namespace

LaunchFlags ParseLaunch(const std::vector<std::string>& args) {
  LaunchFlags f;
  std::string rest;
  for (const std::string& a : args) {
    if (a == "--update-supervisor") {
      f.Supervisor = true;
    } else if (hasPrefix(a, "--pid=", &rest)) {
      int64_t v = 0;
      bool ok = !rest.empty() && rest.size() <= 18;
      for (char c : rest) {
        if (c < '0' || c > '9') {
          ok = false;
          break;
        }
        v = v * 10 + (c - '0');
      }
      f.PID = ok ? v : 0;
    } else if (hasPrefix(a, "--from=", &rest)) {
      f.From = versionArg(rest);
    } else if (hasPrefix(a, "--to=", &rest)) {
      f.To = versionArg(rest);
    } else if (hasPrefix(a, "--updated-from=", &rest)) {
      f.UpdatedFrom = versionArg(rest);
    } else if (hasPrefix(a, "--update-failed=", &rest)) {
      f.UpdateFailed = versionArg(rest);
    }
  }
  return f;
}

Paths PathsFor(const std::string& exe) {
  std::string stem, ext;
  splitExt(exe, &stem, &ext);
  return Paths{exe, stem + ".new" + ext, stem + ".old" + ext, stem + ".bad" + ext, stem + ".lock" + ext};
}

bool ExeFromOld(const std::string& path, std::string* exe) {
  std::string stem, ext;
  splitExt(path, &stem, &ext);
  constexpr std::string_view kOld = ".old";
  if (stem.size() >= kOld.size() && stem.compare(stem.size() - kOld.size(), kOld.size(), kOld) == 0) {
    *exe = stem.substr(0, stem.size() - kOld.size()) + ext;
    return true;
  }
  // The ".old" copy of an executable without an extension ("tavrin.old").
  if (ext == kOld && !stem.empty() && stem.back() != '/' && stem.back() != '\\') {
    *exe = stem;
    return true;
  }
  return false;
}

base::Error ExecutablePath(std::string* out) {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n < 0) return base::PathErr("readlink", "/proc/self/exe", errno);
  std::string p(buf, static_cast<size_t>(n));
  // A file that has been replaced since this process started.
  constexpr std::string_view kDeleted = " (deleted)";
  if (p.size() > kDeleted.size() && p.compare(p.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0 &&
      !exists(p))
    p.resize(p.size() - kDeleted.size());
  *out = std::move(p);
  return {};
}

base::Error Retry(const std::function<base::Error()>& op, const std::function<void(base::Duration)>& sleep) {
  base::Error last;
  for (int n = 1; n <= 8; ++n) {
    last = op();
    if (!last || base::Is(last, base::ErrNotExist)) return last;
    const base::Duration wait = std::chrono::milliseconds(150) * n;
    if (sleep)
      sleep(wait);
    else
      std::this_thread::sleep_for(wait);
  }
  return last;
}

base::Error Swap(const Paths& p, const StepHook& hook, base::Error* unflushed) {
  // The new file runs with the modes of the running one, and is on the disk
  // before it gets the executable's name. Neither name is followed if it is
  // a link: the new file is changed only through its own descriptor.
  base::File next;
  if (base::Error e = base::File::OpenFile(p.New, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0, &next))
    return base::Errorf("новая версия не скачана: %w", e);
  struct stat st;
  if (::fstat(next.fd(), &st) != 0 || !S_ISREG(st.st_mode))
    return base::Errorf("новая версия не скачана: %w", base::PathErr("open", p.New, EINVAL));
  mode_t mode = 0755;
  struct stat cur;
  if (::lstat(p.Exe.c_str(), &cur) == 0 && S_ISREG(cur.st_mode)) mode = (cur.st_mode & 07777) | S_IXUSR;
  if (::fchmod(next.fd(), mode) != 0)
    return base::Errorf("новая версия не скачана: %w", base::PathErr("chmod", p.New, errno));
  if (base::Error e = next.Sync()) return base::Errorf("новая версия не скачана: %w", e);
  // Only read and already flushed: closing it loses nothing.
  base::Drop(next.Close(), "cleanup");

  if (base::Error e = removeFile(p.Old)) return base::Errorf("прежняя копия приложения занята: %w", e);
  bool linked = false;
  if (base::Error e = Retry([&] { return keepAs(p.Exe, p.Old, &linked); }))
    return base::Errorf("файл приложения не удалось переименовать: %w", e);
  syncFolder(p.Exe, unflushed);
  step(hook, "old-kept");

  base::Error placed = Retry([&] { return renameFile(p.New, p.Exe); });
  if (!placed) {
    syncFolder(p.Exe, unflushed);
    step(hook, "new-placed");
    return {};
  }
  // Undo once: the running version keeps its name.
  base::Error undo;
  if (linked) {
    if (::unlink(p.Old.c_str()) != 0) undo = base::PathErr("remove", p.Old, errno);
  } else {
    undo = renameFile(p.Old, p.Exe);
  }
  syncFolder(p.Exe, unflushed);
  if (!undo) return base::Errorf("новая версия не встала на место: %w", placed);
  return base::Errorf("новая версия не встала на место (%v), прежняя не вернулась: %w", placed, undo);
}

base::Error Rollback(const Paths& p, const StepHook& hook, base::Error* unflushed) {
  if (!exists(p.Old)) return base::Errorf("прежней версии нет: %w", base::PathErr("stat", p.Old, ENOENT));
  if (base::Error e = removeFile(p.Bad)) return e;
  bool linked = false;
  base::Error kept = Retry([&] { return keepAs(p.Exe, p.Bad, &linked); });
  if (kept && !base::Is(kept, base::ErrNotExist))
    return base::Errorf("несработавшую версию не удалось убрать: %w", kept);
  syncFolder(p.Exe, unflushed);
  step(hook, "bad-kept");
  if (base::Error e = Retry([&] { return renameFile(p.Old, p.Exe); }))
    return base::Errorf("прежняя версия не вернулась на место: %w", e);
  syncFolder(p.Exe, unflushed);
  step(hook, "old-placed");
  return {};
}

std::vector<std::string> Cleanup(const Paths& p) {
  std::vector<std::string> removed;
  for (const std::string& f : {p.Old, p.Bad, p.New, p.New + ".tvnpart"})
    if (exists(f) && ::unlink(f.c_str()) == 0) removed.push_back(baseName(f));
  // Leftovers that a power loss brings back are removed at the next start.
  if (!removed.empty()) base::Drop(platform::fs::SyncPath(folderOf(p.Exe)), "retried");
  return removed;
}

}  // namespace selfupdate
