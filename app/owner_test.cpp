// The owner console's local work: the file view over cached manifests, the
// cache's order and lifetime, and the checks of a chosen picture.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/console_fixture.h"
#include "pkg/base/files.h"
#include "pkg/base/format.h"
#include "pkg/gzipx/gzipx.h"

namespace {

using app::testing::Fixture;
using devhub::hub::Reply;

manifest::Entry entry(std::string path, int64_t size, bool exec = false, bool keep = false) {
  manifest::Entry e;
  e.Path = std::move(path);
  e.Size = size;
  // A filler of the length of a SHA-256 in hex; the tests of the view never look at it.
  e.SHA256 = std::string(64, 'a');
  e.Exec = exec;
  e.Keep = keep;
  return e;
}

std::shared_ptr<const app::fileList> listOf(std::vector<manifest::Entry> files) {
  manifest::Manifest m;
  m.Version = 1;
  m.Files = std::move(files);
  std::shared_ptr<const app::fileList> l;
  // A failure is only recorded here, and the caller then gets a null list; use this for manifests
  // that must be accepted.
  EXPECT_FALSE(app::makeFileList(std::move(m), &l));
  return l;
}

// 1200 files f0000..f1199, every third one executable.
std::shared_ptr<const app::fileList> many() {
  std::vector<manifest::Entry> files;
  // Counts down, so the path order the tests expect has to come from makeFileList and not from the
  // input.
  for (int i = 1199; i >= 0; i--)
  {
    char name[32];
    // The zero padding makes byte order equal number order; without it f10 would sort before f2.
    // The number is also the size, so a row's size tells which file it is.
    std::snprintf(name, sizeof name, "dir/f%04d.%s", i, i % 3 == 0 ? "exe" : "txt");
    files.push_back(entry(name, i, i % 3 == 0));
  }
  return listOf(files);
}

TEST(VersionFiles, LimitsAndOffsets) {
  auto l = many();
  // Limits of 0, below 0 or above 500 all give 500 rows, and a negative offset starts at the first
  // row. Offset 1199 leaves one row of the 1200; from 1200 on the page is empty, which is no
  // error.
  struct {
    int64_t offset, limit;
    size_t files;
    const char* first;
  } cases[] = {
      {0, 0, 500, "dir/f0000.exe"},     {0, -1, 500, "dir/f0000.exe"},  {0, 501, 500, "dir/f0000.exe"},
      {0, 1, 1, "dir/f0000.exe"},       {0, 500, 500, "dir/f0000.exe"}, {-5, 10, 10, "dir/f0000.exe"},
      {1199, 10, 1, "dir/f1199.txt"},   {1200, 10, 0, ""},              {5000, 10, 0, ""},
      {700, 0, 500, "dir/f0700.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Sprintf("offset %d limit %d", c.offset, c.limit));
    app::VersionFiles p = l->Page("", false, c.offset, c.limit);
    EXPECT_EQ(p.AllFiles, 1200);
    // Total counts the matches before paging, so it stays 1200 even when the page has one row or
    // none.
    EXPECT_EQ(p.Total, 1200);
    EXPECT_EQ(p.Execs, 400);
    // The sizes are 0 to 1199, which add up to 719400.
    EXPECT_EQ(p.AllBytes, 1199 * 1200 / 2);
    ASSERT_EQ(p.Files.size(), c.files);
    if (c.files) {
      EXPECT_EQ(p.Files[0].Path, c.first);
    }
  }
  // Executables only: every third file, in path order.
  app::VersionFiles x = l->Page("", true, 1, 2);
  EXPECT_EQ(x.Total, x.Execs);
  // The matches are f0000, f0003, f0006 and so on; offset 1 skips the first, so the offset counts
  // matches and not files of the whole list.
  ASSERT_EQ(x.Files.size(), 2u);
  EXPECT_EQ(x.Files[0].Path, "dir/f0003.exe");
  EXPECT_TRUE(x.Files[0].Exec);
  EXPECT_EQ(x.Files[0].Size, 3);
  // A filter with executables only: the matches of both.
  app::VersionFiles fx = l->Page("F00", true, 0, 500);
  // The numbers 0, 3, ..., 99 are 34. The capital F in the filter also matches, since case is
  // folded.
  EXPECT_EQ(fx.Total, 34);  // f0000..f0099 with i % 3 == 0
}

TEST(VersionFiles, CaseFoldedFilter) {
  auto l = listOf({
      entry("system/Engine.dll", 1, false),
      entry("Система/Движок.EXE", 2, true),
      entry("Система/readme.txt", 3, false, true),
      entry("ÉCRAN/İkon/Kelvin\u212A.png", 4),  // characters whose lower case is shorter or longer
      entry("данные/Ёлка.dat", 5),
  });
  // The filter is trimmed, its backslashes count as slashes and its case is folded: "
  // SYSTEM\ENGINE " looks for "system/engine". The Kelvin sign folds to a plain k, so "kelvink"
  // finds it. A line break inside matches nothing, and a filter of one space is empty after
  // trimming and matches all.
  struct {
    const char* filter;
    std::vector<std::string> paths;
  } cases[] = {
      {"  SYSTEM\\ENGINE ", {"system/Engine.dll"}},
      {"\tсИСТЕМА\\дВИЖОК", {"Система/Движок.EXE"}},
      {"система/", {"Система/readme.txt", "Система/Движок.EXE"}},
      {"ЁЛКА", {"данные/Ёлка.dat"}},
      {"écran/i", {"ÉCRAN/İkon/Kelvin\u212A.png"}},
      {"kelvink", {"ÉCRAN/İkon/Kelvin\u212A.png"}},
      {"system\nengine", {}},
      {"нет такого", {}},
      {" ", {"system/Engine.dll", "Система/readme.txt", "Система/Движок.EXE", "ÉCRAN/İkon/Kelvin\u212A.png",
             "данные/Ёлка.dat"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    app::VersionFiles p = l->Page(c.filter, false, 0, 500);
    std::vector<std::string> got;
    for (auto& f : p.Files) got.push_back(f.Path);
    // Both sides are sorted because this loop checks only which files match; their order is
    // checked below.
    std::sort(got.begin(), got.end());
    auto want = c.paths;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(p.Total, static_cast<int64_t>(want.size()));
  }
  // Rows keep the path as written and its flags; paths in byte order.
  app::VersionFiles all = l->Page("", false, 0, 10);
  // Byte order of UTF-8: "s" is 0x73, "É" starts with 0xC3, "С" is D0 A1 and "д" is D0 B4. A sort
  // by language or by folded case could give another order.
  ASSERT_EQ(all.Files.size(), 5u);
  EXPECT_EQ(all.Files[0].Path, "system/Engine.dll");
  EXPECT_EQ(all.Files[1].Path, "ÉCRAN/İkon/Kelvin\u212A.png");
  EXPECT_EQ(all.Files[2].Path, "Система/readme.txt");
  EXPECT_TRUE(all.Files[2].Keep);
  EXPECT_EQ(all.Files[3].Path, "Система/Движок.EXE");
  EXPECT_TRUE(all.Files[3].Exec);
  EXPECT_EQ(all.Files[4].Path, "данные/Ёлка.dat");
}

TEST(VersionFiles, LineBreakInPathIsRefused) {
  manifest::Manifest m;
  m.Files = {entry("a\nb", 1)};
  std::shared_ptr<const app::fileList> l;
  // The refusal carries ErrManifest, so such a manifest counts as malformed.
  EXPECT_TRUE(base::Is(app::makeFileList(m, &l), manifest::ErrManifest));
}

// Sizes the hub should never send: the total must stay a true sum.
TEST(VersionFiles, NegativeSizeAndOverflowingSumAreRefused) {
  // The pair 5 and -5 sums to a harmless 0, so each size has to be checked and not just the total.
  // INT64_MAX / 2 + 1 is 2^62, and two of them make 2^63, one more than int64_t holds.
  const std::vector<std::vector<manifest::Entry>> cases = {
      {entry("a", -1)},
      {entry("a", 5), entry("b", -5)},
      {entry("a", INT64_MAX), entry("b", 1)},
      {entry("a", INT64_MAX / 2 + 1), entry("b", INT64_MAX / 2 + 1)},
  };
  for (const auto& files : cases) {
    manifest::Manifest m;
    m.Files = files;
    std::shared_ptr<const app::fileList> l;
    EXPECT_TRUE(base::Is(app::makeFileList(m, &l), manifest::ErrManifest)) << files.size();
  }
  manifest::Manifest m;
  // The largest sum that fits is still accepted: the bound is INT64_MAX itself.
  m.Files = {entry("a", INT64_MAX - 1), entry("b", 1)};
  std::shared_ptr<const app::fileList> l;
  ASSERT_FALSE(app::makeFileList(m, &l));
  EXPECT_EQ(l->Page("", false, 0, 10).AllBytes, INT64_MAX);
}

TEST(ManifestCache, FirstInFirstOutAndClear) {
  app::manifestCache c;
  auto l = listOf({entry("a", 1)});
  uint64_t g = c.generation();
  // The cache holds three lists. 1, 2 and 3 fill it, the second 2 is a hit and changes nothing,
  // and 4 pushes out 1.
  for (int64_t id : {1, 2, 3, 2, 4}) {
    if (!c.get(id)) c.put(id, l, g);
  }
  EXPECT_EQ(c.ids(), (std::vector<int64_t>{2, 3, 4}));
  c.put(3, l, g);  // a second put does not move it
  EXPECT_EQ(c.ids(), (std::vector<int64_t>{2, 3, 4}));
  c.drop(3);
  EXPECT_EQ(c.ids(), (std::vector<int64_t>{2, 4}));
  c.clear();
  EXPECT_TRUE(c.ids().empty());
  c.put(5, l, g);  // fetched before the clear: not kept
  EXPECT_TRUE(c.ids().empty());
  // With the generation read after the clear the same list is kept, so the refusal above was due
  // to the old generation alone.
  c.put(5, l, c.generation());
  EXPECT_EQ(c.ids(), (std::vector<int64_t>{5}));
}

std::string gz(const std::string& s) {
  std::string out;
  EXPECT_FALSE(gzipx::Compress(s, &out));
  return out;
}

// Answers every version's manifest (its id in the one path) and counts the fetches.
struct Manifests {
  // Atomic, so that the handler may count on another thread than the test that reads the numbers.
  std::atomic<int> fetches{0};
  std::atomic<int> lastID{0};
  // The handler captures this, so the object has to live for as long as the test makes calls.
  explicit Manifests(Fixture& f) {
    f.hub.Handle("GET", "/api/v1/manage/versions/{id}/manifest", [this](const devhub::hub::Request& r) {
      fetches++;
      lastID = static_cast<int>(r.ParamInt("id"));
      // Version 66 stands for a broken manifest: its entry has an unknown key and neither size nor
      // hash.
      if (r.ParamInt("id") == 66) return Reply::Bytes(gz(R"({"v":1,"files":[{"p":"a","bogus":1}]})"));
      // The id is part of the path, so a test can tell whose list it was given.
      std::string m = base::Sprintf(R"({"v":1,"files":[{"p":"v%d/Файл.exe","s":1,"h":"00","x":true}]})",
                                    r.ParamInt("id"));
      return Reply::Bytes(gz(m), "application/gzip");
    });
  }
};

TEST(VersionFilesCache, EntersFirstLeavesFirst) {
  Fixture f(true);
  Manifests hub(f);
  // Goes through the dispatcher as the page does. The capital filter still finds "Файл.exe", and
  // the id in the path proves that the list belongs to the version asked for.
  auto view = [&](int id) {
    auto r = f.call("VersionFiles", base::Sprintf(R"([%d,"ФАЙЛ",true,0,200])", id));
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_NE(r.json.find(base::Sprintf(R"("path":"v%d/Файл.exe")", id)), std::string::npos) << r.json;
  };
  for (int id : {1, 2, 3, 4}) view(id);
  EXPECT_EQ(hub.fetches, 4);
  EXPECT_EQ(probe(f.svc).manifests().ids(), (std::vector<int64_t>{2, 3, 4}));
  view(1);  // gone: fetched anew, and B leaves
  EXPECT_EQ(hub.fetches, 5);
  EXPECT_EQ(probe(f.svc).manifests().ids(), (std::vector<int64_t>{3, 4, 1}));
  view(3);  // cached: no fetch, and looking at it does not keep it longer
  EXPECT_EQ(hub.fetches, 5);
  // 3 leaves although it was viewed a moment ago: the order is that of entering, not of use.
  view(5);
  EXPECT_EQ(probe(f.svc).manifests().ids(), (std::vector<int64_t>{4, 1, 5}));

  // A deletion the hub refuses still drops the cached list.
  f.hub.Reply("DELETE", "/api/v1/manage/versions/5", Reply::Error(409, "wrong_state", "нельзя"));
  EXPECT_EQ(f.call("DeleteVersion", "[5]").error, "wrong_state");
  EXPECT_EQ(probe(f.svc).manifests().ids(), (std::vector<int64_t>{4, 1}));
  // Fetched again after the drop: four first views, 1 a second time and 5 twice make seven.
  view(5);
  EXPECT_EQ(hub.fetches, 7);
}

TEST(VersionFilesCache, BadManifestIsInternalAndLogged) {
  Fixture f(true);
  Manifests hub(f);
  auto r = f.call("VersionFiles", R"([66,"",false,0,200])");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "internal");
  // A manifest that failed leaves no entry behind, so it cannot be served later as a hit.
  EXPECT_TRUE(probe(f.svc).manifests().ids().empty());
  std::string log = f.logs->Text();
  EXPECT_NE(log.find("манифест версии не разобран"), std::string::npos) << log;
  EXPECT_NE(log.find("version=66"), std::string::npos) << log;
  EXPECT_NE(log.find("level=ERROR"), std::string::npos) << log;
}

TEST(VersionFilesCache, ServedOnlyWithASessionAndEmptiedOnSignOut) {
  Fixture f(true);
  Manifests hub(f);
  ASSERT_TRUE(f.call("VersionFiles", R"([7,"",false,0,200])").ok);
  EXPECT_EQ(probe(f.svc).manifests().ids(), (std::vector<int64_t>{7}));
  f.hub.Reply("POST", "/api/v1/auth/logout", Reply::JSON(200, "{}"));
  // Signing out has to empty the cache itself; the check below comes before any further call.
  f.svc->SignOut();
  EXPECT_TRUE(probe(f.svc).manifests().ids().empty());
  f.clear();
  EXPECT_EQ(f.call("VersionFiles", R"([7,"",false,0,200])").error, "signed_out");
  // The refusal happens on this side, with no console request to the hub.
  EXPECT_TRUE(f.console().empty());
  // Even a list put there by hand is not served without a session.
  probe(f.svc).manifests().put(7, listOf({entry("x", 1)}), probe(f.svc).manifests().generation());
  // The list went in under the current generation and is therefore in the cache, so only the
  // missing session can cause this refusal.
  EXPECT_EQ(f.call("VersionFiles", R"([7,"",false,0,200])").error, "signed_out");
}

// ---- the chosen picture ----

struct Pick : ::testing::Test {
  Fixture f{true};
  std::atomic<int> uploads{0};
  std::atomic<size_t> bytes{0};
  void SetUp() override {
    // Project 5 and the kind "banner" are part of the path, so an upload with other arguments
    // would not be counted.
    f.hub.Handle("POST", "/api/v1/manage/projects/5/media/banner", [this](const devhub::hub::Request& r) {
      uploads++;
      bytes = r.body.size();
      return Reply::JSON(200, R"({"id":4,"kind":"banner","path":"/media/a.png"})");
    });
  }
  platform::shell::CallResult pick(const std::string& path) {
    // Sets the picker's answer beforehand, so the call runs through without a dialog.
    f.shell->SetPickResult(path);
    return f.call("PickProjectImage", R"([5,"banner"])");
  }
};

TEST_F(Pick, ExactlyTheLimitUploads) {
  std::string p = f.dir / "big.png";
  // The limit is inclusive: a file of exactly kMaxImageBytes goes up, and all its bytes must
  // arrive.
  ASSERT_FALSE(base::WriteFileAtomic(p, std::string(app::kMaxImageBytes, 'x')));
  auto r = pick(p);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(uploads, 1);
  EXPECT_EQ(bytes, static_cast<size_t>(app::kMaxImageBytes));
}

TEST_F(Pick, RefusedBeforeAnyRequest) {
  std::string big = f.dir / "big.png", good = f.dir / "good.png", link = f.dir / "link.png",
              fifo = f.dir / "fifo.png", folder = f.dir / "folder.png";
  ASSERT_FALSE(base::WriteFileAtomic(big, std::string(app::kMaxImageBytes + 1, 'x')));
  ASSERT_FALSE(base::WriteFileAtomic(good, "png"));
  // The link leads to a good file, so it can only be refused for being a link.
  ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
  // Opening a FIFO for reading normally waits for a writer, and there is none here; a plain open
  // would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  struct {
    std::string path;
    const char* error;
  } cases[] = {
      {big, "bad_image: файл больше 6 МБ"},
      {folder, "bad_image"},
      {link, "bad_image"},
      {fifo, "bad_image"},
      {f.dir / "missing.png", "bad_image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = pick(c.path);
    EXPECT_FALSE(r.ok);
    // Only the file that is too big gets a reason after the code; the others get the bare
    // "bad_image".
    EXPECT_EQ(r.error, c.error);
  }
  EXPECT_EQ(uploads, 0);
  EXPECT_TRUE(f.console().empty());
}

TEST(ReadImage, FileGrowingDuringTheReadFails) {
  testsupport::TempDir dir;
  std::string p = dir / "grow.png";
  ASSERT_FALSE(base::WriteFileAtomic(p, std::string(app::kMaxImageBytes, 'x')));
  std::string out;
  // The callback runs in the middle of the read and adds one byte to a file that is exactly at the
  // limit. A check of the size at the start would pass it, so what is really read must be checked
  // as well.
  base::Error e = app::readImage(p, &out, [&] {
    FILE* fp = std::fopen(p.c_str(), "ab");
    ASSERT_NE(fp, nullptr);
    std::fputc('y', fp);
    std::fclose(fp);
  });
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "bad_image: файл больше 6 МБ");
  // The part already read is not handed out on failure.
  EXPECT_TRUE(out.empty());
}

}  // namespace
