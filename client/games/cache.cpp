/*
 * Keeps files on disk under paths derived from their hash, with a row in cache_blobs for the size,
 * mtime and last use of each. New bytes arrive in the tmp folder and become blobs through
 * AdoptFlushed, which renames them and then writes their rows; Adopt, Import and AdoptTemp all end
 * there. The file counts for more than the row: Has hashes a blob whose row is absent or out of
 * step and then repairs the row or drops both. Clean and Clear free space through evict, least
 * recently used first, and pass over blobs that game_files marks with flags & 4.
 */
#include "client/games/cache.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "client/games/paths.h"
#include "pkg/base/files.h"
#include "pkg/base/format.h"
#include "pkg/cas/cas.h"
#include "platform/fs/fs.h"

namespace games {

namespace {

// The length is compared first, since the subtraction would wrap round for a name shorter than the
// suffix.
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// Both folders lie under one root because adoption moves files with rename, which does not work
// across file systems. On failure out is left as it was.
base::Error OpenCache(const std::string& root, DB* db, std::unique_ptr<Cache>* out,
                      base::Clock& clock) {
  std::string blobs = base::JoinPath(root, "blobs");
  std::string tmp = base::JoinPath(root, "tmp");
  for (const std::string& dir : {blobs, tmp})
    if (base::Error e = base::MkdirAll(dir, platform::fs::kFolderMode))
      return base::Errorf("папка кэша: %w", e);
  out->reset(new Cache(std::move(blobs), std::move(tmp), db, clock));
  return {};
}

// Nanoseconds since the clock's epoch. CleanTemp compares this with file mtimes, so both have to
// count from the same moment.
int64_t Cache::nowNanos() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now_.Now().time_since_epoch())
      .count();
}

base::Error Cache::Path(const std::string& hash, std::string* out) const {
  std::string rel;
  if (base::Error e = cas::RelPath(hash, &rel)) return e;
  *out = base::JoinPath(blobs_, rel);
  return {};
}

// The temporary name is the bare hash, with no suffix. AdoptTemp and CleanTemp recognise such
// files by that.
base::Error Cache::TempPath(const std::string& hash, std::string* out) const {
  if (!cas::ValidHash(hash)) return cas::ErrInvalidHash;
  *out = base::JoinPath(tmp_, hash);
  return {};
}

void Cache::forget(const base::Context& ctx, const std::string& hash) {
  // A row left behind is looked at again, and dropped, by the next check.
  base::Drop(db_->run(ctx, [&](Conn& c) { return c.Exec("DELETE FROM cache_blobs WHERE sha256 = ?", {hash}); }),
             "retried");
}

// Writing a hash that already has a row refreshes the row, including its time of use, instead of
// failing.
base::Error Cache::remember(const base::Context& ctx, const std::string& hash, int64_t size,
                            int64_t mtime) {
  const int64_t now = nowNanos();
  base::Error err = db_->run(ctx, [&](Conn& c) {
    return c.Exec(
        "INSERT INTO cache_blobs (sha256, size, mtime, used_at) VALUES (?, ?, ?, ?) "
        "ON CONFLICT (sha256) DO UPDATE SET size = excluded.size, mtime = excluded.mtime, "
        "used_at = excluded.used_at",
        {hash, size, mtime, now});
  });
  if (err) return base::Errorf("запись о файле кэша: %w", err);
  return {};
}

