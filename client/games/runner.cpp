#include "client/games/runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <numeric>
#include <set>

#include "client/games/paths.h"
#include "pkg/base/files.h"
#include "pkg/base/format.h"
#include "pkg/base/sync.h"
#include "pkg/base/unicode.h"
#include "pkg/cas/cas.h"
#include "pkg/pack/pack.h"
#include "platform/fs/fs.h"

namespace games {

namespace {

int entryFlags(const manifest::Entry& e) {
  return (e.Keep ? kFileKeep : 0) | (e.Exec ? kFileExec : 0);
}

// Passes reads through, turning every read failure but the end of the data
// into ErrSourceChanged.
class changedReader : public base::Reader {
 public:
  explicit changedReader(base::Reader& r) : r_(r) {}
  base::Error Read(char* buf, size_t len, size_t* n) override {
    base::Error err = r_.Read(buf, len, n);
    if (err && !base::Is(err, base::ErrEOF)) return ErrSourceChanged;
    return err;
  }

 private:
  base::Reader& r_;
};

bool isDirEntry(const struct stat& st) { return S_ISDIR(st.st_mode) && !platform::fs::IsLink(st); }

// Starts writing a finished file out to the disk without waiting for it, so
// that the flush that later makes it durable finds little left to do.
void startWriteback(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  ::close(fd);
}

}  // namespace

// ---- manifests ----------------------------------------------------------------

base::Error packManifest(std::string_view data, std::string* out) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return base::NewError("сжатие манифеста не удалось");
  out->clear();
  out->resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 64);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out->data());
  zs.avail_out = static_cast<uInt>(out->size());
  int rc = deflate(&zs, Z_FINISH);
  const size_t used = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return base::NewError("сжатие манифеста не удалось");
  out->resize(used);
  return {};
}

base::Error parseManifest(const base::Context& ctx, std::string_view data, const std::string& wantID,
                          manifest::Manifest* out) {
  manifest::Manifest m;
  if (base::Error e = manifest::Parse(data, &m)) return NewProblem(kManifest, e.Message());
  if (base::Error e = m.Validate({kMaxFiles, kMaxFileSize, kMaxTotalSize}, ctx)) {
    if (base::Error c = ctx.Err()) return c;
    return NewProblem(kManifest, e.Message());
  }
  std::string id;
  if (base::Error e = m.ID(&id)) return NewProblem(kManifest, e.Message());
  if (id != wantID)
    return NewProblem(kManifest,
                      base::Sprintf("список файлов не совпал с названным в библиотеке: %s вместо %s",
                                    id, wantID));
  *out = std::move(m);
  return {};
}

base::Error decodeManifest(const base::Context& ctx, std::string_view packed, const std::string& wantID,
                           manifest::Manifest* out) {
  const base::Error bad = NewProblem(kManifest, "манифест не распакован");
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return bad;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  zs.avail_in = static_cast<uInt>(packed.size());
  std::string data;
  char buf[1 << 16];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return bad;
    }
    data.append(buf, sizeof buf - zs.avail_out);
    if (static_cast<int64_t>(data.size()) > kMaxManifestBytes) {
      inflateEnd(&zs);
      return bad;
    }
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {  // truncated stream
      inflateEnd(&zs);
      return bad;
    }
  }
  inflateEnd(&zs);
  return parseManifest(ctx, data, wantID, out);
}

std::string extOf(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  return base::ToLower(name.substr(dot));
}

// ---- hashing and checked copies ---------------------------------------------------

base::Error hashFile(const base::Context& ctx, const std::string& path,
                     const std::function<void(int64_t)>& progress, std::string* hash, int64_t* n,
                     char* buf) {
  hash->clear();
  *n = 0;
  base::File f;
  if (base::Error e = base::File::Open(path, &f)) return e;
  countingReader r(ctx, f, [&](int64_t k) {
    *n += k;
    if (progress) progress(k);
  });
  hasher h;
  std::unique_ptr<char[]> own;
  if (!buf) {
    own = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
    buf = own.get();
  }
  int64_t copied = 0;
  base::Error err = base::CopyBuffer(h, r, buf, kCopyBuffer, &copied);
  base::Drop(f.Close(), "cleanup");
  if (err) return err;
  *hash = h.sum();
  return {};
}

base::Error hashLimited(const base::Context& ctx, base::Reader& src, int64_t size,
                        const std::function<void(int64_t)>& progress, std::string* hash) {
  base::LimitReader lim(src, size + 1);
  countingReader r(ctx, lim, progress);
  hasher h;
  auto buf = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
  int64_t n = 0;
  if (base::Error e = base::CopyBuffer(h, r, buf.get(), kCopyBuffer, &n)) return e;
  *hash = h.sum();
  return {};
}

base::Error copyChecked(const base::Context& ctx, base::Writer& w, base::File& src,
                        const std::string& sha256, int64_t size) {
  base::LimitReader lim(src, size + 1);
  changedReader changed(lim);
  countingReader r(ctx, changed);
  hasher h;
  teeWriter both(w, h);
  auto buf = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
  int64_t n = 0;
  base::Error err = base::CopyBuffer(both, r, buf.get(), kCopyBuffer, &n);
  if (err) return err;
  if (n != size || h.sum() != sha256) return ErrSourceChanged;
  return {};
}

