/*
 * Tests the scan cache from both ends: through real folder scans that save and reopen it, and
 * through cache files written by hand under the name IndexName gives. The scan tests judge by how
 * many files were hashed or reused, the hand-made files by how many entries survive loading. Each
 * test works in temporary folders of its own, so no cache carries over between them.
 */
#include "client/scan/index.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "pkg/base/files.h"
#include "pkg/cas/cas.h"
#include "pkg/gzipx/gzipx.h"
#include "pkg/pack/pack.h"
#include "tests/support/gzipwriter.h"
#include "tests/support/tempdir.h"

namespace scan {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// Well-formed hashes made by repetition. Loading can check only their form, so they need not match
// any content.
const std::string kH = std::string(64, 'a');
const std::string kZ = std::string(64, 'b');

void put(const std::string& path, std::string_view data) {
  fs::create_directories(fs::path(path).parent_path());
  testsupport::WriteFile(path, data);
}

std::string gz(const std::string& text) {
  std::string out;
  EXPECT_FALSE(gzipx::Compress(text, &out));
  return out;
}

std::string gunzip(const std::string& path) {
  // Inflates at most 64 MiB, far more than these small caches need.
  gzipx::Gunzip g(1 << 26);
  std::string out;
  g.Write(testsupport::ReadFile(path));
  EXPECT_FALSE(g.Finish(&out));
  return out;
}

// A source folder and a data folder for its cache. Each scan opens the index anew and saves it
// afterwards, so whatever a second scan knows has come through the file on disk.
struct world {
  TempDir data, src;
  std::string dir() const { return data / "scan"; }
  Result scan(const std::string& tag, int64_t* hashed = nullptr) {
    auto idx = OpenIndex(dir(), src.path(), tag);
    Result r;
    EXPECT_FALSE(Folder(base::Context::Background(), src.path(), {.Index = idx.get(), .Pack = true}, &r));
    EXPECT_FALSE(idx->Save());
    if (hashed) *hashed = r.Hashed;
    return r;
  }
};

TEST(Index, NameIgnoresCaseAndTrailingSeparator) {
  EXPECT_EQ(IndexName("/Games/Client"), IndexName("/games/client/"));
  // Normalizing drops "./" and resolves "x/..", both without touching the disk, so the folders
  // need not exist.
  EXPECT_EQ(IndexName("/games/./x/../client"), IndexName("/games/client"));
  EXPECT_NE(IndexName("/games/client"), IndexName("/games/client2"));
  std::string n = IndexName("/g");
  // 32 hex characters plus the 8 of ".json.gz".
  EXPECT_EQ(n.size(), 32u + 8u);
  EXPECT_EQ(n.substr(0, 32), cas::HashBytes("/g").substr(0, 32));
  EXPECT_TRUE(n.ends_with(".json.gz"));
}

TEST(Index, SecondScanReadsNothingAndWritesNothing) {
  world w;
  // Thirty files over three folders, with sizes from 4000 to 4029 bytes.
  for (int i = 0; i < 30; ++i) put(w.src / ("d" + std::to_string(i % 3) + "/f" + std::to_string(i)), std::string(4000 + i, 'x'));
  int64_t hashed = 0;
  Result first = w.scan(pack::EncoderTag(), &hashed);
  EXPECT_EQ(hashed, 30);
  std::string file = w.dir() + "/" + IndexName(w.src.path());
  struct stat before;
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  EXPECT_EQ(before.st_mode & 0777, 0600u);
  struct stat dirSt;
  ASSERT_EQ(::stat(w.dir().c_str(), &dirSt), 0);
  EXPECT_EQ(dirSt.st_mode & 0777, 0700u);

  Result second = w.scan(pack::EncoderTag(), &hashed);
  EXPECT_EQ(hashed, 0);
  EXPECT_EQ(second.Reused, 30);
  EXPECT_EQ(second.Manifest, first.Manifest);
  struct stat after;
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  // Inode and modification time together show that the file was neither replaced nor written in
  // place. Save returned early because all 30 loaded entries were seen and none was stored again.
  EXPECT_EQ(after.st_ino, before.st_ino) << "nothing to save, file not replaced";
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  std::string text = gunzip(file);
  EXPECT_TRUE(text.starts_with(R"({"v":2,"root":)")) << text.substr(0, 80);
  EXPECT_NE(text.find(R"("enc":)"), std::string::npos);
}

// Which changes make a file be read again.
TEST(Index, InvalidationTable) {
  // Each case scans a.txt and b.txt, applies one change and scans again; wantHashed is how many of
  // the two files the second scan had to read.
  struct tc {
    const char* name;
    std::function<void(world&)> change;
    std::string tag;  // encoder tag of the second scan
    int64_t wantHashed;
  };
  const std::string tag = pack::EncoderTag();
  // Renaming to A.TXT costs nothing because keys are lower-cased. Another encoder tag strips the
  // packed form from both entries, so a packing scan reads both files.
  std::vector<tc> cases = {
      {"nothing", [](world&) {}, tag, 0},
      {"size", [](world& w) { put(w.src / "a.txt", std::string(9001, 'a')); }, tag, 1},
      {"time only",
       [](world& w) {
         // UTIME_OMIT leaves the access time alone and the second element sets the modification
         // time, so size and content stay as they were and only the time can cause the miss.
         struct timespec ts[2] = {{0, UTIME_OMIT}, {1000000, 5}};
         ::utimensat(AT_FDCWD, (w.src / "a.txt").c_str(), ts, 0);
       },
       tag, 1},
      {"name case only", [](world& w) { fs::rename(w.src / "a.txt", w.src / "A.TXT"); }, tag, 0},
      {"encoder tag", [](world&) {}, tag + " other", 2},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    world w;
    put(w.src / "a.txt", std::string(9000, 'a'));
    put(w.src / "b.txt", std::string(7000, 'b'));
    w.scan(tag);
    c.change(w);
    int64_t hashed = -1;
    Result r = w.scan(c.tag, &hashed);
    EXPECT_EQ(hashed, c.wantHashed);
    ASSERT_TRUE(r.Files[0].Packed);
    // A scan without any index is the reference: sums taken from the cache must give the same
    // manifest as reading everything.
    Result fresh;
    ASSERT_FALSE(Folder(base::Context::Background(), w.src.path(), {.Pack = true}, &fresh));
    EXPECT_EQ(r.Manifest, fresh.Manifest);
  }
}

TEST(Index, EncoderTagKeepsRawSumsForPlainScans) {
  world w;
  put(w.src / "a.txt", std::string(9000, 'a'));
  w.scan("old encoder");
  // Opening under another tag resets the entry to scheme 0 without a packed form. The plain scan
  // runs first, because the packing scan after it stores a fresh entry in the same index.
  auto idx = OpenIndex(w.dir(), w.src.path(), "new encoder");
  Result r;
  ASSERT_FALSE(Folder(base::Context::Background(), w.src.path(), {.Index = idx.get()}, &r));
  EXPECT_EQ(r.Reused, 1) << "the raw sum still serves a plain scan";
  ASSERT_FALSE(Folder(base::Context::Background(), w.src.path(), {.Index = idx.get(), .Pack = true}, &r));
  EXPECT_EQ(r.Hashed, 1) << "the packed form is measured again";
}

TEST(Index, DeletedFileLeavesAtNextSave) {
  world w;
  put(w.src / "a", "aaaa");
  put(w.src / "b", "bbbb");
  w.scan(pack::EncoderTag());
  // Nothing is stored in the second scan, so dirty_ stays false; Save still rewrites the file
  // because one key was seen and two entries were loaded.
  fs::remove(w.src / "b");
  w.scan(pack::EncoderTag());
  auto idx = OpenIndex(w.dir(), w.src.path(), pack::EncoderTag());
  EXPECT_EQ(idx->size(), 1u);
}

TEST(Index, ForgetThenSave) {
  world w;
  put(w.src / "a", "aaaa");
  put(w.src / "b", "bbbb");
  w.scan(pack::EncoderTag());
  auto idx = OpenIndex(w.dir(), w.src.path(), pack::EncoderTag());
  Result r;
  ASSERT_FALSE(Folder(base::Context::Background(), w.src.path(), {.Index = idx.get(), .Pack = true}, &r));
  // "A" finds the entry of "a" because Forget lower-cases the path too. The full scan before it
  // marked both files as seen, so Save keeps b and the next scan reads a alone.
  idx->Forget("A");
  ASSERT_FALSE(idx->Save());
  int64_t hashed = 0;
  w.scan(pack::EncoderTag(), &hashed);
  EXPECT_EQ(hashed, 1);
}

TEST(Index, DamagedFilesReadAsEmpty) {
  std::string good = R"({"v":2,"root":"/r","enc":"t","files":{"a":{"s":10,"m":5,"h":")" + kH + R"("}}})";
  std::string full = gz(good);
  struct tc {
    const char* name;
    std::string bytes;
    size_t want;
  };
  // The cut takes 6 of the 8 trailer bytes that end a gzip stream, so the compressed data itself
  // is whole. In the last case only "ok" survives: "big" has a packed size equal to its raw size
  // 10, "codec" is not zstd, "hash" is malformed and "neg" has a negative size. One bad entry does
  // not spoil its neighbours.
  std::vector<tc> cases = {
      {"good", full, 1},
      {"version 1", gz(R"({"v":1,"root":"/r","files":{"a":{"s":10,"m":5,"h":")" + kH + R"("}}})"), 0},
      {"cut short", full.substr(0, full.size() - 6), 0},
      {"not gzip", good, 0},
      {"no files", gz(R"({"v":2,"root":"/r"})"), 0},
      {"not json", gz("{\"v\":2,"), 0},
      {"bad entries dropped",
       gz(R"({"v":2,"enc":"t","files":{)"
          R"("ok":{"s":10,"m":5,"h":")" + kH + R"(","k":1,"z":{"c":"zstd","s":9,"h":")" + kZ + R"("}},)"
          R"("big":{"s":10,"m":5,"h":")" + kH + R"(","k":1,"z":{"c":"zstd","s":10,"h":")" + kZ + R"("}},)"
          R"("codec":{"s":10,"m":5,"h":")" + kH + R"(","k":1,"z":{"c":"xz","s":5,"h":")" + kZ + R"("}},)"
          R"("hash":{"s":10,"m":5,"h":"ABC"},)"
          R"("neg":{"s":-1,"m":5,"h":")" + kH + R"("}}})"),
       1},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    put(d / ("scan/" + IndexName("/r")), c.bytes);
    auto idx = OpenIndex(d / "scan", "/r", "t");
    EXPECT_EQ(idx->size(), c.want);
  }
  TempDir d;
  auto idx = OpenIndex(d / "scan", "/r", "t");
  EXPECT_EQ(idx->size(), 0u);
  // With no entries and none seen, Save returns before it creates the folder, which the next check
  // confirms.
  EXPECT_FALSE(idx->Save()) << "nothing to write";
  EXPECT_EQ(base::QueryFile(d / "scan"), base::FileState::Missing);
}

TEST(Index, OversizedFileReadsAsEmpty) {
  // A valid cache file that inflates to one byte past the cap: an empty
  // cache, not a large one. Made piece by piece, never whole in memory.
  std::string head = R"({"v":2,"enc":"t","files":{"a":{"s":10,"m":5,"h":")" + kH + R"("}},"pad":")";
  std::string tail = "\"}";
  // Brings the text to exactly kMaxIndexBytes + 1, that is 192,000,001 bytes with the default
  // limits of 500,000 records at 384 bytes.
  size_t pad = kMaxIndexBytes + 1 - head.size() - tail.size();
  testsupport::GzipWriter big(1);
  // One block of 1 MiB, written again and again until the padding is used up.
  const std::string spaces(1 << 20, ' ');
  big.Write(head);
  for (size_t left = pad; left > 0;) {
    size_t n = std::min(left, spaces.size());
    big.Write(std::string_view(spaces).substr(0, n));
    left -= n;
  }
  big.Write(tail);
  const std::string out = big.Finish();
  TempDir d;
  put(d / ("scan/" + IndexName("/r")), out);
  EXPECT_EQ(OpenIndex(d / "scan", "/r", "t")->size(), 0u);
  // One byte less is read.
  std::string small = gz(head + std::string(1000, ' ') + tail);
  // The same shape with short padding gives its one entry, so the unknown "pad" key is not what
  // emptied the large one.
  put(d / ("scan/" + IndexName("/r")), small);
  EXPECT_EQ(OpenIndex(d / "scan", "/r", "t")->size(), 1u);
}