// A miss is ok = false without an error; an error before ok is set means the blob could not be
// judged. The cheap comparison with the row comes first and the file is hashed only when that
// fails, so a changed mtime costs one full read.
base::Error Cache::Has(const base::Context& ctx, const std::string& hash, int64_t size, bool* ok) {
  *ok = false;
  std::string path;
  if (base::Error e = Path(hash, &path)) return e;
  struct stat st;
  // Lstat does not follow links, so a symlink at the blob's path fails the regular file test
  // below.
  if (base::Error e = platform::fs::Lstat(path, &st)) {
    if (!base::Is(e, base::ErrNotExist)) return e;
    forget(ctx, hash);
    return {};
  }
  if (!S_ISREG(st.st_mode)) {
    base::Drop(removeFile(path), "retried");  // adopting the blob again replaces it or fails
    forget(ctx, hash);
    return {};
  }
  int64_t rowSize = 0, rowMTime = 0;
  bool haveRow = false;
  base::Error err = db_->run(ctx, [&](Conn& c) {
    return c.QueryRow("SELECT size, mtime FROM cache_blobs WHERE sha256 = ?", {hash})
        .Scan({&rowSize, &rowMTime});
  });
  // A missing row is no failure: the blob may have been moved in without its row being written,
  // and hashing settles it.
  if (err && !base::Is(err, ErrNoRows)) return base::Errorf("чтение записи о файле кэша: %w", err);
  haveRow = !err;
  // The row, the disk and the caller must agree. If all say 100 bytes but the mtime has moved, the
  // contents are read again.
  if (haveRow && rowSize == size && st.st_size == size &&
      platform::fs::MTimeNanos(st) == rowMTime) {
    *ok = true;
    return {};
  }
  std::string sum;
  int64_t n = 0;
  if (base::Error e = cas::HashFile(ctx, path, &sum, &n)) {
    // When the caller has given up, report that rather than the read error it caused.
    if (base::Error c = ctx.Err()) return c;
    return e;
  }
  if (sum == hash && n == size) {
    // Looked at again so that the row gets the mtime as it is after hashing. ok is set before the
    // row is written, so a database error can come back together with ok = true.
    if (base::Error e = platform::fs::Lstat(path, &st)) return e;
    *ok = true;
    return remember(ctx, hash, st.st_size, platform::fs::MTimeNanos(st));
  }
  // Reached also when the hash is right but the caller's size is not.
  base::Drop(removeFile(path), "retried");  // adopting the blob again replaces it
  forget(ctx, hash);
  return {};
}

base::Error Cache::Adopt(const base::Context& ctx, const std::string& hash,
                         const std::string& file) {
  // The bytes reach the disk before the blob gets its name and its row: after
  // a power loss the blob path is either absent or complete.
  if (base::Error e = platform::fs::SyncPath(file)) return base::Errorf("перенос файла в кэш: %w", e);
  return AdoptFlushed(ctx, {Finished{hash, file}});
}

// The files must already be flushed to disk. They are moved one by one and their rows written in
// one transaction. The first failure stops the moving, but files moved before it still get rows:
// if the second of three fails, the first is recorded, the third stays where it was and the error
// is returned.
base::Error Cache::AdoptFlushed(const base::Context& ctx, const std::vector<Finished>& files) {
  struct row {
    // Points into files, which outlives the rows.
    const std::string* hash;
    int64_t size;
    int64_t mtime;
  };
  std::vector<row> rows;
  rows.reserve(files.size());
  base::Error err;
  for (const Finished& f : files) {
    std::string path;
    if ((err = Path(f.hash, &path))) break;
    if (base::Error e = base::MkdirAll(base::DirName(path), platform::fs::kFolderMode)) {
      err = base::Errorf("папка кэша: %w", e);
      break;
    }
    if (::rename(f.path.c_str(), path.c_str()) != 0) {
      base::Drop(removeFile(path), "retried");  // the second rename says what is wrong
      if (::rename(f.path.c_str(), path.c_str()) != 0) {
        // errno belongs to the second rename; removeFile may have changed the first one's.
        err = base::Errorf("перенос файла в кэш: %w",
                           base::PathErr("rename", f.path + " " + path, errno));
        break;
      }
    }
    struct stat st;
    if ((err = platform::fs::Lstat(path, &st))) break;
    rows.push_back(row{&f.hash, static_cast<int64_t>(st.st_size), platform::fs::MTimeNanos(st)});
  }
  // With an empty list err is empty too, so that counts as success.
  if (rows.empty()) return err;
  const int64_t now = nowNanos();
  base::Error txErr = db_->tx(ctx, [&](Tx& t) -> base::Error {
    Stmt st;
    if (base::Error e = t.Prepare(
            "INSERT INTO cache_blobs (sha256, size, mtime, used_at) VALUES (?, ?, ?, ?) "
            "ON CONFLICT (sha256) DO UPDATE SET size = excluded.size, mtime = excluded.mtime, "
            "used_at = excluded.used_at",
            &st))
      return e;
    for (const row& r : rows)
      if (base::Error e = st.Exec({*r.hash, r.size, r.mtime, now})) return e;
    return {};
  });
  // A database error takes the place of an earlier move error. The moved blobs stay, and Has will
  // hash them and write their rows.
  if (txErr) return base::Errorf("запись о файле кэша: %w", txErr);
  return err;
}