base::Error runner::writeChecked(const base::Context& ctx, const std::string& dest,
                                 const std::function<base::Error(base::Writer&)>& write) {
  // Until its bytes are checked (they may come from anything a client
  // folder holds) the file is the owner's alone (mkstemps makes it 0600);
  // placed, it is as readable as any other.
  std::string tmp = base::JoinPath(lib_.cache().tmpDir(), "unpack-XXXXXX.part");
  int fd = ::mkstemps(tmp.data(), 5);
  if (fd < 0) return base::PathErr("open", tmp, errno);
  ::close(fd);
  base::File f;
  if (base::Error e = base::File::OpenFile(tmp, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0, &f)) {
    ::unlink(tmp.c_str());
    return e;
  }
  base::Error err = write(f);
  if (!err) ::fchmod(f.fd(), platform::fs::kWritableMode);
  base::Error closeErr = f.Close();
  if (err || closeErr) {
    ::unlink(tmp.c_str());
    return err ? err : closeErr;
  }
  (void)ctx;
  startWriteback(tmp);
  if (::rename(tmp.c_str(), dest.c_str()) != 0) {
    base::Error cerr = copyFile(base::Context::Background(), tmp, dest);
    ::unlink(tmp.c_str());
    if (cerr) return cerr;
  }
  return {};
}

base::Error runner::unpack(const base::Context& ctx, const manifest::Entry& e, const std::string& dest) {
  if (auto it = local.find(e.SHA256); it != local.end()) {
    // The very file that was hashed, below the client folder: a folder on
    // its way swapped for a link, or the file for another, reads as changed.
    const localFile& lf = it->second;
    base::File src;
    struct stat st;
    base::Error err;
    if (base::OpenFileBelow(source_.fd(), lf.rel, lf.path, &src, &st) || st.st_dev != lf.dev ||
        st.st_ino != lf.ino)
      err = ErrSourceChanged;
    else
      err = writeChecked(ctx, dest, [&](base::Writer& w) { return copyChecked(ctx, w, src, e.SHA256, e.Size); });
    base::Drop(src.Close(), "cleanup");
    if (base::Is(err, ErrSourceChanged))
      return NewProblem(kStorage, base::Sprintf("%s: %v", e.Path, err));
    return err;
  }
  const manifest::Packed& p = *e.Packed;
  std::string blob;
  if (base::Error err = lib_.cache().Path(p.SHA256, &blob)) return err;
  base::File f;
  if (base::Error err = base::File::Open(blob, &f)) {
    if (base::Is(err, base::ErrNotExist))
      return NewProblem(kStorage, base::Sprintf("файл %s пропал из кэша", p.SHA256));
    return err;
  }
  base::Error err = writeChecked(ctx, dest, [&](base::Writer& w) {
    return pack::Unpack(ctx, w, f, e.SHA256, e.Size);
  });
  base::Drop(f.Close(), "cleanup");
  if (!err) return {};
  if (!base::Is(err, pack::ErrCorrupt) && !base::Is(err, pack::ErrMismatch)) return err;
  std::string sum;
  int64_t n = 0;
  base::Error herr = cas::HashFile(ctx, blob, &sum, &n);
  if (base::Error c = ctx.Err()) return c;
  if (!herr && sum == p.SHA256 && n == p.Size)
    return NewProblem(
        kManifest,
        base::Sprintf("файл %s сборки не распаковывается в то, что записано в списке файлов: %v",
                      e.Path, err));
  if (base::Error r = lib_.cache().Remove(ctx, p.SHA256)) return r;
  return NewProblem(kStorage, base::Sprintf("файл %s испорчен в кэше: %v", e.Path, err));
}

// ---- the run ----------------------------------------------------------------------

base::Error runner::run(const base::Context& ctx) {
  std::string packed;
  if (base::Error e = lib_.db()->jobManifest(ctx, job_.ID, &packed)) return e;
  manifest::Manifest m;
  if (base::Error e = decodeManifest(ctx, packed, job_.ManifestID, &m)) return e;
  textMap<fileRec> recs;
  if (base::Error e = lib_.db()->files(ctx, game_.ID, &recs)) return e;
  {
    dirGuard root(game_.Dir);
    if (base::Error e = root.ensureRoot()) return e;
  }
  // A verify checks every file against its hash; the others trust the records.
  bool check = false;
  switch (job_.Kind) {
    case JobKind::Verify:
      check = true;
      break;
    case JobKind::Install:
    case JobKind::Update:
      break;
  }
  if (check)
    track_->enter(Phase::Checking, static_cast<int64_t>(m.Files.size()), m.TotalSize());
  else
    track_->enter(Phase::Preparing, static_cast<int64_t>(m.Files.size()), 0);

  survey s;
  if (base::Error e = doSurvey(ctx, m, recs, check, &s)) return e;

  const Options o = lib_.options();
  const bool links = lib_.CanLink() && o.Links;

  std::map<std::string, int64_t> wanted, present;  // blobs the files to write need: lacking, cached
  int64_t toWrite = 0;
  for (const item& it : s.todo) {
    if (it.e.Size == 0) continue;
    if (!(links && !it.e.Keep && !it.e.Packed)) toWrite += it.e.Size;
    const manifest::Blob b = it.e.Blob();
    if (wanted.count(b.SHA256)) continue;
    bool ok = false;
    if (base::Error e = lib_.cache().Has(ctx, b.SHA256, b.Size, &ok)) return e;
    if (!ok) wanted[b.SHA256] = b.Size;
    else present[b.SHA256] = b.Size;
  }
  if (base::Error e = checkSpace(wanted, toWrite)) return e;
  if (!wanted.empty() && !job_.SourceDir.empty()) {
    const std::map<std::string, int64_t> lacking = wanted;
    if (base::Error e = importFrom(ctx, &wanted, s.todo)) return e;
    // What the client folder gave the cache counts as there, as it will in
    // the job's next run.
    for (const auto& [h, size] : lacking) {
      if (wanted.count(h)) continue;
      bool ok = false;
      if (base::Error e = lib_.cache().Has(ctx, h, size, &ok)) return e;
      if (ok) present[h] = size;
    }
  }
  if (!wanted.empty())
    if (base::Error e = download(ctx, wanted, present)) return e;
  track_->enter(Phase::Installing, static_cast<int64_t>(s.todo.size()), 0);
  if (lib_.beforePlacing) lib_.beforePlacing();
  if (base::Error e = apply(ctx, s, links)) return e;
  return finish(ctx, m);
}

