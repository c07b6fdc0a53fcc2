/*
 * Drives the cache against real files and a real database in a fresh temporary folder, with a fake
 * clock for the use times. A typical test adopts content, changes the file, the row or the clock
 * behind the cache's back, calls one cache method, and compares its answer with what is then on
 * disk and in cache_blobs. Eviction goes by use time, so tests advance the clock between adoptions
 * where the order matters, and leave it still to produce ties. The program also replaces unlink,
 * whose hook lets a test step in between two removals.
 */
#include "client/games/cache.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/unprivileged.h"
#include "pkg/base/files.h"
#include "pkg/cas/cas.h"
#include "platform/fs/fs.h"

// Every unlink of this test program passes here, so a test can act right
// after the cache removed a blob (and before it goes on to the next).
namespace {
// Runs only after a successful unlink. A test that sets it must set it back to nullptr before the
// locals it captures go away, since later unlinks would call it too.
std::function<void(const std::string&)> afterUnlink;
}  // namespace

// A definition in the program itself is found before the C library's, so calls from the cache's
// code land here as well. RTLD_NEXT asks for the next definition in search order; calling unlink
// by name here would recurse without end.
extern "C" int unlink(const char* path) {
  using Fn = int (*)(const char*);
  static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "unlink"));
  int rc = real(path);
  if (rc == 0 && afterUnlink) afterUnlink(path);
  return rc;
}

