#include "client/scan/scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include "pkg/base/files.h"
#include "pkg/base/format.h"
#include "pkg/base/io.h"
#include "pkg/base/sync.h"
#include "pkg/cas/cas.h"
#include "pkg/pack/pack.h"

namespace scan {

const base::Error ErrNotFolder = base::NewError("нужна папка");
const base::Error ErrNotFile = base::NewError("нужен обычный файл");
const base::Error ErrFolderEmpty = base::NewError("в папке нет файлов для сборки");
const base::Error ErrTooManyFiles = base::NewError("в папке слишком много файлов");
const base::Error ErrBadName = base::NewError("имя файла не подходит для сборки");
const base::Error ErrFileChanged = base::NewError("файл изменился во время работы");

std::string FileError::Message() const { return base::Sprintf("файл %s: %v", Path, Err); }
std::string ChangedError::Message() const { return base::Sprintf("%v: %s", ErrFileChanged, Path); }

base::Error NewFileError(std::string path, base::Error err) {
  return base::MakeError<FileError>(std::move(path), std::move(err));
}
base::Error NewChangedError(std::string path) { return base::MakeError<ChangedError>(std::move(path)); }

manifest::Blob File::Blob() const {
  if (Packed) return {Packed->SHA256, Packed->Size};
  return {SHA256, Size};
}

namespace {

int64_t mtimeNanos(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// An absolute, lexically clean path without a trailing separator.
base::Error absolute(const std::string& p, std::string* out) {
  std::error_code ec;
  std::filesystem::path a = std::filesystem::absolute(p.empty() ? std::string(".") : p, ec);
  if (ec) return base::Errno(ec.value());
  std::string s = a.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  *out = std::move(s);
  return {};
}

// ---- progress ----

class reporter {
 public:
  explicit reporter(std::function<void(const Progress&)> fn)
      : ticker_(std::chrono::milliseconds(150),
                fn ? std::function<void()>([this, fn = std::move(fn)] { fn(snapshot()); }) : nullptr) {}

  void start() { ticker_.Start(); }
  void stop() { ticker_.Stop(); }

  Progress snapshot() {
    Progress p;
    p.Listing = listing.load();
    p.Files = files.load();
    p.FilesTotal = filesTotal.load();
    p.Bytes = bytes.load();
    p.BytesTotal = bytesTotal.load();
    std::shared_ptr<const std::string> c = std::atomic_load(&current);
    if (c) p.Current = *c;
    return p;
  }
  void setCurrent(const std::string& path) {
    std::atomic_store(&current, std::make_shared<const std::string>(path));
  }

  std::atomic<bool> listing{false};
  std::atomic<int64_t> files{0}, filesTotal{0}, bytes{0}, bytesTotal{0};
  std::shared_ptr<const std::string> current;

 private:
  base::Ticker ticker_;  // last: it stops before what it reports goes
};

// ---- the walk's state ----

struct collector {
  const Options& opts;
  std::vector<File> files;
  std::unordered_map<std::string, std::string> accepted;  // lower-cased path → path
  std::vector<Skipped> skipped;
  std::map<std::string, int64_t> count;
  int64_t skippedBytes = 0;
  std::vector<std::string> tooDeep;  // capped as the skipped list
  int64_t tooDeepCount = 0;

  void skip(const std::string& path, int64_t size, const char* reason, const char* kind = kSkippedFile) {
    count[reason]++;
    skippedBytes += size;
    if (skipped.size() < kMaxSkippedListed) skipped.push_back({path, size, reason, kind});
  }

  // A folder the walk does not look into: not a file, counted apart.
  void deep(const std::string& path) {
    tooDeepCount++;
    if (tooDeep.size() < kMaxSkippedListed) tooDeep.push_back(path);
  }

  // An entry that is neither a regular file nor a folder (a link, a pipe, a
  // device; a folder that a link took the place of): ignored when it lies
  // below a folder the ignore list covers whole or the list matches it,
  // else skipped as a link.
  void other(const std::string& rel, bool ignored) {
    if (ignored || manifest::Match(opts.Ignore, rel)) {
      skip(rel, 0, "ignored", kSkippedOther);
      return;
    }
    skip(rel, 0, "link", kSkippedOther);
  }

  // `ignored`: the file lies below a folder the ignore list covers whole.
  base::Error add(const std::string& rel, const struct stat& st, bool ignored) {
    const int64_t size = static_cast<int64_t>(st.st_size);
    // What the list leaves out is ignored, whatever its name: it is not
    // published, so there is nothing to rename.
    if (ignored || manifest::Match(opts.Ignore, rel)) {
      skip(rel, size, "ignored");
      return {};
    }
    std::string clean;
    if (manifest::CleanPath(rel, &clean) || clean != rel) {
      skip(rel, size, "bad_name");
      return {};
    }
    std::string key = manifest::Key(rel);
    if (accepted.count(key)) {
      skip(rel, size, "case");
      return {};
    }
    accepted.emplace(std::move(key), rel);
    files.push_back(File{rel, size, mtimeNanos(st), {}, {}, static_cast<uint64_t>(st.st_dev),
                         static_cast<uint64_t>(st.st_ino)});
    if (opts.MaxFiles > 0 && static_cast<int64_t>(files.size()) > opts.MaxFiles)
      return base::Errorf("%w: больше %d", ErrTooManyFiles, opts.MaxFiles);
    return {};
  }
};

struct walker {
  const base::Context& ctx;
  collector& col;
  reporter& rep;

  // One folder being walked: its listing, sorted, and how far the walk got.
  struct folder {
    int fd = -1;
    std::string abs, rel;
    std::vector<std::string> names;
    size_t next = 0;
    bool ignored = false;  // every path below is ignored
  };
  // From the root down to the folder being walked; at most kWalkDepth.
  std::vector<folder> open;

  ~walker() {
    for (folder& f : open) ::close(f.fd);
  }

  // Opens the folder `abs` whose path relative to the root is `rel` ("" for
  // the root) as `name` in the folder `parent` and lists it onto the stack:
  // never through a link, even one that took the folder's place after it was
  // checked (that one is skipped as a link, or ignored below an ignored
  // folder). With `ignored`, every path below is ignored: nothing there can
  // be published, so a folder that cannot be opened or listed is no failure
  // but one ignored entry, the folder, its files not counted.
  base::Error enter(int parent, const std::string& name, std::string abs, std::string rel, bool ignored) {
    if (base::Error e = ctx.Err()) return e;
    if (col.opts.BeforeOpen) col.opts.BeforeOpen(rel);
    int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (rel.empty() ? 0 : O_NOFOLLOW));
    if (fd < 0 && !rel.empty() && (errno == ELOOP || errno == ENOTDIR)) {
      col.other(rel, ignored);
      return {};
    }
    const char* op = "open";
    const int err = fd < 0 ? errno : 0;
    folder f{fd, std::move(abs), std::move(rel), {}, 0, ignored};
    if (const int code = err ? err : base::ListNames(fd, &f.names, &op)) {
      if (fd >= 0) ::close(fd);
      if (ignored) {
        col.skip(f.rel, 0, "ignored", kSkippedFolder);
        return {};
      }
      return NewFileError(f.rel.empty() ? "." : f.rel, base::PathErr(op, f.abs, code));
    }
    std::sort(f.names.begin(), f.names.end());
    open.push_back(std::move(f));
    return {};
  }

  // Walks the folder `root` opened as `name` in the folder `parent`: names
  // in byte order, each folder's entries before the next name's, without
  // recursion. A folder too deep for a file below it to have a manifest path
  // is not opened. Below a folder every path in which is ignored, every
  // entry is only listed and counted as ignored, without matching each
  // against the patterns or judging its name: a file with its size, any
  // other entry with none, and a folder that is not looked into (too deep,
  // or one that cannot be opened, listed or looked through) as one entry.
  base::Error walk(int parent, const std::string& name, const std::string& root) {
    // Never moved while a folder's name is in use: the stack holds at most
    // kWalkDepth folders.
    open.reserve(manifest::kWalkDepth);
    if (base::Error e = enter(parent, name, root, "", false)) return e;
    while (!open.empty()) {
      if (base::Error e = ctx.Err()) return e;
      folder& f = open.back();
      if (f.next == f.names.size()) {
        ::close(f.fd);
        open.pop_back();
        continue;
      }
      const std::string& n = f.names[f.next++];
      std::string childRel = f.rel.empty() ? n : f.rel + "/" + n;
      std::string childAbs = f.abs == "/" ? "/" + n : f.abs + "/" + n;
      const int dfd = f.fd;
      const bool ignored = f.ignored;
      struct stat st;
      if (::fstatat(dfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int code = errno;
        if (!ignored) return NewFileError(childRel, base::PathErr("lstat", childAbs, code));
        // An entry removed since the listing is nothing to count. Any other
        // failure (the folder may no longer be looked through since it was
        // listed) leaves the rest of the folder unread: it counts as one
        // entry.
        if (code == ENOENT) continue;
        col.skip(f.rel, 0, "ignored", kSkippedFolder);
        ::close(f.fd);
        open.pop_back();
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        const bool all = ignored || (col.opts.Ignore && col.opts.Ignore->MatchesAllBelow(childRel));
        if (static_cast<int>(open.size()) >= manifest::kWalkDepth) {
          if (all)
            col.skip(childRel, 0, "ignored", kSkippedFolder);
          else
            col.deep(childRel);
          continue;
        }
        if (base::Error e = enter(dfd, n, std::move(childAbs), std::move(childRel), all)) return e;
        continue;
      }
      if (!S_ISREG(st.st_mode)) {
        col.other(childRel, ignored);
        continue;
      }
      if (base::Error e = col.add(childRel, st, ignored)) return e;
      rep.files++;
    }
    return {};
  }
};

// Counts what passes through into the reporter's bytes.
class countingReader : public base::Reader {
 public:
  countingReader(base::Reader& r, std::atomic<int64_t>& n) : r_(r), n_(n) {}
  base::Error Read(char* buf, size_t len, size_t* n) override {
    base::Error e = r_.Read(buf, len, n);
    n_ += static_cast<int64_t>(*n);
    return e;
  }

 private:
  base::Reader& r_;
  std::atomic<int64_t>& n_;
};

// Hashes the open file `f`, listed with `size` and `modTime`.
base::Error hashFile(const base::Context& ctx, base::File& f, int64_t size, int64_t modTime, reporter& rep,
                     std::vector<char>& buf, bool packing, Sums* out) {
  int64_t read = 0;
  if (packing) {
    countingReader cr(f, rep.bytes);
    std::optional<manifest::Packed> packed;
    if (base::Error e = pack::Measure(ctx, cr, &out->SHA256, &read, &packed)) return e;
    out->Scheme = 1;
    out->Packed = std::move(packed);
  } else {
    cas::Sha256 sha;
    for (;;) {
      if (base::Error e = ctx.Err()) return e;
      size_t n = 0;
      base::Error e = f.Read(buf.data(), buf.size(), &n);
      if (n > 0) {
        sha.Update(std::string_view(buf.data(), n));
        read += static_cast<int64_t>(n);
        rep.bytes += static_cast<int64_t>(n);
      }
      if (e) {
        if (base::Is(e, base::ErrEOF)) break;
        return e;
      }
    }
    out->SHA256 = sha.HexSum();
    out->Scheme = 0;
    out->Packed.reset();
  }
  struct stat st;
  if (::fstat(f.fd(), &st) != 0) return base::PathErr("stat", f.path(), errno);
  if (read != size || static_cast<int64_t>(st.st_size) != size || mtimeNanos(st) != modTime) return ErrFileChanged;
  return {};
}

base::Error hashAll(const base::Context& ctx, Result& res, const std::vector<size_t>& list, reporter& rep,
                    const Options& opts) {
  if (list.empty()) return {};
  base::ParallelOptions o;
  o.threads = opts.Workers > 0 ? opts.Workers : DefaultWorkers(opts.Pack);
  std::vector<std::vector<char>> bufs(static_cast<size_t>(std::max(o.threads, 1)));
  // The first failure cancels the other files' hashing.
  base::Error err = base::ForEachParallel(ctx, list.size(), o, [&](const base::Context& wctx, size_t k, int w) {
    std::vector<char>& buf = bufs[static_cast<size_t>(w)];
    if (!opts.Pack && buf.empty()) buf.resize(cas::kHashBufferSize);
    File& f = res.Files[list[k]];
    rep.setCurrent(f.Path);
    Sums sums;
    // Opened below the folder as it was walked (Open words its own
    // failures), then hashed from that descriptor.
    base::File file;
    base::Error e = res.Open(f, &file);
    const bool opened = !e;
    if (opened) e = hashFile(wctx, file, f.Size, f.ModTime, rep, buf, opts.Pack, &sums);
    file = base::File();
    if (e) {
      if (!opened) return e;  // a FileError or a ChangedError already
      if (base::Is(e, base::ErrCanceled) || base::Is(e, base::ErrDeadlineExceeded)) return e;
      if (base::Is(e, ErrFileChanged)) return NewChangedError(f.Path);
      return NewFileError(f.Path, e);
    }
    f.SHA256 = sums.SHA256;
    f.Packed = sums.Packed;
    if (opts.Index) opts.Index->Store(f.Path, f.Size, f.ModTime, sums);
    rep.files++;
    return base::Error();
  });
  if (err) return err;
  return ctx.Err();
}

base::Error finish(const base::Context& ctx, const std::string& root, std::shared_ptr<const int> rootDir,
                   collector& col, reporter& rep, const Options& opts, Result* out) {
  if (col.files.empty()) return ErrFolderEmpty;
  Result res;
  res.Root = root;
  res.rootDir = std::move(rootDir);
  res.Files = std::move(col.files);
  std::sort(res.Files.begin(), res.Files.end(), [](const File& a, const File& b) { return a.Path < b.Path; });
  res.Skipped = std::move(col.skipped);
  res.SkippedCount = std::move(col.count);
  res.SkippedBytes = col.skippedBytes;
  res.TooDeep = std::move(col.tooDeep);
  res.TooDeepCount = col.tooDeepCount;

  std::vector<size_t> toHash;
  int64_t bytesToHash = 0;
  for (size_t i = 0; i < res.Files.size(); ++i) {
    File& f = res.Files[i];
    Sums hit;
    if (opts.Index && opts.Index->Lookup(f.Path, f.Size, f.ModTime, &hit) && (!opts.Pack || hit.Scheme == 1)) {
      f.SHA256 = hit.SHA256;
      if (opts.Pack) f.Packed = hit.Packed;
      res.Reused++;
      continue;
    }
    toHash.push_back(i);
    bytesToHash += f.Size;
  }
  rep.listing = false;
  rep.files = 0;
  rep.filesTotal = static_cast<int64_t>(toHash.size());
  rep.bytesTotal = bytesToHash;
  if (base::Error e = hashAll(ctx, res, toHash, rep, opts)) return e;
  res.Hashed = static_cast<int64_t>(toHash.size());
  res.HashedBytes = bytesToHash;

  // Equal contents share one packed form: the first file with a raw hash
  // decides it.
  std::unordered_map<std::string, std::optional<manifest::Packed>> firstPacked;
  res.Manifest.Files.reserve(res.Files.size());
  bool anyPacked = false;
  for (size_t i = 0; i < res.Files.size(); ++i) {
    File& f = res.Files[i];
    auto [it, fresh] = firstPacked.try_emplace(f.SHA256, f.Packed);
    if (!fresh) f.Packed = it->second;
    manifest::Entry e = manifest::NewEntry(f.Path, f.Size, f.SHA256, opts.Keep);
    e.Packed = f.Packed;
    anyPacked = anyPacked || e.Packed.has_value();
    res.Manifest.Files.push_back(std::move(e));
    res.byBlob.try_emplace(f.Blob().SHA256, i);
  }
  res.Manifest.Version = anyPacked ? 2 : 1;
  *out = std::move(res);
  return {};
}

// The folder open for reading, as the result keeps it.
base::Error openDir(const std::string& path, std::shared_ptr<const int>* out) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::PathErr("open", path, errno);
  *out = std::shared_ptr<const int>(new int(fd), [](const int* p) {
    ::close(*p);
    delete p;
  });
  return {};
}

}  // namespace

int DefaultWorkers(bool pack) {
  const int n = base::UsableCores();
  if (pack) return std::clamp(n - 1, 1, 8);
  return std::min(n, 4);
}

base::Error Folder(const base::Context& ctx, const std::string& rootIn, const Options& opts, Result* out) {
  std::string root;
  if (base::Error e = absolute(rootIn, &root)) return e;
  struct stat st;
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ErrNotFolder;
  // The root is walked at its target and held open: every file is opened
  // again below this very folder, whatever takes its path later.
  std::shared_ptr<const int> dir;
  if (base::Error e = openDir(root, &dir)) return NewFileError(".", e);
  reporter rep(opts.Progress);
  rep.listing = true;
  rep.start();
  collector col{opts, {}, {}, {}, {}, 0, {}, 0};
  base::Error err;
  {
    walker w{ctx, col, rep, {}};
    err = w.walk(*dir, ".", root);
  }
  if (!err) err = finish(ctx, root, dir, col, rep, opts, out);
  rep.stop();
  return err;
}

base::Error SingleFile(const base::Context& ctx, const std::string& pathIn, const Options& opts, Result* out) {
  std::string path;
  if (base::Error e = absolute(pathIn, &path)) return e;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return ErrNotFile;
  size_t slash = path.rfind('/');
  std::string name = path.substr(slash + 1);
  std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  std::string clean;
  if (manifest::CleanPath(name, &clean) || clean != name) return base::Errorf("%w: %s", ErrBadName, name);
  std::shared_ptr<const int> dirFD;
  if (base::Error e = openDir(dir, &dirFD)) return NewFileError(name, e);
  collector col{opts, {}, {}, {}, {}, 0, {}, 0};
  col.files.push_back(File{name, static_cast<int64_t>(st.st_size), mtimeNanos(st), {}, {},
                           static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
  reporter rep(opts.Progress);
  rep.start();
  base::Error err = finish(ctx, dir, dirFD, col, rep, opts, out);
  rep.stop();
  return err;
}

// ---- Result ----

std::string Result::Local(const File& f) const { return Root == "/" ? "/" + f.Path : Root + "/" + f.Path; }

base::Error Result::Open(const File& f, base::File* out) const {
  std::shared_ptr<const int> dir = rootDir;
  if (!dir) {
    if (base::Error e = openDir(Root, &dir)) return NewFileError(f.Path, e);
  }
  struct stat st;
  base::File file;
  if (base::Error e = base::OpenFileBelow(*dir, f.Path, Local(f), &file, &st)) {
    // Something else than a file took its place (or the place of a folder
    // on its way): a link, a pipe, a folder.
    const int code = base::ErrnoOf(e);
    if (base::Is(e, base::ErrNotRegular) || code == ELOOP || code == ENOTDIR) return NewChangedError(f.Path);
    return NewFileError(f.Path, e);
  }
  const bool same = f.Ino == 0 || (static_cast<uint64_t>(st.st_dev) == f.Dev && static_cast<uint64_t>(st.st_ino) == f.Ino);
  if (!same || static_cast<int64_t>(st.st_size) != f.Size || mtimeNanos(st) != f.ModTime) return NewChangedError(f.Path);
  *out = std::move(file);
  return {};
}

base::Error Result::Unchanged(const File& f) const {
  base::File file;
  return Open(f, &file);
}

std::pair<int64_t, int64_t> Result::UniqueBytes() const {
  std::set<std::string_view> raw, stored;
  int64_t rawBytes = 0, storedBytes = 0;
  for (const File& f : Files) {
    if (raw.insert(f.SHA256).second) rawBytes += f.Size;
    manifest::Blob b = f.Blob();
    if (stored.insert(f.Packed ? std::string_view(f.Packed->SHA256) : std::string_view(f.SHA256)).second)
      storedBytes += b.Size;
  }
  return {rawBytes, storedBytes};
}

int64_t Result::TotalBytes() const {
  int64_t n = 0;
  for (const File& f : Files) n += f.Size;
  return n;
}

const File* Result::Source(std::string_view blobHash) const {
  auto it = byBlob.find(blobHash);
  if (it == byBlob.end()) return nullptr;
  return &Files[it->second];
}

}  // namespace scan