// The survey looks at the entries on several threads at once, each entry on
// one thread from its start to its end (a file is read from its first byte to
// its last by one reader); larger files are taken first, so that a big one
// does not end the survey hashing alone. The threads only look: what they
// decide is then taken in manifest order on the job thread, which alone
// removes blobs from the cache and fills the survey's lists. The survey ends
// with the failure of the first entry in manifest order that has one, as a
// look at one entry after the other would. Hashing is work for the
// processors, so their number sets the threads, whatever the downloads'.
int runner::surveyWorkers(size_t entries) const {
  const size_t n = std::min<size_t>(static_cast<size_t>(base::UsableCores()), entries);
  return static_cast<int>(std::max<size_t>(n, 1));
}

// The look at one entry: the file as it is found, its record, and the
// decision the survey takes for it.
class runner::entryLook {
 public:
  entryLook(runner& r, const base::Context& ctx, const surveyRun& run, const manifest::Entry& e, char* buf,
            finding* out)
      : r_(r), ctx_(ctx), run_(run), e_(e), buf_(buf), out_(out) {}

  base::Error look() {
    out_->looked = true;
    if (base::Error c = ctx_.Err()) return c;
    out_->key = manifest::Key(e_.Path);
    if (base::Error err = resolve(r_.game_.Dir, e_.Path, &out_->full)) return err;
    auto ri = run_.recs.find(out_->key);
    rec_ = ri == run_.recs.end() ? nullptr : &ri->second;
    base::Error le = platform::fs::Lstat(out_->full, &st_);
    if (le && !base::Is(le, base::ErrNotExist)) return le;
    regular_ = !le && S_ISREG(st_.st_mode) && !platform::fs::IsLink(st_);
    if (base::Error err = decide()) return err;
    r_.track_->files += 1;
    if (run_.check && !hashed_) r_.track_->bytes += e_.Size;
    return {};
  }

 private:
  // What a failure to read the file while hashing it means.
  enum class readFailure {
    ends,      // it ends the survey
    mismatch,  // the file counts as another content; a cancellation still ends the survey
  };

  base::Error decide() {
    if (!regular_) {
      write();
    } else if (rec_ && (rec_->Flags & kFilePlayers) && e_.Keep) {
      if (!(rec_->SHA256 == e_.SHA256 && rec_->Path == e_.Path)) kept();
    } else if (rec_ && rec_->SHA256 == e_.SHA256) {
      return recordedSame();
    } else if (rec_) {
      if (e_.Keep && (st_.st_size != rec_->Size || platform::fs::MTimeNanos(st_) != rec_->MTime))
        return keptUnlessPlaced();
      write();
    } else {
      bool match = false;
      if (base::Error err = hash(readFailure::mismatch, &match)) return err;
      if (match)
        found(false);
      else
        differs();
    }
    return {};
  }

  // A record with the entry's own hash.
  base::Error recordedSame() {
    const bool linked = rec_->Flags & kFileLinked;
    const bool unchanged = st_.st_size == e_.Size && platform::fs::MTimeNanos(st_) == rec_->MTime;
    if (e_.Keep && linked) {
      write();
    } else if (unchanged && !run_.check) {
      found(linked);
    } else if (!e_.Keep || unchanged) {
      bool match = false;
      if (base::Error err = hash(readFailure::ends, &match)) return err;
      if (match) {
        if (base::Error err = platform::fs::Lstat(out_->full, &st_)) return err;
        found(linked);
      } else {
        differs();
      }
    } else {
      return keptUnlessPlaced();
    }
    return {};
  }

  // A file found with other content than the entry's: the player's to keep,
  // or written again. One changed in place shared the change with the cached
  // blob it is linked to, whatever its record says, and the blob goes; one
  // replaced by a new file (a rename, as most programs save) left the blob
  // as it was.
  void differs() {
    out_->dropBlob = isBlob();
    if (e_.Keep)
      kept();
    else
      write();
  }

  // Whether the file found is the entry's cached blob itself under a second
  // name: a hard link that a run placed, whether or not it got to record it.
  // A file with one name is never the blob, so a copy costs no look.
  bool isBlob() const {
    if (st_.st_nlink < 2) return false;
    std::string blob;
    struct stat bst;
    if (r_.lib_.cache().Path(e_.SHA256, &blob) || platform::fs::Lstat(blob, &bst)) return false;
    return bst.st_dev == st_.st_dev && bst.st_ino == st_.st_ino;
  }

  // A file found with the entry's content is recorded as what it is: a file
  // that is its cached blob is linked, whatever the run that placed it got
  // to record, or uninstalling would leave the blob writable and a move would
  // copy it as a file of its own. A user file must not stay the blob, which
  // the player's saves would change with it: it is written again, as a copy.
  void found(bool linked) {
    linked = linked || isBlob();
    if (e_.Keep && linked)
      write();
    else
      plain(linked);
  }

  // A player's file that changed since its record: it may be the target's
  // own file, placed by a run that ended before it recorded it.
  base::Error keptUnlessPlaced() {
    bool match = false;
    if (base::Error err = hash(readFailure::mismatch, &match)) return err;
    if (match) {
      if (base::Error le = platform::fs::Lstat(out_->full, &st_)) return le;
      found(false);
    } else {
      out_->dropBlob = isBlob();
      kept();
    }
    return {};
  }