namespace games {
namespace {

using namespace std::chrono_literals;
const base::Context bg = base::Context::Background();

// Truncates and rewrites an existing file in place, so other hard links to it see the new bytes as
// well. The unnamed stream closes at the end of the statement, so the bytes are written out before
// a caller sets the time or adopts the file.
void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// A file that cannot be opened reads as an empty string, so compare with non-empty content.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Uses lstat, so a folder or a dangling symbolic link at the path counts as existing too.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A folder that cannot be opened gives an empty set, the same as an empty one. The set makes
// comparisons independent of the order readdir returns.
std::set<std::string> list(const std::string& dir) {
  std::set<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.insert(e->d_name);
  ::closedir(d);
  return out;
}

int64_t nanos(base::WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Sets the access and the modification time alike. 1500000000 ns becomes 1 s and 500000000 ns; ns
// must not be negative, because the remainder would then be no valid nanosecond part. A failed
// ASSERT_EQ leaves only this helper, not the calling test.
void setMTime(const std::string& path, int64_t ns) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ns / 1000000000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
}

struct BlobRow {
  bool present = false;
  int64_t size = 0, mtime = 0, usedAt = 0;
};

class CacheTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the X's in place, so the template has to be a writable array. An Error counts
  // as true when it holds a failure, which is why success is asserted with ASSERT_FALSE
  // throughout.
  void SetUp() override {
    char tmpl[] = "/tmp/tavrin-cache-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ASSERT_FALSE(OpenDB(dir_ + "/app.db", &db_));
    ASSERT_FALSE(OpenCache(dir_ + "/cache", db_.get(), &cache_, clock_));
  }
  // The database is closed before its folder is deleted under it.
  void TearDown() override {
    EXPECT_FALSE(db_->Close());
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  // Puts content into the cache the way a finished download arrives.
  std::string adopt(const std::string& content) {
    // The hash is taken from the content itself, so the blob is intact by construction. The row's
    // use time is the fake clock's current time: two calls without an Advance between them tie.
    const std::string hash = cas::HashBytes(content);
    std::string tmp;
    EXPECT_FALSE(cache_->TempPath(hash, &tmp));
    writeFile(tmp, content);
    base::Error err = cache_->Adopt(bg, hash, tmp);
    EXPECT_FALSE(err) << err.Message();
    return hash;
  }
  std::string blobPath(const std::string& hash) {
    std::string p;
    EXPECT_FALSE(cache_->Path(hash, &p));
    return p;
  }
  // Any query error, a missing row included, gives present == false with the other fields at zero.
  BlobRow row(const std::string& hash) {
    BlobRow r;
    base::Error err = db_->run(bg, [&](Conn& c) {
      return c.QueryRow("SELECT size, mtime, used_at FROM cache_blobs WHERE sha256 = ?", {hash})
          .Scan({&r.size, &r.mtime, &r.usedAt});
    });
    r.present = !err;
    return r;
  }
  // Writes database rows only and makes no hard link: for the cache a blob is shared once
  // game_files names its hash this way. The game row is inserted with OR IGNORE so that several
  // blobs can be linked to the same game 1.
  void linkIntoGame(const std::string& hash) {
    ASSERT_FALSE(db_->tx(bg, [&](Tx& t) -> base::Error {
      if (base::Error e = t.Exec(
              "INSERT OR IGNORE INTO games (id, package_id, project_id, project_name, title, kind, "
              "dir) VALUES (1, 1, 1, 'p', 't', 'client', '/g')"))
        return e;
      // The size 1 is not the blob's. EvictionBySizeKeepsSharedBlobs still expects 100 shared
      // bytes, so that sum has to come from the sizes in cache_blobs.
      return t.Exec(
          "INSERT INTO game_files (game_id, key, path, sha256, size, mtime, flags) "
          "VALUES (1, ?, ?, ?, 1, 1, 4)",
          {hash, hash, hash});
    }));
  }

  // Members are destroyed in reverse order, so cache_ goes before the database and the clock it
  // refers to. Keep it declared last.
  std::string dir_;
  base::FakeClock clock_;
  std::unique_ptr<DB> db_;
  std::unique_ptr<Cache> cache_;
};

TEST_F(CacheTest, PathsAndBadHashes) {
  // 4 + 60 = 64 lower-case hex digits; "0a" and "1b" become the two folder levels.
  const std::string h = "0a1b" + std::string(60, 'c');
  std::string p;
  ASSERT_FALSE(cache_->Path(h, &p));
  EXPECT_EQ(p, dir_ + "/cache/blobs/0a/1b/" + h);
  ASSERT_FALSE(cache_->TempPath(h, &p));
  EXPECT_EQ(p, dir_ + "/cache/tmp/" + h);
  bool ok = true;
  // One digit short; the right length but upper case; and 6 + 58 = 64 characters that are not all
  // hex digits, so a length check alone would let the last one climb out of the folder.
  for (const std::string& bad : {std::string(63, 'a'), "0A1B" + std::string(60, 'c'),
                                 std::string("../../") + std::string(58, 'a')}) {
    EXPECT_EQ(cache_->Path(bad, &p), cas::ErrInvalidHash);
    EXPECT_EQ(cache_->TempPath(bad, &p), cas::ErrInvalidHash);
    EXPECT_EQ(cache_->Has(bg, bad, 1, &ok), cas::ErrInvalidHash);
    EXPECT_EQ(cache_->Remove(bg, bad), cas::ErrInvalidHash);
  }
}

TEST_F(CacheTest, AdoptRecordsTheBlob) {
  const std::string content = "blob content";
  const std::string hash = adopt(content);
  EXPECT_EQ(readFile(blobPath(hash)), content);
  struct stat st;
  ASSERT_EQ(::stat(blobPath(hash).c_str(), &st), 0);
  BlobRow r = row(hash);
  ASSERT_TRUE(r.present);
  EXPECT_EQ(r.size, static_cast<int64_t>(content.size()));
  // The row must hold the file's own time to the nanosecond, since Has compares the two. It comes
  // from the file system, while usedAt comes from the fake clock.
  EXPECT_EQ(r.mtime, platform::fs::MTimeNanos(st));
  EXPECT_EQ(r.usedAt, nanos(clock_.Now()));
  EXPECT_TRUE(list(dir_ + "/cache/tmp").empty());
}

TEST_F(CacheTest, AdoptReplacesAReadOnlyCopy) {
  const std::string content = "shared by a hard link";
  const std::string hash = cas::HashBytes(content);
  const std::string path = blobPath(hash);
  ASSERT_FALSE(base::MkdirAll(base::DirName(path), 0755));
  writeFile(path, "damaged copy");
  ASSERT_FALSE(platform::fs::HardLink(path, dir_ + "/game-file"));
  // The mode belongs to the file and not to the name, so the game's name becomes read-only too.
  ASSERT_FALSE(platform::fs::SetMode(path, 0444));

  std::string tmp;
  ASSERT_FALSE(cache_->TempPath(hash, &tmp));
  writeFile(tmp, content);
  ASSERT_FALSE(cache_->Adopt(bg, hash, tmp));
  EXPECT_EQ(readFile(path), content);
  EXPECT_EQ(readFile(dir_ + "/game-file"), "damaged copy");  // the old name keeps the old file
  EXPECT_FALSE(exists(tmp));
  EXPECT_TRUE(row(hash).present);
}

// On this system a rename replaces a read-only name whoever runs it, so the
// case above takes the same path under root. What can refuse the rename is
// the blob's folder (here immutable, which binds root too): Adopt fails then,
// and its retry leaves the shared copy (a game's file through a hard link)
// read-only.
TEST_F(CacheTest, AdoptIntoAnImmutableFolderFailsAndLeavesTheCopyAsItWas) {
  const std::string content = "new bytes";
  const std::string hash = cas::HashBytes(content);
  const std::string path = blobPath(hash);
  ASSERT_FALSE(base::MkdirAll(base::DirName(path), 0755));
  writeFile(path, "old copy");
  ASSERT_FALSE(platform::fs::HardLink(path, dir_ + "/game-file"));
  ASSERT_FALSE(platform::fs::SetMode(path, 0444));
  std::string tmp;
  ASSERT_FALSE(cache_->TempPath(hash, &tmp));
  writeFile(tmp, content);
  // The folder is locked only after the old copy, its link and the download exist, because nothing
  // can be created or renamed in it afterwards.
  const std::string folder = base::DirName(path);
  if (!testsupport::SetImmutable(folder, true)) GTEST_SKIP() << "no immutable attribute here (needs root and ext4 or alike)";
  base::Error err = cache_->Adopt(bg, hash, tmp);
  // Unlocked before any check that could end the test, or TearDown could not delete the folder.
  EXPECT_TRUE(testsupport::SetImmutable(folder, false));
  EXPECT_TRUE(err);
  struct stat st;
  // Looks through the game's name, which shares the file with the blob: a mode changed through the
  // blob's path would show here.
  ASSERT_EQ(::stat((dir_ + "/game-file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  EXPECT_EQ(readFile(dir_ + "/game-file"), "old copy");
}

// A cancellation in the middle of an eviction stops it before the next blob
// and reports the bytes freed so far, for Clear and for Clean alike.
TEST_F(CacheTest, CancelledEvictionReturnsWhatWasFreed) {
  for (bool clean : {false, true}) {
    SCOPED_TRACE(clean ? "Clean" : "Clear");
    // The suffix gives each round its own hashes and makes the sizes 11, 21 and 31.
    const std::string a = adopt(std::string(10, 'a') + (clean ? "1" : "0"));
    clock_.Advance(1s);
    const std::string b = adopt(std::string(20, 'b') + (clean ? "1" : "0"));
    clock_.Advance(1s);
    const std::string c = adopt(std::string(30, 'c') + (clean ? "1" : "0"));
    // Makes all three blobs older than the one minute given to Clean, so only the cancellation can
    // spare B and C.
    clock_.Advance(1h);
    auto [ctx, cancel] = base::WithCancel(bg);
    // Only a removed blob cancels; other unlinks, such as the database's own files, pass. The
    // init-capture copies cancel because C++17 does not let a lambda capture a structured binding
    // directly.
    afterUnlink = [&, cancel = cancel](const std::string& path) {
      if (path.find("/cache/blobs/") != std::string::npos) cancel();
    };
    int64_t freed = -1;
    base::Error err = clean ? cache_->Clean(ctx, std::chrono::minutes(1), 0, &freed) : cache_->Clear(ctx, &freed);
    afterUnlink = nullptr;
    EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.Message();
    // Just A, the least recently used: 10 + 1 bytes. Its row must be gone as well, although the
    // cancellation came right at its unlink.
    EXPECT_EQ(freed, 11);
    EXPECT_FALSE(exists(blobPath(a)));
    EXPECT_TRUE(exists(blobPath(b)));
    EXPECT_TRUE(exists(blobPath(c)));
    EXPECT_FALSE(row(a).present);
    EXPECT_TRUE(row(b).present);
    // Empties the cache so that the next round again starts with A as the oldest blob.
    EXPECT_FALSE(cache_->Clear(bg, &freed));
  }
}

TEST_F(CacheTest, HasTable) {
  const std::string content(1000, 'q');
  struct Case {
    const char* name;
    std::function<void(const std::string& hash, const std::string& path)> change;
    int64_t expected;  // the size asked for; 0 means the content's
    bool want;
    bool fileStays;
    bool rowStays;
  };
  const Case cases[] = {
      {"intact", [](auto&, auto&) {}, 0, true, true, true},
      {"missing file", [](auto&, const std::string& p) { ::unlink(p.c_str()); }, 0, false, false,
       false},
      {"folder in its place",
       [](auto&, const std::string& p) {
         ::unlink(p.c_str());
         ::mkdir(p.c_str(), 0755);
       },
       0, false, false, false},
      {"file without row",
       [this](const std::string& h, auto&) {
         // With no row to trust, Has must hash the file and write the row anew.
         EXPECT_FALSE(db_->run(bg, [&](Conn& c) { return c.Exec("DELETE FROM cache_blobs WHERE sha256 = ?", {h}); }));
       },
       0, true, true, true},
      {"changed mtime, same content",
       [this](auto&, const std::string& p) { setMTime(p, nanos(clock_.Now()) - 5000); }, 0, true,
       true, true},
      {"changed content",
       [](auto&, const std::string& p) {
         ::chmod(p.c_str(), 0644);
         // Again 1000 bytes, so the size cannot give the change away and only hashing does.
         writeFile(p, std::string(1000, 'x'));
       },
       0, false, false, false},
      {"other expected size", [](auto&, auto&) {}, 999, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string hash = adopt(content);
    const std::string path = blobPath(hash);
    c.change(hash, path);
    // Moves the clock off the adoption time, so a refreshed use time can be told from a kept one.
    clock_.Advance(1h);
    // Starts as the opposite of the expected answer, so an output left unset fails the case.
    bool ok = !c.want;
    base::Error err = cache_->Has(bg, hash, c.expected ? c.expected : 1000, &ok);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(ok, c.want);
    EXPECT_EQ(exists(path), c.fileStays);
    BlobRow r = row(hash);
    EXPECT_EQ(r.present, c.rowStays);
    if (c.rowStays) {
      struct stat st;
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(r.mtime, platform::fs::MTimeNanos(st));  // refreshed after hashing
      // Trusted without hashing keeps the use time; hashing again refreshes it.
      const bool trusted = std::string(c.name) == "intact";
      // For "intact" the use time is still an hour old; in the other cases that keep their row it
      // must be the current time.
      EXPECT_EQ(r.usedAt == nanos(clock_.Now()), !trusted);
    }
    // All cases share one content and so one hash; this clears it for the next adoption.
    EXPECT_FALSE(cache_->Remove(bg, hash));
  }
}

TEST_F(CacheTest, HasTrustsAMatchingRowWithoutHashing) {
  const std::string hash = adopt("original!");
  const std::string path = blobPath(hash);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const int64_t used = row(hash).usedAt;
  // Same size and time: not read again, so even other bytes pass.
  ::chmod(path.c_str(), 0644);
  // Both texts have 9 bytes. The write changes the modification time, so it is put back afterwards
  // to agree with the row.
  writeFile(path, "tampered!");
  setMTime(path, platform::fs::MTimeNanos(st));
  clock_.Advance(1h);
  bool ok = false;
  ASSERT_FALSE(cache_->Has(bg, hash, 9, &ok));
  EXPECT_TRUE(ok);
  EXPECT_EQ(row(hash).usedAt, used);
}

TEST_F(CacheTest, HashingStopsAtCancel) {
  const std::string hash = adopt("abc");
  // Without a row Has cannot answer from size and time and has to hash.
  EXPECT_FALSE(db_->run(bg, [&](Conn& c) { return c.Exec("DELETE FROM cache_blobs"); }));
  auto [ctx, cancel] = base::WithCancel(bg);
  cancel();
  bool ok = true;
  base::Error err = cache_->Has(ctx, hash, 3, &ok);
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.Message();
  EXPECT_FALSE(ok);
  // Being cancelled says nothing about the content, so the blob must not be removed as damaged.
  EXPECT_TRUE(exists(blobPath(hash)));
}

TEST_F(CacheTest, Import) {
  const std::string content = "file of the client folder";
  const std::string hash = cas::HashBytes(content);
  const int64_t size = static_cast<int64_t>(content.size());
  struct Case {
    const char* name;
    std::string source;
    std::map<std::string, int64_t> wanted;
    std::string wantHash;
    bool adopted;
  };
  // The content has 25 bytes, so Import reads at most 26 of this: the content and the "+". That
  // one extra byte is what makes the hash differ from the wanted one.
  const std::string longer = content + "+tail";
  // The adopted case has to stay last: the earlier ones check that no blob exists, and the mode
  // check after the loop needs it.
  const Case cases[] = {
      {"not wanted", content, {{std::string(64, 'e'), size}}, hash, false},
      {"wanted with another size", content, {{hash, size + 1}}, hash, false},
      {"longer source", longer, {{hash, size}}, cas::HashBytes(longer.substr(0, content.size() + 1)),
       false},
      {"wanted", content, {{hash, size}}, hash, true},
  };
  // The bytes of a client folder's file, which may be anything the player
  // keeps there, go into a temporary file that only the owner may read; the
  // blob they make, once its hash is wanted, is 0644 like any other.
  class watchingReader : public base::Reader {
   public:
    watchingReader(const std::string& data, std::string tmp) : src_(data), tmp_(std::move(tmp)) {}
    // Looks into the temporary folder before handing out bytes, the one moment the test can see
    // the file while the import is running.
    base::Error Read(char* buf, size_t len, size_t* n) override {
      for (const std::string& name : list(tmp_)) {
        struct stat st;
        if (::lstat((tmp_ + "/" + name).c_str(), &st) == 0) modes.insert(st.st_mode & 0777);
      }
      return src_.Read(buf, len, n);
    }
    std::set<mode_t> modes;

   private:
    base::StringReader src_;
    std::string tmp_;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    watchingReader src(c.source, dir_ + "/cache/tmp");
    int64_t progressed = 0;
    std::string got;
    bool adopted = !c.adopted;
    base::Error err = cache_->Import(bg, src, size, c.wanted,
                                     [&](int64_t n) { progressed += n; }, &got, &adopted);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(got, c.wantHash);
    EXPECT_EQ(adopted, c.adopted);
    // Progress comes in increments that add up to the bytes read: 25, or 26 for the longer source.
    EXPECT_EQ(progressed, std::min<int64_t>(static_cast<int64_t>(c.source.size()), size + 1));
    EXPECT_TRUE(list(dir_ + "/cache/tmp").empty());
    EXPECT_EQ(exists(blobPath(hash)), c.adopted);
    EXPECT_EQ(row(hash).present, c.adopted);
    // An exact set, so it also proves that the temporary file already existed during a read.
    EXPECT_EQ(src.modes, std::set<mode_t>{0600});
  }
  struct stat st;
  ASSERT_EQ(::stat(blobPath(hash).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A cancelled import leaves nothing either.
  auto [ctx, cancel] = base::WithCancel(bg);
  cancel();
  base::StringReader src(content);
  std::string got;
  bool adopted = true;
  EXPECT_TRUE(base::Is(cache_->Import(ctx, src, size, {}, nullptr, &got, &adopted), base::ErrCanceled));
  EXPECT_FALSE(adopted);
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(list(dir_ + "/cache/tmp").empty());
}

TEST_F(CacheTest, EvictionBySizeKeepsSharedBlobs) {
  const std::string a = adopt(std::string(10, 'a'));
  clock_.Advance(1s);
  const std::string b = adopt(std::string(20, 'b'));
  clock_.Advance(1s);
  const std::string c = adopt(std::string(30, 'c'));
  clock_.Advance(1s);
  const std::string shared = adopt(std::string(100, 's'));
  linkIntoGame(shared);

  CacheStats st;
  ASSERT_FALSE(cache_->Stats(bg, &st));
  EXPECT_EQ(st.files, 4);
  EXPECT_EQ(st.bytes, 160);
  EXPECT_EQ(st.sharedBytes, 100);

  int64_t freed = -1;
  // Two zeros mean no limit of either kind, so nothing goes.
  ASSERT_FALSE(cache_->Clean(bg, 0s, 0, &freed));
  EXPECT_EQ(freed, 0);
  // over = 160 - 100 - 25 = 35: A and B free 30, still short, then C.
  ASSERT_FALSE(cache_->Clean(bg, 0s, 25, &freed));
  // Whole blobs are removed until the excess is covered, so 60 bytes go where 35 would do.
  EXPECT_EQ(freed, 60);
  for (const std::string& h : {a, b, c}) {
    EXPECT_FALSE(exists(blobPath(h)));
    EXPECT_FALSE(row(h).present);
  }
  EXPECT_TRUE(exists(blobPath(shared)));
  ASSERT_FALSE(cache_->Clear(bg, &freed));
  EXPECT_EQ(freed, 0);
  EXPECT_TRUE(row(shared).present);
}

TEST_F(CacheTest, EvictionByAgeAndTies) {
  const std::string old1 = adopt("old one");
  const std::string old2 = adopt("old two");  // same use time: hash order decides
  clock_.Advance(48h);
  const std::string fresh = adopt("fresh");
  clock_.Advance(1h);
  // A limit that the first of the tied blobs already reaches.
  int64_t freed = 0;
  ASSERT_FALSE(cache_->Touch(bg, {}));
  ASSERT_FALSE(cache_->Clean(bg, 24h, 0, &freed));
  // Both old blobs have 7 bytes and are 49 hours old; the fresh one is 1 hour old.
  EXPECT_EQ(freed, 14);
  EXPECT_FALSE(exists(blobPath(old1)));
  EXPECT_FALSE(exists(blobPath(old2)));
  EXPECT_TRUE(exists(blobPath(fresh)));

  const std::string x = adopt("xxxxxxxx");
  const std::string y = adopt("yyyyyyyy");
  // Touching fresh gives it the same use time as x and y, since the clock has not moved. The
  // second hash has no blob, which Touch accepts.
  ASSERT_FALSE(cache_->Touch(bg, {fresh, std::string(64, '0')}));
  // 5 + 8 + 8 = 21, less the limit of 13, leaves 8 to free. All three tie, so hash order decides
  // and one 8-byte blob is enough. Other contents could change the outcome, for instance if the
  // hash of fresh sorted first.
  ASSERT_FALSE(cache_->Clean(bg, 0s, 8 + 5, &freed));  // 21 unshared bytes, 8 over
  EXPECT_EQ(freed, 8);
  const std::string first = std::min(x, y), second = std::max(x, y);
  EXPECT_FALSE(exists(blobPath(first)));
  EXPECT_TRUE(exists(blobPath(second)));
  EXPECT_TRUE(exists(blobPath(fresh)));
}

TEST_F(CacheTest, RemoveOfAGoneBlobSucceeds) {
  const std::string hash = adopt("gone");
  ::unlink(blobPath(hash).c_str());
  // The file is already gone, yet the row still has to be deleted.
  EXPECT_FALSE(cache_->Remove(bg, hash));
  EXPECT_FALSE(row(hash).present);
}

TEST_F(CacheTest, CleanTempByAge) {
  const std::string tmp = dir_ + "/cache/tmp";
  const int64_t now = nanos(clock_.Now());
  const int64_t day = 24LL * 3600 * 1000000000;
  const std::string finished(64, 'a');
  struct File {
    std::string name;
    // In nanoseconds, so the 1 below is a file barely older than now.
    int64_t age;
  };
  const File files[] = {
      {std::string(64, 'b') + ".tvnpart", 13 * day},
      {"import-x1.part", 15 * day},
      {"unpack-x2.part", 1},
      {finished, 30 * day},
      {"link-x3.probe", 30 * day},
  };
  for (const File& f : files) {
    writeFile(tmp + "/" + f.name, "x");
    // Times are set relative to the fake clock, which CleanTemp measures age by; the times the
    // files got when written are the real ones.
    setMTime(tmp + "/" + f.name, now - f.age);
  }
  // A folder with a matching name and age, to show that only files are deleted.
  ASSERT_EQ(::mkdir((tmp + "/old.part").c_str(), 0755), 0);
  setMTime(tmp + "/old.part", now - 30 * day);

  // A finished download left behind ("tmp/<hash>") goes by age like the
  // partial ones; other names and folders stay.
  cache_->CleanTemp(14 * 24h);
  EXPECT_EQ(list(tmp), (std::set<std::string>{std::string(64, 'b') + ".tvnpart", "unpack-x2.part", "link-x3.probe",
                                              "old.part"}));
  // With no minimum age the 13-day file and the one that is 1 ns old both go, while the probe and
  // the folder stay whatever their age.
  cache_->CleanTemp(0s);
  EXPECT_EQ(list(tmp), (std::set<std::string>{"link-x3.probe", "old.part"}));
}

}  // namespace
}  // namespace games
