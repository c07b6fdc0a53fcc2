#include "client/games/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <vector>

#include "client/games/problems.h"
#include "pkg/base/files.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/base/unicode.h"
#include "pkg/manifest/manifest.h"
#include "platform/fs/fs.h"

namespace games {

namespace {

constexpr size_t kDirNameMax = 40;

bool asciiAlnum(char32_t r) {
  return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
}

// The components of a cleaned path; "/" and "." have none.
std::vector<std::string_view> components(std::string_view clean) {
  std::vector<std::string_view> out;
  if (clean == "." || clean == "/") return out;
  size_t i = clean.front() == '/' ? 1 : 0;
  while (i <= clean.size()) {
    size_t j = clean.find('/', i);
    if (j == std::string_view::npos) j = clean.size();
    out.push_back(clean.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

base::Error linkRefused(const std::string& folder) {
  return base::Errorf("%w: %s — ссылка на другую папку", ErrUnsafePath, folder);
}

}  // namespace

std::string dirName(std::string_view name, int64_t id) {
  std::string out;
  bool sep = true;  // the start counts as a separator
  for (size_t i = 0; i < name.size() && out.size() < kDirNameMax;) {
    size_t w = 1;
    char32_t r = base::DecodeRune(name, i, &w);
    i += w;
    if (asciiAlnum(r)) {
      out.push_back(static_cast<char>(r));
      sep = false;
    } else {
      if (!sep) out.push_back('-');
      sep = true;
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  if (out.empty()) out = "game";
  return out + "-" + std::to_string(id);
}

bool inside(const std::string& base, const std::string& path) {
  const std::string b = base::CleanPath(base), p = base::CleanPath(path);
  if ((b.front() == '/') != (p.front() == '/')) return false;
  const auto bc = components(b), pc = components(p);
  if (pc.size() <= bc.size()) return false;
  for (size_t i = 0; i < bc.size(); ++i)
    if (bc[i] != pc[i]) return false;
  return pc[bc.size()] != "..";
}

base::Error resolve(const std::string& root, std::string_view path, std::string* out) {
  std::string clean;
  if (base::Error e = manifest::CleanPath(path, &clean); e || clean != path)
    return base::Errorf("%w: %q", ErrUnsafePath, path);
  std::string full = base::CleanPath(root + "/" + clean);
  if (!inside(root, full)) return base::Errorf("%w: %q", ErrUnsafePath, path);
  *out = std::move(full);
  return {};
}

bool redirects(const std::string& path, const struct stat& info) {
  (void)path;  // every kind of link shows in the information itself here
  return platform::fs::IsLink(info);
}

std::string linkTarget(int at, const std::string& name) {
  std::string to(PATH_MAX, '\0');
  const ssize_t n = ::readlinkat(at, name.c_str(), to.data(), to.size());
  if (n <= 0) return "?";
  to.resize(static_cast<size_t>(n));
  return base::ShownPath(to);
}

// ---- dirGuard ---------------------------------------------------------------

dirGuard::dirGuard(const std::string& root) : root_(base::CleanPath(root)) {}

base::Error dirGuard::checkRoot() {
  if (rootSafe_) return {};
  // The walk below takes the part of a path after the root by its length,
  // which only holds for an absolute root.
  if (root_.empty() || root_.front() != '/')
    return base::Errorf("%w: папка игры %q задана не полным путём", ErrInvalid, root_);
  bool allThere = true;
  for (const std::string& folder : {base::DirName(root_), root_}) {
    struct stat st;
    base::Error err = platform::fs::Lstat(folder, &st);
    if (base::Is(err, base::ErrNotExist)) {
      allThere = false;
      continue;
    }
    if (err) return err;
    if (redirects(folder, st)) return linkRefused(folder);
  }
  rootSafe_ = allThere;
  return {};
}

base::Error dirGuard::ensureRoot() {
  if (base::Error e = checkRoot()) return e;
  if (rootSafe_) return {};
  if (base::Error e = base::MkdirAll(root_, platform::fs::kFolderMode)) return e;
  return checkRoot();
}

base::Error dirGuard::check(const std::string& file) { return walk(file, false); }

base::Error dirGuard::ensure(const std::string& file) { return walk(file, true); }

base::Error dirGuard::walk(const std::string& file, bool create) {
  if (base::Error e = create ? ensureRoot() : checkRoot()) return e;
  const std::string dir = base::CleanPath(base::DirName(file));
  if (dir == root_ || safe_.count(dir)) return {};
  if (!inside(root_, dir)) return base::Errorf("%w: %s", ErrUnsafePath, dir);

  const std::string_view rel = std::string_view(dir).substr(root_ == "/" ? 1 : root_.size() + 1);
  std::string cur = root_;
  for (std::string_view comp : components(rel)) {
    cur = base::JoinPath(cur, comp);
    if (safe_.count(cur)) continue;
    for (int attempt = 0;; ++attempt) {
      struct stat st;
      base::Error err = platform::fs::Lstat(cur, &st);
      if (base::Is(err, base::ErrNotExist)) {
        if (!create) return {};  // nothing below it exists either
        if (::mkdir(cur.c_str(), platform::fs::kFolderMode) == 0) break;
        if (errno == EEXIST && attempt == 0) continue;  // appeared meanwhile: look again
        return base::PathErr("mkdir", cur, errno);
      }
      if (err) return err;
      if (redirects(cur, st)) return linkRefused(cur);
      if (S_ISDIR(st.st_mode)) break;
      if (!create) return {};  // the placement deals with it
      if (base::Error e = removeFile(cur)) return e;
      if (::mkdir(cur.c_str(), platform::fs::kFolderMode) != 0)
        return base::PathErr("mkdir", cur, errno);
      break;
    }
    safe_.insert(cur);
  }
  return {};
}

// ---- files ------------------------------------------------------------------

base::Error removeFile(const std::string& path) {
  base::Error first = platform::fs::Remove(path);
  if (!first || base::Is(first, base::ErrNotExist)) return first;
  // Whether an entry can be removed depends on its folder, never on the
  // entry's own mode, so the entry is left as it is (it may be a shared cache
  // blob or the player's file). Only a folder that denies its owner writing
  // is opened for the one removal and then given its mode back; any other
  // refusal (an immutable entry or folder, a sticky folder) stands.
  if (!platform::fs::HasErrno(first, EACCES)) return first;
  // The folder is opened as itself, not through a final link, and opened
  // for the one removal through that descriptor: what changes mode is the
  // folder the entry goes from. Read where its owner may read it (its mode
  // then changes through the descriptor on any kernel, with or without
  // /proc), else as O_PATH.
  const std::string parent = base::DirName(path);
  int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0 && errno == EACCES) dir = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return first;
  const int code = base::RemoveEntryAt(dir, path.substr(path.find_last_of('/') + 1).c_str(), base::kAnyEntry);
  ::close(dir);
  return code == 0 ? base::Error() : base::PathErr("remove", path, code);
}

namespace {

// The copy into a new temporary file in `dir`, flushed; *tmp names it.
base::Error copyToTemp(const base::Context& ctx, base::File& in, const std::string& dir,
                       const std::function<void()>& opened, std::string* tmp) {
  *tmp = base::JoinPath(dir, "copy-XXXXXX.part");
  int fd = ::mkstemps(tmp->data(), 5);
  if (fd < 0) return base::PathErr("open", *tmp, errno);
  ::close(fd);
  base::File out;
  base::Error err = base::File::OpenFile(*tmp, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                                         platform::fs::kWritableMode, &out);
  if (!err) {
    ::fchmod(out.fd(), platform::fs::kWritableMode);
    if (opened) opened();
    countingReader r(ctx, in);
    auto buf = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
    int64_t n = 0;
    err = base::CopyBuffer(out, r, buf.get(), kCopyBuffer, &n);
    // The copy must be on the disk before anything records it as placed.
    if (!err) err = out.Sync();
    base::Error closeErr = out.Close();
    if (!err) err = closeErr;
  }
  if (err) ::unlink(tmp->c_str());
  return err;
}

}  // namespace

base::Error copyFile(const base::Context& ctx, const std::string& src, const std::string& dst,
                     const std::string& tmpDir, const std::function<void()>& opened) {
  struct stat st;
  if (::lstat(dst.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return base::PathErr("open", dst, ELOOP);
  base::File in;
  if (base::Error e = base::File::Open(src, &in)) return e;
  const std::string beside = base::DirName(dst);
  std::string tmp;
  base::Error err = copyToTemp(ctx, in, tmpDir.empty() ? beside : tmpDir, opened, &tmp);
  if (!err && ::rename(tmp.c_str(), dst.c_str()) != 0) {
    err = base::PathErr("rename", tmp, errno);
    ::unlink(tmp.c_str());
    if (platform::fs::IsCrossDevice(err) && !tmpDir.empty() && ::lseek(in.fd(), 0, SEEK_SET) == 0) {
      err = copyToTemp(ctx, in, beside, nullptr, &tmp);
      if (!err && ::rename(tmp.c_str(), dst.c_str()) != 0) {
        err = base::PathErr("rename", tmp, errno);
        ::unlink(tmp.c_str());
      }
    }
  }
  base::Drop(in.Close(), "cleanup");
  return err;
}

bool canLink(const std::string& folder) {
  std::string probe = base::JoinPath(folder, "link-XXXXXX.probe");
  int fd = ::mkstemps(probe.data(), 6);
  if (fd < 0) return false;
  ::close(fd);
  const std::string twin = probe + ".twin";
  bool ok = !platform::fs::HardLink(probe, twin);
  if (ok) ::unlink(twin.c_str());
  ::unlink(probe.c_str());
  return ok;
}

base::Error teeWriter::Write(const char* data, size_t len) {
  if (base::Error e = a_.Write(data, len)) return e;
  return b_.Write(data, len);
}

namespace {

// Walks the folder `name` of the folder open as `parent` (AT_FDCWD: `name`
// is a plain path), known as `dir`. Every folder is opened below the one
// that holds it, and one that is a link by then (or anything but a folder)
// is not opened at all: what the walk lists is always what lies in the
// walked folder, even when a folder is swapped for a link after it was
// looked at. Only the walked folder itself may be reached through a link.
base::Error walkBelow(const base::Context& ctx, int parent, const std::string& name, int depth,
                      const std::string& dir, const std::function<bool(const std::string& folder)>& skip,
                      const std::function<base::Error(const std::string& path, const struct stat& st)>& visit) {
  if (base::Error c = ctx.Err()) return c;
  const bool top = depth == 0;
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (top ? 0 : O_NOFOLLOW));
  if (fd < 0) return {};
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return {};
  }
  std::vector<std::string> names;
  while (dirent* de = ::readdir(d)) {
    std::string n = de->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  std::sort(names.begin(), names.end());
  const int dfd = ::dirfd(d);
  base::Error err;
  for (const std::string& n : names) {
    if ((err = ctx.Err())) break;
    const std::string path = base::JoinPath(dir, n);
    struct stat st;
    if (::fstatat(dfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // Each level keeps its folder open; a file below the deepest level
      // could not be in a manifest anyway.
      if (depth + 1 >= manifest::kWalkDepth) continue;
      if (skip && skip(path)) continue;
      if ((err = walkBelow(ctx, dfd, n, depth + 1, path, skip, visit))) break;
    } else if (S_ISREG(st.st_mode)) {
      if ((err = visit(path, st))) break;
    }
  }
  ::closedir(d);
  return err;
}

}  // namespace

base::Error walkFiles(const base::Context& ctx, const std::string& dir,
                      const std::function<bool(const std::string& folder)>& skip,
                      const std::function<base::Error(const std::string& path, const struct stat& st)>& visit) {
  return walkBelow(ctx, AT_FDCWD, dir, 0, dir, skip, visit);
}

base::Error countingReader::Read(char* buf, size_t len, size_t* n) {
  if (base::Error e = ctx_.Err()) {
    *n = 0;
    return e;
  }
  base::Error err = src_.Read(buf, len, n);
  if (*n > 0 && progress_) progress_(static_cast<int64_t>(*n));
  return err;
}

// ---- programs ---------------------------------------------------------------

namespace {

// The interpreter line of a script file that carries no execute permission:
// the library places game files without execute bits (a program's own file
// is started whatever its mode, as on the client's home platform), so such a
// script is handed to the interpreter its "#!" line names, with at most one
// argument, the way the system itself would. False for anything else (a
// file with an execute bit, a binary, an unreadable file): it is started
// as it is.
bool scriptInterpreter(const std::string& program, std::vector<std::string>* out) {
  struct stat st;
  if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) != 0) return false;
  int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[256];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n < 3 || buf[0] != '#' || buf[1] != '!') return false;
  std::string_view line(buf + 2, static_cast<size_t>(n) - 2);
  size_t eol = line.find('\n');
  if (eol == std::string_view::npos) return false;
  line = line.substr(0, eol);
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!line.empty() && blank(line.front())) line.remove_prefix(1);
  while (!line.empty() && blank(line.back())) line.remove_suffix(1);
  size_t cut = 0;
  while (cut < line.size() && !blank(line[cut])) cut++;
  std::string interpreter(line.substr(0, cut));
  if (!interpreter.starts_with('/') || interpreter.find('\0') != std::string::npos) return false;
  std::string_view rest = line.substr(cut);
  while (!rest.empty() && blank(rest.front())) rest.remove_prefix(1);
  out->clear();
  out->push_back(interpreter);
  if (!rest.empty()) out->emplace_back(rest);
  return true;
}

}  // namespace

base::Error startProgram(const std::string& program, const std::string& args,
                         const std::string& dir) {
  const base::Error invalid = base::Errno(EINVAL);
  if (program.find('\0') != std::string::npos) return base::Errorf("путь программы: %w", invalid);
  if (args.find('\0') != std::string::npos) return base::Errorf("параметры запуска: %w", invalid);
  if (dir.find('\0') != std::string::npos) return base::Errorf("рабочая папка: %w", invalid);
  std::vector<std::string> argv;
  if (!args.empty()) argv = platform::fs::SplitCommandLine(args);
  std::vector<std::string> script;
  base::Error err;
  if (scriptInterpreter(program, &script)) {
    const std::string interpreter = script.front();
    script.erase(script.begin());
    script.push_back(program);
    script.insert(script.end(), argv.begin(), argv.end());
    err = platform::fs::StartProgram(interpreter, script, dir);
  } else {
    err = platform::fs::StartProgram(program, argv, dir);
  }
  if (err) return base::Errorf("запуск программы: %w", err);
  return {};
}

}  // namespace games