  // Hashes the file: *match when its content is the entry's.
  base::Error hash(readFailure failure, bool* match) {
    hashed_ = true;
    if (r_.lib_.beforeHashing) r_.lib_.beforeHashing(out_->full);
    std::string h;
    int64_t n = 0;
    base::Error err = hashFile(ctx_, out_->full, run_.progress, &h, &n, buf_);
    *match = !err && h == e_.SHA256 && n == e_.Size;
    if (!err) return {};
    switch (failure) {
      case readFailure::ends:
        return err;
      case readFailure::mismatch:
        return ctx_.Err();
    }
    return err;
  }

  void plain(bool link) {
    out_->what = finding::act::plain;
    out_->link = link;
    out_->mtime = platform::fs::MTimeNanos(st_);
  }
  void kept() {
    out_->what = finding::act::kept;
    out_->size = static_cast<int64_t>(st_.st_size);
    out_->mtime = platform::fs::MTimeNanos(st_);
  }
  void write() { out_->what = finding::act::write; }

  runner& r_;
  const base::Context& ctx_;
  const surveyRun& run_;
  const manifest::Entry& e_;
  char* buf_;
  finding* out_;
  const fileRec* rec_ = nullptr;
  struct stat st_ {};
  bool regular_ = false;
  bool hashed_ = false;
};

base::Error runner::examine(const base::Context& ctx, const surveyRun& run, const manifest::Entry& e, char* buf,
                            finding* out) {
  return entryLook(*this, ctx, run, e, buf, out).look();
}

base::Error runner::doSurvey(const base::Context& ctx, const manifest::Manifest& m,
                             const textMap<fileRec>& recs, bool check,
                             survey* out) {
  const size_t n = m.Files.size();
  std::vector<finding> found(n);
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return m.Files[a].Size > m.Files[b].Size; });
  const surveyRun run{recs, check,
                      check ? std::function<void(int64_t)>([this](int64_t k) { track_->bytes += k; }) : nullptr};
  base::ParallelOptions o;
  o.threads = surveyWorkers(n);
  o.onFailure = base::OnFailure::FirstInOrder;
  o.start = order;
  std::vector<std::unique_ptr<char[]>> bufs(static_cast<size_t>(o.threads));
  if (base::Error e = base::ForEachParallel(ctx, n, o, [&](const base::Context& c, size_t i, int w) {
        auto& buf = bufs[static_cast<size_t>(w)];
        if (!buf) buf = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
        return examine(c, run, m.Files[i], buf.get(), &found[i]);
      }))
    return e;
  return takeFindings(ctx, m, recs, found, out);
}

base::Error runner::takeFindings(const base::Context& ctx, const manifest::Manifest& m,
                                 const textMap<fileRec>& recs, std::vector<finding>& found, survey* out) {
  const size_t n = m.Files.size();
  std::set<std::string> present;
  for (size_t i = 0; i < n; ++i) {
    const manifest::Entry& e = m.Files[i];
    finding& f = found[i];
    if (!f.looked)
      return NewProblem(kInternal, base::Sprintf("файл %s остался не сверен", e.Path));
    auto ri = recs.find(f.key);
    const fileRec* rec = ri == recs.end() ? nullptr : &ri->second;
    present.insert(f.key);
    // The file is its cached blob and no longer holds the entry: the blob
    // changed with it and must be fetched again.
    if (f.dropBlob)
      if (base::Error err = lib_.cache().Remove(ctx, e.SHA256)) return err;
    switch (f.what) {
      case finding::act::none:
        break;
      case finding::act::plain: {
        fileRec r{f.key, e.Path, e.SHA256, e.Size, f.mtime, entryFlags(e) | (f.link ? kFileLinked : 0)};
        if (!rec || !(*rec == r)) out->recs.push_back(std::move(r));
        out->ready += e.Size;
        break;
      }
      case finding::act::kept:
        out->recs.push_back(fileRec{f.key, e.Path, e.SHA256, f.size, f.mtime, entryFlags(e) | kFilePlayers});
        out->ready += e.Size;
        break;
      case finding::act::write:
        out->todo.push_back(item{e, std::move(f.key), std::move(f.full)});
        break;
    }
  }
  for (const auto& [key, rec] : recs)
    if (!present.count(key)) out->gone.push_back(rec);
  std::sort(out->gone.begin(), out->gone.end(),
            [](const fileRec& a, const fileRec& b) { return a.Key > b.Key; });
  return {};
}

base::Error runner::checkSpace(const std::map<std::string, int64_t>& wanted, int64_t toWrite) {
  int64_t need = toWrite;
  for (const auto& [h, size] : wanted) need += size;
  if (need == 0) return {};
  uint64_t free = 0, total = 0;
  if (lib_.usage(lib_.Root(), &free, &total)) return {};
  if (free < static_cast<uint64_t>(need) + static_cast<uint64_t>(kSpaceMargin))
    return NewProblem(kNoSpace, base::Sprintf("нужно %d байт, свободно %d", need,
                                              static_cast<int64_t>(free)));
  return {};
}