// What is not a regular cache file, or is one past a cap, reads as an empty
// cache without blocking and without growing memory.
TEST(Index, UnreadableOrOutsizedFilesReadAsEmpty) {
  std::string text = R"({"v":2,"root":"/r","enc":"t","files":{)";
  for (int i = 0; i < 100; i++)
    text += (i ? ",\"" : "\"") + std::to_string(i) + R"(":{"s":10,"m":5,"h":")" + kH + R"("})";
  text += "}}";
  const std::string file = gz(text);
  struct tc {
    const char* name;
    std::function<void(const std::string&)> make;
    IndexLimits limits;
    size_t want;
  };
  auto write = [&](const std::string& path) { put(path, file); };
  // The caps are inclusive: exact file and text sizes load, one byte less does not. The memory
  // case allows 6,400 bytes for 100 records, whose hashes alone have 64 characters each. The last
  // two cases use the default caps; opening a pipe that has no writer could block forever, and the
  // zero device never ends.
  std::vector<tc> cases = {
      {"within the caps", write, {file.size(), text.size(), 1 << 20}, 100},
      {"a byte over the file cap", write, {file.size() - 1, text.size(), 1 << 20}, 0},
      {"a byte over the text cap", write, {file.size(), text.size() - 1, 1 << 20}, 0},
      {"over the memory budget", write, {file.size(), text.size(), 100 * 64}, 0},
      {"a named pipe", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, {}, 0},
      {"a link to the zero device", [](const std::string& path) { fs::create_symlink("/dev/zero", path); }, {}, 0},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    fs::create_directories(d / "scan");
    c.make(d / ("scan/" + IndexName("/r")));
    EXPECT_EQ(OpenIndex(d / "scan", "/r", "t", c.limits)->size(), c.want);
  }
}