// Copies src into a temporary file while hashing it, and adopts it only if wanted lists that hash
// with that length. A file nobody wants is not an error: hash is filled in, adopted stays false
// and the copy is deleted.
base::Error Cache::Import(const base::Context& ctx, base::Reader& src, int64_t size,
                          const std::map<std::string, int64_t>& wanted,
                          const std::function<void(int64_t)>& progress, std::string* hash,
                          bool* adopted) {
  hash->clear();
  *adopted = false;
  // mkstemps replaces the six X in place, so the string must be writable; the 5 is the length of
  // ".part". DropLeftovers finds the file by this prefix and suffix if the process dies.
  std::string tmpl = base::JoinPath(tmp_, "import-XXXXXX.part");
  int fd = ::mkstemps(tmpl.data(), 5);
  if (fd < 0) return base::Errorf("временный файл кэша: %w", base::PathErr("open", tmpl, errno));
  // The bytes may be anything the player keeps in the client folder: until
  // their hash is one the job wants, the file stays the owner's alone
  // (mkstemps makes it 0600). Adopted, it is a blob like any other.
  bool closed = false, kept = false;
  // Holds references to the flags, so each early return sees their latest values.
  struct cleanup {
    int fd;
    const std::string& path;
    bool& closed;
    bool& kept;
    ~cleanup() {
      if (!closed) ::close(fd);
      if (!kept) ::unlink(path.c_str());
    }
  } guard{fd, tmpl, closed, kept};

  class fdWriter : public base::Writer {
   public:
    fdWriter(int fd, const std::string& path) : fd_(fd), path_(path) {}
    base::Error Write(const char* data, size_t len) override {
      if (int err = base::WriteAll(fd_, std::string_view(data, len))) return base::PathErr("write", path_, err);
      return {};
    }

   private:
    int fd_;
    const std::string& path_;
  } file(fd, tmpl);

  hasher digest;
  teeWriter both(file, digest);
  // One byte beyond the expected size is enough to notice a longer source: with size 100, a file
  // of 150 bytes stops at 101 and cannot match a wanted length of 100.
  base::LimitReader limited(src, size + 1);
  countingReader counted(ctx, limited, progress);
  auto buf = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
  int64_t n = 0;
  if (base::Error e = base::CopyBuffer(both, counted, buf.get(), kCopyBuffer, &n)) return e;
  *hash = digest.sum();

  auto it = wanted.find(*hash);
  if (it == wanted.end() || it->second != n) return {};
  ::fchmod(fd, platform::fs::kWritableMode);
  // Set before the call, so that the guard does not close the descriptor a second time even if
  // close fails.
  closed = true;
  if (::close(fd) != 0) return base::PathErr("close", tmpl, errno);
  if (base::Error e = Adopt(ctx, *hash, tmpl)) return e;
  // Until here the guard unlinks the temporary name. If Adopt moved the file and failed on the
  // row, nothing is left under that name and the blob survives.
  kept = true;
  *adopted = true;
  return {};
}