base::Error runner::importFrom(const base::Context& ctx, std::map<std::string, int64_t>* wanted,
                               const std::vector<item>& todo) {
  std::map<int64_t, int64_t> sizes, plainSizes;
  std::map<std::string, manifest::Blob> packedOf;  // raw hash -> packed blob
  std::set<std::string> seen;
  for (const item& it : todo) {
    if (it.e.Size == 0 || !wanted->count(it.e.Blob().SHA256)) continue;
    if (!seen.insert(it.e.SHA256).second) continue;
    sizes[it.e.Size]++;
    if (it.e.Packed)
      packedOf[it.e.SHA256] = it.e.Blob();
    else
      plainSizes[it.e.Size]++;
  }
  track_->enter(Phase::Copying, 0, 0);

  struct candidate {
    std::string path;
    std::string rel;  // below the client folder, "/"
    int64_t size;
    dev_t dev;
    ino_t ino;
  };
  std::vector<candidate> cands;
  int64_t total = 0;
  const std::string src = job_.SourceDir;
  // The client folder stays open for the run: each candidate is opened
  // again below it, through no link, and must be the very file listed. One
  // that does not open gives nothing to import: everything is downloaded,
  // and the player is told why.
  base::Drop(source_.Close(), "cleanup");
  if (base::Error e = base::File::OpenFile(src, O_RDONLY | O_DIRECTORY, 0, &source_)) {
    lib_.log().Warn("папка клиента не открылась, файлы будут скачаны",
                    {{"job", job_.ID}, {"dir", src}, {"err", e}});
    track_->warning = JobWarning::SourceUnreadable;
  }
  const int srcDir = source_.fd();
  base::Error err;
  if (srcDir >= 0)
    err = walkFiles(
        ctx, src, [&](const std::string& dir) { return sameDir(dir, lib_.Root()) || sameDir(dir, game_.Dir); },
        [&](const std::string& path, const struct stat& st) -> base::Error {
          if (st.st_size > 0 && sizes.count(st.st_size) && path.size() > src.size() &&
              path.compare(0, src.size(), src) == 0) {
            size_t from = src.size();
            while (from < path.size() && path[from] == '/') from++;
            cands.push_back({path, path.substr(from), static_cast<int64_t>(st.st_size), st.st_dev, st.st_ino});
            total += st.st_size;
          }
          return {};
        });
  if (err && ctx.Err()) return ctx.Err();
  track_->enter(Phase::Copying, static_cast<int64_t>(cands.size()), total);
  if (lib_.beforeImport) lib_.beforeImport();

  auto progress = [this](int64_t n) { track_->bytes += n; };
  for (const candidate& c : cands) {
    if (base::Error e = ctx.Err()) return e;
    if (wanted->empty()) break;
    track_->files += 1;
    auto si = sizes.find(c.size);
    base::File f;
    struct stat st;
    if (si == sizes.end() || si->second <= 0 || base::OpenFileBelow(srcDir, c.rel, c.path, &f, &st) ||
        st.st_dev != c.dev || st.st_ino != c.ino || st.st_size != c.size) {
      f = base::File();
      track_->bytes += c.size;
      continue;
    }
    std::string hash;
    bool adopted = false;
    base::Error err;
    if (plainSizes[c.size] <= 0)
      err = hashLimited(ctx, f, c.size, progress, &hash);
    else
      err = lib_.cache().Import(ctx, f, c.size, *wanted, progress, &hash, &adopted);
    base::Drop(f.Close(), "cleanup");
    if (err) {
      if (base::Error x = ctx.Err()) return x;
      if (isNoSpace(err)) return NewProblem(kNoSpace, err.Message());
      continue;
    }
    if (adopted) {
      wanted->erase(hash);
      si->second--;
      plainSizes[c.size]--;
      track_->reused += c.size;
    } else if (auto pi = packedOf.find(hash); pi != packedOf.end()) {
      local[hash] = localFile{c.rel, c.path, c.dev, c.ino};
      wanted->erase(pi->second.SHA256);
      packedOf.erase(pi);
      si->second--;
      track_->reused += c.size;
    }
  }
  return {};
}

// ---- apply --------------------------------------------------------------------------

std::string runner::linkedBefore(const std::string& key) {
  std::string sha;
  int flags = 0;
  base::Error err = lib_.db()->run(base::Context::Background(), [&](Conn& c) {
    return c.QueryRow("SELECT sha256, flags FROM game_files WHERE game_id = ? AND key = ?",
                      {game_.ID, key})
        .Scan({&sha, &flags});
  });
  if (err || !(flags & kFileLinked)) return "";
  return sha;
}