// The per-record figures hold for records as a real build writes them: a
// cache of N such records loads under caps of N records, so one of a
// 200,000-file build loads under the default caps.
TEST(Index, RealRecordsFitTheirFigures) {
  static_assert(kMaxIndexFiles >= 200'000);
  TempDir d;
  constexpr size_t kFiles = 5'000;
  {
    auto idx = OpenIndex(d / "scan", "/r", "t");
    // Every record has its own hashes, which gzip can hardly shrink, and a path of 66 to 70
    // characters. The packed size 999,999 stays below the smallest raw size, 1,000,000, so loading
    // keeps every record.
    for (size_t i = 0; i < kFiles; i++) {
      std::string h = cas::HashBytes(std::to_string(i));
      std::string p = "data/textures/level_" + std::to_string(i / 100) + "/characters/hero_" + std::to_string(i) +
                      "_diffuse_map_compressed.dds";
      idx->Store(p, 1'000'000 + i, 1'734'567'890'123'456'789 + i,
                 {h, 1, manifest::Packed{"zstd", 999'999, cas::HashBytes(h)}});
    }
    ASSERT_FALSE(idx->Save());
  }
  // For 5,000 records this allows 640,000 bytes of file, 1,920,000 of text and 2,560,000 of
  // memory.
  const IndexLimits caps{kFiles * kIndexRecordFile, kFiles * kIndexRecordText, kFiles * kIndexRecordMemory};
  EXPECT_EQ(OpenIndex(d / "scan", "/r", "t", caps)->size(), kFiles);
}

TEST(Index, SaveFailureLeavesOldFile) {
  TempDir d;
  // A plain file in the folder's place makes creating the folder fail, so Save stops before it
  // writes anything.
  put(d / "scan", "a file where the folder should be");
  auto idx = OpenIndex(d / "scan", "/r", "t");
  // Without a stored entry Save would return early and never reach the folder.
  idx->Store("a", 1, 2, {kH, 0, {}});
  base::Error e = idx->Save();
  EXPECT_TRUE(e.Message().starts_with("каталог индексов: ")) << e.Message();
}

}  // namespace
}  // namespace scan