// The row goes first. If deleting the file then fails, a blob without a row remains, which Has can
// check again. A file that is already gone counts as removed.
base::Error Cache::Remove(const base::Context& ctx, const std::string& hash) {
  std::string path;
  if (base::Error e = Path(hash, &path)) return e;
  forget(ctx, hash);
  base::Error err = removeFile(path);
  if (err && !base::Is(err, base::ErrNotExist)) return err;
  return {};
}

// The whole batch gets one time of use. A hash without a row matches nothing and is passed over.
base::Error Cache::Touch(const base::Context& ctx, const std::vector<std::string>& hashes) {
  if (hashes.empty()) return {};
  const int64_t now = nowNanos();
  return db_->tx(ctx, [&](Tx& t) -> base::Error {
    Stmt st;
    if (base::Error e = t.Prepare("UPDATE cache_blobs SET used_at = ? WHERE sha256 = ?", &st))
      return e;
    for (const std::string& h : hashes)
      if (base::Error e = st.Exec({now, h})) return e;
    return {};
  });
}

// bytes includes sharedBytes. The sums are wrapped in coalesce because over an empty table they
// are NULL. The IN test counts a blob once, however many game files refer to it.
base::Error Cache::Stats(const base::Context& ctx, CacheStats* out) {
  base::Error err = db_->run(ctx, [&](Conn& c) {
    return c
        .QueryRow(
            "SELECT count(*), coalesce(sum(size), 0), coalesce(sum(CASE WHEN sha256 IN "
            "(SELECT sha256 FROM game_files WHERE flags & 4 <> 0) THEN size ELSE 0 END), 0) "
            "FROM cache_blobs")
        .Scan({&out->files, &out->bytes, &out->sharedBytes});
  });
  if (err) return base::Errorf("подсчёт кэша: %w", err);
  return {};
}

// Deletes blobs in order of last use until freed reaches limit; a negative limit means no limit.
// arg matters only for usedBefore. Blobs are removed whole, so limit 150 with three blobs of 100
// removes two and frees 200.
base::Error Cache::evict(const base::Context& ctx, evictWhen when, int64_t arg, int64_t limit,
                         int64_t* freed) {
  *freed = 0;
  struct candidate {
    std::string hash;
    int64_t size;
  };
  std::vector<candidate> list;
  base::Error err = db_->run(ctx, [&](Conn& c) -> base::Error {
    static const std::string head =
        "SELECT sha256, size FROM cache_blobs WHERE NOT (sha256 IN (SELECT sha256 FROM game_files "
        "WHERE flags & 4 <> 0)) AND ";
    // The hash settles equal times, which are common since Touch stamps a whole batch alike.
    static const std::string tail = " ORDER BY used_at, sha256";
    Rows rows;
    // "1 = 1" is there because the head ends in AND.
    base::Error e = when == evictWhen::usedBefore ? c.Query(head + "used_at < ?" + tail, {arg}, &rows)
                                                  : c.Query(head + "1 = 1" + tail, {}, &rows);
    if (e) return base::Errorf("чтение кэша: %w", e);
    while (rows.Next()) {
      candidate cd;
      if (base::Error se = rows.Scan({&cd.hash, &cd.size})) return se;
      list.push_back(std::move(cd));
    }
    return rows.Err();
  });
  if (err) return err;
  // The list is complete before the first removal, so rows are not deleted under an open query.
  for (const candidate& cd : list) {
    if (limit >= 0 && *freed >= limit) break;
    if (base::Error e = ctx.Err()) return e;
    // A blob that cannot be removed is passed over and not counted, so later ones make up for it.
    if (!Remove(ctx, cd.hash)) *freed += cd.size;
  }
  return {};
}