void runner::pruneDirs(std::vector<std::string> dirs) {
  std::sort(dirs.begin(), dirs.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (std::string d : dirs) {
    while (inside(game_.Dir, d) && ::rmdir(d.c_str()) == 0) d = base::DirName(d);
  }
}

base::Error runner::apply(const base::Context& ctx, survey& s, bool links) {
  dirGuard guard(game_.Dir);
  for (const fileRec& r : s.gone) {
    std::string full;
    if (resolve(game_.Dir, r.Path, &full)) continue;
    if (base::Error e = guard.check(full)) return e;
  }
  for (const item& it : s.todo)
    if (base::Error e = guard.check(it.full)) return e;

  std::vector<std::string> dropped, folders;
  std::vector<std::string> released;
  for (const fileRec& r : s.gone) {
    dropped.push_back(r.Key);
    std::string full;
    if (resolve(game_.Dir, r.Path, &full)) continue;
    struct stat st;
    bool removable = true;
    if (!platform::fs::Lstat(full, &st)) {
      if (!S_ISREG(st.st_mode) || platform::fs::IsLink(st))
        removable = false;
      else if (r.Flags & kFilePlayers)
        removable = false;
      else if (!(r.Flags & kFileLinked))
        removable = st.st_size == r.Size && platform::fs::MTimeNanos(st) == r.MTime;
    }
    if (!removable) continue;
    base::Error err = removeFile(full);
    if (err && !base::Is(err, base::ErrNotExist)) return err;
    if (r.Flags & kFileLinked) released.push_back(r.SHA256);
    folders.push_back(base::DirName(full));
  }
  if (base::Error e = lib_.db()->dropFiles(ctx, game_.ID, dropped)) return e;
  pruneDirs(folders);

  // A placed file is on the disk only once its folder is: its name comes
  // by a rename (a copy, an unpacked file) or a hard link, and unpacked
  // files are written without a flush of their own. Before the records of a
  // batch are committed, one flush of the volume puts every file of the
  // batch on the disk, so no record ever describes a file that a power loss
  // could still take away, even with the database on another volume.
  // The files are placed by a few threads at once; a batch of records is
  // committed (after its flush) by the thread that fills it.
  struct pending {
    std::vector<fileRec> recs;
    bool unflushed = false;  // describes a file that may not be on the disk yet
  };
  std::mutex commitMu;
  auto record = [&](pending& p) -> base::Error {
    if (p.recs.empty()) return {};
    std::lock_guard<std::mutex> l(commitMu);
    if (p.unflushed)
      if (base::Error e = lib_.flushDisk(game_.Dir)) return e;
    return lib_.db()->putFiles(ctx, game_.ID, p.recs);
  };
  std::mutex mu, guardMu;
  pending batch;
  base::ParallelOptions o;
  o.threads = kPlaceWorkers;
  // The placements under way when one fails still end, under the run's own
  // context, and are recorded.
  base::Error err = base::ForEachParallel(ctx, s.todo.size(), o, [&](const base::Context&, size_t i, int) {
    const item& it = s.todo[i];
    fileRec rec;
    std::string rel;
    if (base::Error e = place(ctx, guard, guardMu, links, it, &rec, &rel)) return e;
    if (lib_.onPlaced) lib_.onPlaced(it.full);
    pending full;
    {
      std::lock_guard<std::mutex> l(mu);
      batch.unflushed = true;
      if (!rel.empty()) released.push_back(rel);
      batch.recs.push_back(std::move(rec));
      if (batch.recs.size() >= kRecordBatch) std::swap(full, batch);
    }
    if (base::Error e = record(full)) return e;
    track_->files += 1;
    return base::Error();
  });
  if (err) {
    // What is not recorded is looked at again by the next run.
    base::Drop(record(batch), "retried");
    return err;
  }
  if (base::Error e = record(batch)) return e;
  // The survey's records describe files as this run found them, which an
  // earlier run may have placed (or the player changed) without a flush
  // since: a record of a file whose rename a power loss could still take
  // back would, once that old file is back, make it pass for the player's
  // own, or trust it as the target's. They too come after a flush.
  const bool found = !s.recs.empty();
  pending rest{std::move(s.recs), found};
  if (base::Error e = record(rest)) return e;
  for (const std::string& h : released) {
    std::string p;
    if (!lib_.cache().Path(h, &p)) base::Drop(platform::fs::SetMode(p, platform::fs::kReadOnlyMode), "best_effort");
  }
  return lib_.cache().Touch(ctx, released);
}

base::Error runner::place(const base::Context& ctx, dirGuard& guard, std::mutex& guardMu,
                          bool links, const item& it, fileRec* rec, std::string* released) {
  const manifest::Entry& e = it.e;
  *rec = fileRec{it.key, e.Path, e.SHA256, e.Size, 0, entryFlags(e)};
  released->clear();
  {
    std::lock_guard<std::mutex> l(guardMu);
    if (base::Error err = guard.ensure(it.full)) return err;
  }
  struct stat st;
  if (!platform::fs::Lstat(it.full, &st)) {
    if (isDirEntry(st)) {
      if (::rmdir(it.full.c_str()) != 0)
        return NewProblem(kDisk, base::Sprintf("на месте файла %s лежит папка с файлами", e.Path));
    } else {
      if (base::Error err = removeFile(it.full); err && !base::Is(err, base::ErrNotExist))
        return err;
      *released = linkedBefore(it.key);
    }
  }
  if (e.Size == 0) {
    base::File f;
    if (base::Error err = base::File::OpenFile(it.full, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                                              platform::fs::kWritableMode, &f))
      return err;
    if (base::Error err = f.Close()) return err;
  } else if (e.Packed) {
    if (base::Error err = unpack(ctx, e, it.full)) return err;
  } else {
    std::string blob;
    if (base::Error err = lib_.cache().Path(e.SHA256, &blob)) return err;
    bool linked = false;
    if (links && !e.Keep && !platform::fs::HardLink(blob, it.full)) {
      linked = true;
      rec->Flags |= kFileLinked;
      base::Drop(platform::fs::SetMode(it.full, platform::fs::kReadOnlyMode), "best_effort");
    }
    if (!linked) {
      std::function<void()> opened;
      if (lib_.onCopying) opened = [&] { lib_.onCopying(it.full); };
      if (base::Error err = copyFile(ctx, blob, it.full, lib_.cache().tmpDir(), opened)) {
        struct stat bs;
        if (base::Is(err, base::ErrNotExist) && platform::fs::Lstat(blob, &bs))
          return NewProblem(kStorage, base::Sprintf("файл %s пропал из кэша", e.SHA256));
        return err;
      }
    }
  }
  if (base::Error err = platform::fs::Lstat(it.full, &st)) return err;
  rec->MTime = platform::fs::MTimeNanos(st);
  return {};
}

base::Error runner::finish(const base::Context& ctx, const manifest::Manifest& m) {
  std::string launch;
  manifest::Entry found;
  if (!job_.LaunchPath.empty() && m.Find(job_.LaunchPath, &found) && game_.Kind == apitypes::PackageKind::Client &&
      extOf(found.Path) == ".exe")
    launch = found.Path;
  std::vector<std::string> hashes;
  for (const manifest::Blob& b : m.Blobs()) hashes.push_back(b.SHA256);
  if (base::Error e = lib_.cache().Touch(ctx, hashes)) return e;
  const int64_t now = lib_.nowNanos();
  return lib_.db()->tx(ctx, [&](Tx& t) -> base::Error {
    if (base::Error e = t.Exec(
            "UPDATE games SET version_id = ?, version_number = ?, manifest_id = ?, total_bytes = ?, "
            "manifest = (SELECT manifest FROM jobs WHERE id = ?), "
            "launch_path = ?, launch_args = ?, updated_at = ?, "
            "installed_at = CASE WHEN installed_at = 0 THEN ? ELSE installed_at END "
            "WHERE id = ?",
            {job_.VersionID, job_.VersionNumber, job_.ManifestID, m.TotalSize(), job_.ID, launch,
             job_.LaunchArgs, now, now, game_.ID}))
      return base::Errorf("запись версии игры: %w", e);
    if (base::Error e = t.Exec("DELETE FROM jobs WHERE id = ?", {job_.ID}))
      return base::Errorf("снятие задачи с очереди: %w", e);
    return {};
  });
}

// ---- download -------------------------------------------------------------------------

class runner::grantSource {
 public:
  grantSource(const Grants& ask, std::function<base::WallTime()> now) : ask_(ask), now_(std::move(now)) {}

  base::Error get(const base::Context& ctx, DownloadPlan* out, int* serial) {
    std::lock_guard<std::mutex> l(mu_);
    if (!plan_.Grant.empty() && plan_.ExpiresAt.Wall() - now_() > std::chrono::minutes(2)) {
      *out = plan_;
      *serial = serial_;
      return {};
    }
    DownloadPlan p;
    base::Error err = ask_(ctx, &p);
    if (err) {
      if (base::Is(err, ErrSignIn) || ctx.Err()) return err;
      return NewProblem(kNetwork, err.Message());
    }
    plan_ = p;
    *out = plan_;
    *serial = ++serial_;
    return {};
  }

  void expire(int serial) {
    std::lock_guard<std::mutex> l(mu_);
    if (serial == serial_) plan_ = DownloadPlan{};
  }

 private:
  const Grants& ask_;
  std::function<base::WallTime()> now_;
  std::mutex mu_;
  DownloadPlan plan_;
  int serial_ = 0;
};

class runner::slowGuard {
 public:
  slowGuard(base::CancelFunc cancel, int64_t floor, base::Duration window)
      : cancel_(std::move(cancel)), floor_(floor), window_(window),
        since_(std::chrono::steady_clock::now()) {}

  void add(int64_t n) {
    std::lock_guard<std::mutex> l(mu_);
    got_ += n;
    auto now = std::chrono::steady_clock::now();
    if (now - since_ < window_) return;
    const double secs = std::chrono::duration<double>(now - since_).count();
    if (static_cast<double>(floor_) > static_cast<double>(got_) / secs) {
      tripped_ = true;
      cancel_();
      return;
    }
    since_ = now;
    got_ = 0;
  }
  bool slow() {
    std::lock_guard<std::mutex> l(mu_);
    return tripped_;
  }

 private:
  base::CancelFunc cancel_;
  int64_t floor_;
  base::Duration window_;
  std::mutex mu_;
  base::MonoTime since_;
  int64_t got_ = 0;
  bool tripped_ = false;
};

std::vector<apitypes::NodeAddr> runner::order(const std::vector<apitypes::NodeAddr>& nodes, int k) {
  if (nodes.size() < 2) return nodes;
  std::vector<apitypes::NodeAddr> rot, good, avoided;
  const size_t start = static_cast<size_t>(k) % nodes.size();
  for (size_t i = 0; i < nodes.size(); ++i) rot.push_back(nodes[(start + i) % nodes.size()]);
  std::lock_guard<std::mutex> l(slowMu_);
  const auto now = std::chrono::steady_clock::now();
  for (auto& n : rot) {
    auto it = slowNodes_.find(n.Name);
    (it != slowNodes_.end() && it->second > now ? avoided : good).push_back(n);
  }
  good.insert(good.end(), avoided.begin(), avoided.end());
  return good;
}

void runner::penalize(const std::string& name) {
  std::lock_guard<std::mutex> l(slowMu_);
  slowNodes_[name] = std::chrono::steady_clock::now() + std::chrono::minutes(10);
}

// Finished downloads wait in the cache's temporary folder (where a later run
// finds them and adopts them after hashing them again); a batch of them is
// flushed to the disk with one flush of the volume, then moved into place
// with its rows written in one transaction, so a recorded blob never has
// bytes that a power loss could still take away. Its name may be: the
// renames are not flushed before the rows, and a power loss can keep a row
// whose blob is back under its temporary name. That costs work, never a
// file: `Has` looks at the blob's file before it trusts a row (a missing one
// drops the row, and the blob is fetched or imported again), the library
// adopts the finished downloads left in the temporary folder when it opens,
// and the files placed from a blob are flushed, with everything else on the
// volume, before their records are written.
class runner::adopter {
 public:
  adopter(Cache& cache, const std::function<base::Error(const std::string&)>& flush)
      : cache_(cache), flush_(flush) {}

  base::Error add(const base::Context& ctx, const std::string& hash, const std::string& path,
                  int64_t size) {
    startWriteback(path);
    std::vector<Cache::Finished> take;
    {
      std::lock_guard<std::mutex> l(mu_);
      pending_.push_back(Cache::Finished{hash, path});
      bytes_ += size;
      if (pending_.size() < kAdoptBatch && bytes_ < kAdoptBatchBytes) return {};
      take.swap(pending_);
      bytes_ = 0;
    }
    return commit(ctx, take);
  }

  base::Error drain(const base::Context& ctx) {
    std::vector<Cache::Finished> take;
    {
      std::lock_guard<std::mutex> l(mu_);
      take.swap(pending_);
      bytes_ = 0;
    }
    return commit(ctx, take);
  }

 private:
  base::Error commit(const base::Context& ctx, const std::vector<Cache::Finished>& files) {
    if (files.empty()) return {};
    if (base::Error e = flush_(cache_.tmpDir())) return base::Errorf("перенос файла в кэш: %w", e);
    return cache_.AdoptFlushed(ctx, files);
  }

  Cache& cache_;
  const std::function<base::Error(const std::string&)>& flush_;
  std::mutex mu_;
  std::vector<Cache::Finished> pending_;
  int64_t bytes_ = 0;
};

base::Error runner::fetch(const base::Context& ctx, grantSource& grants, adopter& adopt, int k,
                          const std::string& hash, int64_t size) {
  std::string dest;
  if (base::Error e = lib_.cache().TempPath(hash, &dest)) return e;
  struct stat st;
  // A download that finished in an earlier run, which ended before the blob
  // was adopted: adopted now when intact, instead of being fetched again.
  if (!platform::fs::Lstat(dest, &st) && S_ISREG(st.st_mode) && st.st_size == size) {
    std::string sum;
    int64_t n = 0;
    base::Error herr = cas::HashFile(ctx, dest, &sum, &n);
    if (base::Error c = ctx.Err()) return c;
    if (!herr && sum == hash && n == size) {
      track_->bytes += size;
      return adopt.add(ctx, hash, dest, size);
    }
  }
  if (!platform::fs::Lstat(dest + ".tvnpart", &st))
    track_->bytes += std::min<int64_t>(st.st_size, size);
  int failed = 0, rejections = 0, slowLeft = -1;
  base::Error last;
  for (;;) {
    if (failed >= 4) return diagnose(last);
    DownloadPlan plan;
    int serial = 0;
    if (base::Error e = grants.get(ctx, &plan, &serial)) return e;
    if (plan.Nodes.empty()) return NewProblem(kStorage, "нет серверов, готовых отдавать файлы");
    auto [actx, acancel] = base::WithCancel(ctx);
    const Options o = lib_.options();
    if (slowLeft < 0) slowLeft = static_cast<int>(plan.Nodes.size()) - 1;
    std::unique_ptr<slowGuard> guard;
    if (slowLeft > 0 && o.SpeedLimit == 0 && lib_.slowFloor > 0)
      guard = std::make_unique<slowGuard>(acancel, lib_.slowFloor, lib_.slowWindow);
    const std::vector<apitypes::NodeAddr> nodes = order(plan.Nodes, k);
    std::string held;
    transfer::Watch w;
    const base::Context& attempt = actx;
    w.Received = [&](int n) {
      track_->bytes += n;
      track_->network += n;
      if (guard) guard->add(n);
      base::Drop(lib_.limit().wait(attempt, n), "cancelled");
    };
    w.Node = [&](const apitypes::NodeAddr& a) {
      if (!held.empty()) track_->end(held);
      held = a.Name;
      track_->begin(held);
    };
    transfer::Downloaded res;
    base::Error err =
        lib_.downloader().DownloadWatched(actx, nodes, plan.Grant, hash, size, dest, w, &res);
    if (!held.empty()) {
      track_->end(held);
      held.clear();
    }
    acancel();
    if (!err) return adopt.add(ctx, hash, dest, size);
    if (base::Error c = ctx.Err()) return c;
    if (guard && guard->slow()) {
      penalize(res.Node.Name.empty() ? nodes.front().Name : res.Node.Name);
      k++;
      slowLeft--;
      continue;
    }
    if (base::Is(err, transfer::ErrGrantExpired)) {
      grants.expire(serial);
      if (++rejections >= 3)
        return NewProblem(kStorage, base::Sprintf("серверы не принимают пропуск: %v", err));
      continue;
    }
    failed++;
    if (base::Error c = base::Sleep(ctx, failed * lib_.retryPause)) return c;
    k++;
    last = err;
  }
}

base::Error runner::download(const base::Context& ctx, const std::map<std::string, int64_t>& wanted,
                             const std::map<std::string, int64_t>& present) {
  std::vector<std::pair<std::string, int64_t>> list(wanted.begin(), wanted.end());
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  int64_t sum = 0, there = 0;
  for (const auto& [h, s] : list) sum += s;
  for (const auto& [h, s] : present) there += s;
  // The job's whole download, so that a resumed one goes on from where its
  // bar stood instead of starting over with what is left.
  const int64_t files = static_cast<int64_t>(list.size() + present.size());
  track_->enter(Phase::Downloading, files, sum + there);
  track_->files += static_cast<int64_t>(present.size());
  track_->bytes += there;
  grantSource grants(lib_.grants(), lib_.now);
  adopter adopt(lib_.cache(), lib_.flushCache);
  // The first failure cancels the other downloads; worker k starts at the
  // k-th node.
  base::ParallelOptions o;
  o.threads = lib_.options().Parallel;
  base::Error first = base::ForEachParallel(ctx, list.size(), o, [&](const base::Context& c, size_t i, int k) {
    if (base::Error e = fetch(c, grants, adopt, k, list[i].first, list[i].second)) return e;
    track_->files += 1;
    return base::Error();
  });
  // What finished before a failure or a cancellation is adopted all the same.
  base::Error last = adopt.drain(base::Context::Background());
  if (first) return first;
  if (base::Error c = ctx.Err()) return c;
  return last;
}

}  // namespace games