// The age pass runs first, and the size pass measures what it left. Zero or less switches a pass
// off. freed is the sum of both, and is right on an error as well.
base::Error Cache::Clean(const base::Context& ctx, base::Duration maxAge, int64_t maxBytes,
                         int64_t* freed) {
  *freed = 0;
  if (maxAge > base::Duration::zero()) {
    int64_t n = 0;
    if (base::Error e = evict(ctx, evictWhen::usedBefore, nowNanos() - maxAge.count(), -1, &n)) {
      *freed += n;  // those blobs are gone even though the rest was stopped
      return e;
    }
    *freed += n;
  }
  if (maxBytes > 0) {
    CacheStats st;
    if (base::Error e = Stats(ctx, &st)) return e;
    // Shared blobs are left out of the count, as evict would not remove them. With 1000 bytes in
    // all, 300 shared and a limit of 500, 200 must go.
    const int64_t over = st.bytes - st.sharedBytes - maxBytes;
    if (over > 0) {
      int64_t n = 0;
      base::Error e = evict(ctx, evictWhen::always, 0, over, &n);
      *freed += n;
      if (e) return e;
    }
  }
  return {};
}

base::Error Cache::Clear(const base::Context& ctx, int64_t* freed) {
  return evict(ctx, evictWhen::always, 0, -1, freed);
}

// Deletes old temporary files by mtime. Names of no known form are left alone, and an unreadable
// folder is simply skipped.
void Cache::CleanTemp(base::Duration maxAge) {
  DIR* d = ::opendir(tmp_.c_str());
  if (!d) return;
  const int64_t cutoff = nowNanos() - maxAge.count();
  std::vector<std::string> doomed;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // Both suffixes are needed: "x.tvnpart" ends in "npart", without the dot that ".part" asks
    // for.
    if (!endsWith(name, ".tvnpart") && !endsWith(name, ".part") && !cas::ValidHash(name)) continue;
    const std::string path = base::JoinPath(tmp_, name);
    struct stat st;
    // Lstat gives an error when the file has vanished meanwhile; folders are not touched.
    if (platform::fs::Lstat(path, &st) || S_ISDIR(st.st_mode)) continue;
    if (platform::fs::MTimeNanos(st) < cutoff) doomed.push_back(path);
  }
  ::closedir(d);
  for (const std::string& p : doomed) ::unlink(p.c_str());
}

// There is no age check here, so an Import still copying would lose its file. Call this only while
// no such work is running.
void Cache::DropLeftovers() {
  DIR* d = ::opendir(tmp_.c_str());
  if (!d) return;
  std::vector<std::string> doomed;
  while (dirent* e = ::readdir(d)) {
    // Points into the directory entry, which the next readdir may overwrite; names to keep are
    // copied.
    const std::string_view name = e->d_name;
    if (!endsWith(name, ".part")) continue;
    for (std::string_view prefix : {"copy-", "unpack-", "import-"})
      if (name.substr(0, prefix.size()) == prefix) {
        doomed.push_back(base::JoinPath(tmp_, std::string(name)));
        break;
      }
  }
  ::closedir(d);
  for (const std::string& p : doomed) {
    struct stat st;
    if (!platform::fs::Lstat(p, &st) && !S_ISDIR(st.st_mode)) ::unlink(p.c_str());
  }
}

// Takes in files left in tmp under a bare hash. Each is hashed first, because the name alone does
// not prove that the contents are complete; one that does not match its name is deleted.
void Cache::AdoptTemp(const base::Context& ctx) {
  DIR* d = ::opendir(tmp_.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d))
    if (cas::ValidHash(e->d_name)) names.push_back(e->d_name);
  ::closedir(d);
  for (const std::string& hash : names) {
    if (ctx.Err()) return;
    const std::string path = base::JoinPath(tmp_, hash);
    struct stat st;
    if (platform::fs::Lstat(path, &st) || !S_ISREG(st.st_mode)) continue;
    std::string sum;
    int64_t n = 0;
    // A cancelled hash says nothing about the file, so leave before the line below would delete
    // it.
    if (cas::HashFile(ctx, path, &sum, &n) && ctx.Err()) return;
    if (sum != hash || Adopt(ctx, hash, path)) ::unlink(path.c_str());
  }
}

}  // namespace games
