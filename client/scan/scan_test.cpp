#include "client/scan/scan.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <filesystem>
#include <mutex>
#include <set>

#include "pkg/base/files.h"
#include "pkg/cas/cas.h"
#include "pkg/jsonx/codec.h"
#include "pkg/pack/pack.h"
#include "tests/support/deepfolders.h"
#include "tests/support/tempdir.h"
#include "tests/support/unprivileged.h"

namespace scan {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

void put(const TempDir& t, const std::string& rel, std::string_view data) {
  fs::path p = fs::path(t.path()) / rel;
  fs::create_directories(p.parent_path());
  testsupport::WriteFile(p.string(), data);
}

manifest::Matcher matcher(const std::vector<std::string>& pats) {
  manifest::Matcher m;
  EXPECT_FALSE(manifest::NewMatcher(pats, &m));
  return m;
}

std::vector<std::string> paths(const Result& r) {
  std::vector<std::string> out;
  for (const File& f : r.Files) out.push_back(f.Path);
  return out;
}

// An in-memory cache that records its calls.
class memIndex : public Index {
 public:
  bool Lookup(const std::string& path, int64_t size, int64_t modTime, Sums* out) override {
    std::lock_guard<std::mutex> l(mu);
    lookups++;
    if (onLookup) onLookup(path);
    auto it = m.find(path);
    if (it == m.end() || it->second.size != size || it->second.time != modTime) return false;
    *out = it->second.sums;
    return true;
  }
  void Store(const std::string& path, int64_t size, int64_t modTime, const Sums& sums) override {
    std::lock_guard<std::mutex> l(mu);
    stores++;
    m[path] = {size, modTime, sums};
  }
  struct rec {
    int64_t size, time;
    Sums sums;
  };
  std::mutex mu;
  std::map<std::string, rec> m;
  int lookups = 0, stores = 0;
  std::function<void(const std::string&)> onLookup;
};

TEST(Scan, SkipRules) {
  TempDir t;
  put(t, "Data/Readme.txt", "first");
  put(t, "data/readme.txt", "second one");
  put(t, "game.exe", "MZ....");
  put(t, "logs/run.log", "12345");
  put(t, "trailing.", "x");
  put(t, "space ", "yy");
  put(t, "CON.txt", "zzz");
  put(t, "colon:name", "c");
  std::string deep;
  for (int i = 0; i < 5; ++i) deep += std::string(50, 'd') + "/";
  put(t, deep + "f.bin", "deep");  // relative path over 200 bytes
  fs::create_symlink(t / "game.exe", t / "link.exe");
  fs::create_directory_symlink(t / "Data", t / "linkdir");
  ASSERT_EQ(::mkfifo((t / "pipe").c_str(), 0644), 0);

  manifest::Matcher ignore = matcher({"*.log"});
  Result r;
  ASSERT_FALSE(Folder(base::Context::Background(), t.path(), {.Ignore = &ignore, .Pack = true}, &r));
  EXPECT_EQ(paths(r), (std::vector<std::string>{"Data/Readme.txt", "game.exe"}));
  EXPECT_TRUE(r.Manifest.Files[1].Exec);

  std::map<std::string, std::string> reason;
  for (const Skipped& s : r.Skipped) reason[s.Path] = s.Reason;
  std::map<std::string, std::string> want = {
      {"data/readme.txt", "case"},   {"logs/run.log", "ignored"}, {"trailing.", "bad_name"},
      {"space ", "bad_name"},        {"CON.txt", "bad_name"},     {"colon:name", "bad_name"},
      {deep + "f.bin", "bad_name"},  {"link.exe", "link"},        {"linkdir", "link"},
      {"pipe", "link"}};
  EXPECT_EQ(reason, want);
  EXPECT_EQ(r.SkippedCount, (std::map<std::string, int64_t>{{"bad_name", 5}, {"case", 1}, {"ignored", 1}, {"link", 3}}));
  EXPECT_EQ(r.SkippedBytes, 10 + 5 + 1 + 2 + 3 + 1 + 4);
  for (const Skipped& s : r.Skipped)
    if (s.Reason == "link") {
      EXPECT_EQ(s.Size, 0);
    }
  EXPECT_EQ(r.Root, t.path());
}

// A folder swapped for a link between its check and its opening is not
// followed: it counts as a link.
TEST(Scan, AFolderSwappedForALinkIsNotFollowed) {
  TempDir t, outside;
  put(t, "game.exe", "MZ....");
  put(t, "a/in.txt", "inside");
  put(outside, "secret.txt", "secret");
  Options o;
  o.BeforeOpen = [&](const std::string& rel) {
    if (rel != "a") return;
    fs::rename(t / "a", t / "a-moved");
    fs::create_directory_symlink(outside.path(), t / "a");
  };
  Result r;
  ASSERT_FALSE(Folder(base::Context::Background(), t.path(), o, &r));
  EXPECT_EQ(paths(r), (std::vector<std::string>{"game.exe"}));
  ASSERT_EQ(r.Skipped.size(), 1u);
  EXPECT_EQ(r.Skipped[0].Path, "a");
  EXPECT_EQ(r.Skipped[0].Reason, "link");
}

// What takes a listed file's place between the listing and the hashing is
// never read: a link in place of its folder (to a folder holding a file of
// the same name, size and time), a named pipe, another file of the same size
// and time, a link in place of the file. Each stops the scan at once with
// ChangedError; a pipe is never waited on.
TEST(Scan, WhatTakesAListedFilesPlaceIsNotRead) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& t, const fs::path& outside)> swap;
  };
  const Case cases[] = {
      {"folder made a link",
       [](const fs::path& t, const fs::path& outside) {
         fs::rename(t / "a", t / "a-moved");
         fs::create_directory_symlink(outside, t / "a");
       }},
      {"file made a pipe",
       [](const fs::path& t, const fs::path&) {
         fs::remove(t / "a/in.bin");
         ASSERT_EQ(::mkfifo((t / "a/in.bin").c_str(), 0644), 0);
       }},
      {"another file",
       [](const fs::path& t, const fs::path& outside) {
         fs::copy_file(outside / "in.bin", t / "a/new.bin");
         fs::last_write_time(t / "a/new.bin", fs::last_write_time(t / "a/in.bin"));
         fs::rename(t / "a/new.bin", t / "a/in.bin");
       }},
      {"file made a link",
       [](const fs::path& t, const fs::path& outside) {
         fs::remove(t / "a/in.bin");
         fs::create_symlink(outside / "in.bin", t / "a/in.bin");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t, outside;
    put(t, "a/in.bin", "inside!!");
    put(t, "b.bin", "b");
    put(outside, "in.bin", "outside!");
    fs::last_write_time(outside / "in.bin", fs::last_write_time(t / "a/in.bin"));
    memIndex idx;
    idx.onLookup = [&](const std::string& p) {
      if (p == "a/in.bin") c.swap(t.path(), outside.path());
    };
    Result r;
    auto scan = std::async(std::launch::async, [&] {
      return Folder(base::Context::Background(), t.path(), {.Index = &idx, .Workers = 1}, &r);
    });
    if (scan.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
      // Stuck on the pipe: a writer that comes and goes frees it.
      ::close(::open((t / "a/in.bin").c_str(), O_WRONLY | O_NONBLOCK));
      ADD_FAILURE() << "the scan waited on what took the file's place";
    }
    base::Error e = scan.get();
    const ChangedError* ce = base::As<ChangedError>(e);
    EXPECT_TRUE(ce && ce->Path == "a/in.bin") << (e ? e.Message() : "no error");
  }
}

TEST(Scan, EmptyAndLimitErrors) {
  struct tc {
    const char* name;
    std::function<void(const TempDir&)> make;
    int64_t maxFiles;
    std::string want;
  };
  std::vector<tc> cases = {
      {"only links and ignored",
       [](const TempDir& t) {
         put(t, "a.log", "1");
         fs::create_symlink("/etc/hostname", t / "l");
       },
       0, "в папке нет файлов для сборки"},
      {"empty folder", [](const TempDir& t) { fs::create_directory(t / "sub"); }, 0, "в папке нет файлов для сборки"},
      {"four files over three",
       [](const TempDir& t) {
         for (const char* n : {"a", "b", "c", "d"}) put(t, n, n);
       },
       3, "в папке слишком много файлов: больше 3"},
      {"skipped files do not count",
       [](const TempDir& t) {
         for (const char* n : {"a", "b", "c", "x.log", "y.log", "z."}) put(t, n, n);
       },
       3, ""},
  };
  manifest::Matcher ignore = matcher({"*.log"});
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    c.make(t);
    memIndex idx;
    Result r;
    base::Error e = Folder(base::Context::Background(), t.path(),
                           {.Ignore = &ignore, .Index = &idx, .MaxFiles = c.maxFiles, .Pack = true}, &r);
    EXPECT_EQ(e.Message(), c.want);
    if (!c.want.empty()) {
      EXPECT_EQ(idx.lookups + idx.stores, 0) << "failed before any file was looked at";
    }
  }
}

TEST(Scan, TooManyFilesStopsWhileListing) {
  TempDir t;
  for (int i = 0; i < 50; ++i) put(t, "f" + std::to_string(100 + i), "x");
  std::vector<Progress> seen;
  std::mutex mu;
  Result r;
  base::Error e = Folder(base::Context::Background(), t.path(),
                         {.MaxFiles = 10, .Progress = [&](const Progress& p) {
                            std::lock_guard<std::mutex> l(mu);
                            seen.push_back(p);
                          }},
                         &r);
  EXPECT_TRUE(base::Is(e, ErrTooManyFiles));
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(seen.back().Listing);
  EXPECT_EQ(seen.back().Files, 10);
}

TEST(Scan, SkippedListKeepsFirst300) {
  TempDir t;
  for (int i = 0; i < 320; ++i) put(t, "s" + std::to_string(1000 + i) + ".log", "ab");
  put(t, "keep", "k");
  manifest::Matcher ignore = matcher({"*.log"});
  Result r;
  ASSERT_FALSE(Folder(base::Context::Background(), t.path(), {.Ignore = &ignore}, &r));
  EXPECT_EQ(r.Skipped.size(), 300u);
  EXPECT_EQ(r.Skipped.front().Path, "s1000.log");
  EXPECT_EQ(r.SkippedCount["ignored"], 320);
  EXPECT_EQ(r.SkippedBytes, 640);
}

// A folder nested far deeper than a manifest path reaches: the scan lists
// the files down to the deepest level a path can name and names the folder
// below, unopened, as too deep, apart from the files. It holds at most one
// folder per level open, so every other open in the process (here one at
// each folder) goes on working, and it does not recurse per level; below a
// folder the ignore list covers whole, it counts the files the same way, and
// the folder too deep as one ignored entry.
TEST(Scan, ADeepFolderEndsTooDeepWithFewDescriptors) {
  for (const int levels : {1100, 20000}) {
    SCOPED_TRACE(levels);
    TempDir t;
    ASSERT_TRUE(testsupport::MakeChain(t.path(), levels));
    std::string below = "d";  // the first folder too deep
    for (int i = 1; i < manifest::kWalkDepth; ++i) below += "/d";
    const manifest::Matcher ignore = matcher({"d/"});
    for (const manifest::Matcher* ig : {static_cast<const manifest::Matcher*>(nullptr), &ignore}) {
      SCOPED_TRACE(ig ? "ignoring d/" : "nothing ignored");
      int before = 0, most = 0;
      auto [ctx, cancel] = base::WithCancel(base::Context::Background());
      Options o{.Ignore = ig};
      o.BeforeOpen = [&](const std::string&) {
        const int n = testsupport::OpenDescriptors();
        most = n < 0 ? INT32_MAX : std::max(most, n);
        // A walk that holds more than one folder per level is stopped well
        // before it holds them all: out of descriptors, nothing would work.
        if (most - before > manifest::kWalkDepth + 4) cancel();
      };
      Result r;
      base::Error err;
      {
        testsupport::DescriptorHeadroom limit(manifest::kWalkDepth + 32);
        ASSERT_TRUE(limit.ok());
        most = before = testsupport::OpenDescriptors();
        err = Folder(ctx, t.path(), o, &r);
      }
      EXPECT_FALSE(err) << err.Message().substr(0, 300);
      // A file "f" at the root and at each of the levels walked.
      const int64_t below100 = manifest::kWalkDepth - 1;
      EXPECT_EQ(r.Files.size(), ig ? 1u : static_cast<size_t>(manifest::kWalkDepth));
      // Below the ignored folder, the folder too deep is one more ignored
      // entry, not a folder nested too deep.
      EXPECT_EQ(r.SkippedCount, ig ? (std::map<std::string, int64_t>{{"ignored", below100 + 1}}) : (std::map<std::string, int64_t>{}));
      EXPECT_EQ(r.SkippedBytes, ig ? below100 : 0);
      EXPECT_EQ(r.Skipped.size(), ig ? static_cast<size_t>(below100 + 1) : 0u);
      std::vector<std::string> folders;
      for (const Skipped& s : r.Skipped)
        if (s.Kind == kSkippedFolder) folders.push_back(s.Path);
      EXPECT_EQ(folders, ig ? std::vector<std::string>{below} : std::vector<std::string>{});
      EXPECT_EQ(r.TooDeep, ig ? std::vector<std::string>{} : std::vector<std::string>{below});
      EXPECT_EQ(r.TooDeepCount, ig ? 0 : 1);
      EXPECT_LE(most - before, manifest::kWalkDepth + 4);
    }
    for (const char* n : {"d", "f"})
      base::Drop(base::RemoveTree(AT_FDCWD, t / n, t / n), "cleanup");  // too deep for the folder's own removal
  }
}

// What a scan gave, as a child process hands it back.
struct seenEntry {
  std::string Path, Reason, Kind;
  int64_t Size = 0;
};
JSONX_RECORD(seenEntry, JSONX_F(Path, "path"), JSONX_F(Reason, "reason"), JSONX_F(Kind, "kind"), JSONX_F(Size, "size"));
struct seenScan {
  std::string Error;
  std::vector<std::string> Files;
  std::vector<seenEntry> Skipped;
  std::map<std::string, int64_t> Count;
  int64_t Bytes = 0;
  std::vector<std::string> TooDeep;
  int64_t TooDeepCount = 0;
};
JSONX_RECORD(seenScan, JSONX_F(Error, "error"), JSONX_F(Files, "files"), JSONX_F(Skipped, "skipped"),
             JSONX_F(Count, "count"), JSONX_F(Bytes, "bytes"), JSONX_F(TooDeep, "tooDeep"),
             JSONX_F(TooDeepCount, "tooDeepCount"));

// Scans `root` as the unprivileged user (under root, mode bits stop
// nothing) and returns what the scan gave; false when no child could run it.
bool scanUnprivileged(const std::string& root, const Options& o, seenScan* out) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  const int rc = testsupport::RunUnprivileged([&] {
    ::close(p[0]);
    Result r;
    seenScan s;
    if (base::Error e = Folder(base::Context::Background(), root, o, &r)) s.Error = e.Message();
    for (const File& f : r.Files) s.Files.push_back(f.Path);
    for (const Skipped& k : r.Skipped) s.Skipped.push_back({k.Path, k.Reason, k.Kind, k.Size});
    s.Count = r.SkippedCount;
    s.Bytes = r.SkippedBytes;
    s.TooDeep = r.TooDeep;
    s.TooDeepCount = r.TooDeepCount;
    // Small: it fits the pipe before the parent reads it.
    const std::string text = jsonx::Encode(s);
    return ::write(p[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1;
  });
  ::close(p[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  return rc == 0 && !jsonx::Decode(text, *out);
}

// Below a folder the ignore list covers whole nothing can be published, so
// everything there counts as ignored, as a pattern matched against each
// file would count it: each file with its size, whatever its name; a link
// or a pipe, without a size; a folder that cannot be opened (another
// user's), listed or looked through, or one too deep to look into, as one
// entry without the files not counted yet. None of it fails the scan or lands in another
// reason or among the folders nested too deep. An empty folder counts
// nothing. A file the list matches by its name is ignored, whatever its
// name, and so is a link. The scan runs as another user than the files'
// owner where the test runs as root.
TEST(Scan, IgnoredFilesAreCountedEachWithItsSize) {
  std::string chain = "deep";  // empty folders, 110 levels
  for (int i = 1; i < 110; ++i) chain += "/d";
  std::string tooDeep = "deep";
  for (int i = 1; i < manifest::kWalkDepth; ++i) tooDeep += "/d";
  const std::string kb(1000, 'k');
  const std::map<std::string, std::string> logs = {{"logs/a.log", kSkippedFile}, {"logs/b.log", kSkippedFile}, {"logs/c.log", kSkippedFile}};
  auto with = [&](std::map<std::string, std::string> more) {
    more.insert(logs.begin(), logs.end());
    return more;
  };
  struct Case {
    std::vector<std::string> ignore;
    std::function<void(const TempDir&)> make;  // beside the common files
    std::map<std::string, std::string> skipped;  // path → kind, each ignored
    int64_t bytes;
    bool chainIgnored = false;
    std::function<void(const TempDir&, const std::string& rel)> beforeOpen = nullptr;
  } cases[] = {
      {{"logs/"}, nullptr, logs, 3000},
      {{"logs/**"}, nullptr, logs, 3000},
      {{"*.log"},
       [](const TempDir& t) {
         put(t, "logs/12:00:01.log", "abc");
         fs::create_symlink("../game.exe", t / "logs/link.log");
       },
       with({{"logs/12:00:01.log", kSkippedFile}, {"logs/link.log", kSkippedOther}}), 3003},
      {{"x/**/d/**"}, nullptr,
       {{"x/d/e.bin", kSkippedFile}, {"x/y/d/f.bin", kSkippedFile}, {"x/y/d/z/g.bin", kSkippedFile}}, 3},
      {{"empty/", "deep/"}, nullptr, {{tooDeep, kSkippedFolder}}, 0, true},
      // Another user's folder, and one that may be listed but not looked
      // through; each with a file inside.
      {{"logs/"},
       [](const TempDir& t) {
         put(t, "logs/locked/hidden.log", "h");
         put(t, "logs/blind/unseen.log", "u");
       },
       with({{"logs/locked", kSkippedFolder}, {"logs/blind", kSkippedFolder}}), 3000},
      // A folder that stops being looked through while it is walked: the
      // folder in it that is opened next, and the rest of it.
      {{"logs/"},
       [](const TempDir& t) {
         put(t, "logs/shut/a/x.log", "x");
         put(t, "logs/shut/b.log", "b");
       },
       with({{"logs/shut/a", kSkippedFolder}, {"logs/shut", kSkippedFolder}}), 3000, false,
       [](const TempDir& t, const std::string& rel) {
         if (rel == "logs/shut/a") ::chmod((t / "logs/shut").c_str(), 0444);
       }},
      {{"logs/"},
       [](const TempDir& t) {
         put(t, "logs/12:00:01.log", "abc");
         put(t, "logs/CON.txt", "con");
         fs::create_symlink("../game.exe", t / "logs/game.lnk");
         fs::create_directory_symlink("../x", t / "logs/x.lnk");
         ASSERT_EQ(::mkfifo((t / "logs/pipe").c_str(), 0644), 0);
       },
       with({{"logs/12:00:01.log", kSkippedFile},
             {"logs/CON.txt", kSkippedFile},
             {"logs/game.lnk", kSkippedOther},
             {"logs/x.lnk", kSkippedOther},
             {"logs/pipe", kSkippedOther}}),
       3006},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ignore[0] + (c.make ? " and more" : ""));
    TempDir t;
    put(t, "game.exe", "MZ");
    for (const char* f : {"logs/a.log", "logs/b.log", "logs/c.log"}) put(t, f, kb);
    for (const char* f : {"x/d/e.bin", "x/y/d/f.bin", "x/y/d/z/g.bin"}) put(t, f, "1");
    fs::create_directories(t / "empty");
    fs::create_directories(t / chain);
    if (c.make) c.make(t);
    // Open to the other user, but for the folders it must not read.
    ::chmod(t.path().c_str(), 0755);
    for (const auto& e : fs::recursive_directory_iterator(t.path()))
      if (!e.is_symlink()) ::chmod(e.path().c_str(), e.is_directory() ? 0755 : 0644);
    if (fs::exists(t / "logs/locked")) {
      ::chmod((t / "logs/locked").c_str(), 0);
      ::chmod((t / "logs/blind").c_str(), 0444);
    }
    if (fs::exists(t / "logs/shut")) ASSERT_TRUE(testsupport::GiveToUnprivileged(t / "logs/shut"));
    const manifest::Matcher ignore = matcher(c.ignore);
    Options o{.Ignore = &ignore};
    if (c.beforeOpen) o.BeforeOpen = [&](const std::string& rel) { c.beforeOpen(t, rel); };
    seenScan r;
    ASSERT_TRUE(scanUnprivileged(t.path(), o, &r)) << "no unprivileged child ran the scan";
    if (fs::exists(t / "logs/shut")) ::chmod((t / "logs/shut").c_str(), 0755);  // looked at below
    if (!r.Error.empty()) {
      ADD_FAILURE() << r.Error;
      continue;
    }
    std::map<std::string, std::string> skipped;
    for (const seenEntry& s : r.Skipped) {
      EXPECT_EQ(s.Reason, "ignored") << s.Path;
      skipped[s.Path] = s.Kind;
      const fs::path p = t / s.Path;
      EXPECT_EQ(s.Size, s.Kind == kSkippedFile ? static_cast<int64_t>(fs::file_size(p)) : 0) << s.Path;
      EXPECT_EQ(s.Kind == kSkippedFile, fs::is_regular_file(fs::symlink_status(p))) << s.Path;
      EXPECT_EQ(s.Kind == kSkippedFolder, fs::is_directory(fs::symlink_status(p))) << s.Path;
    }
    EXPECT_EQ(skipped, c.skipped);
    EXPECT_EQ(r.Count, (std::map<std::string, int64_t>{{"ignored", static_cast<int64_t>(c.skipped.size())}}));
    EXPECT_EQ(r.Bytes, c.bytes);
    // The chain is too deep only where the list does not ignore it.
    EXPECT_EQ(r.TooDeep, c.chainIgnored ? std::vector<std::string>{} : std::vector<std::string>{tooDeep});
    EXPECT_EQ(r.TooDeepCount, c.chainIgnored ? 0 : 1);
    EXPECT_FALSE(r.Files.empty());
    for (const std::string& f : r.Files) EXPECT_FALSE(skipped.count(f)) << f;
  }
}

TEST(Scan, EqualContentsShareOneBlob) {
  TempDir t;
  std::string text(100000, 'q');
  put(t, "a/one.txt", text);
  put(t, "b/two.txt", text);
  put(t, "empty", "");
  put(t, "noise.bin", cas::HashBytes("z"));  // 64 bytes, does not pack
  Result r;
  ASSERT_FALSE(Folder(base::Context::Background(), t.path(), {.Pack = true, .Workers = 3}, &r));
  ASSERT_EQ(r.Files.size(), 4u);
  const File& one = r.Files[0];
  const File& two = r.Files[1];
  ASSERT_TRUE(one.Packed);
  EXPECT_EQ(one.Packed, two.Packed);
  EXPECT_EQ(r.Source(one.Packed->SHA256), &r.Files[0]);
  EXPECT_EQ(r.Files[2].Path, "empty");
  EXPECT_EQ(r.Files[2].SHA256, cas::HashBytes(""));
  EXPECT_FALSE(r.Files[2].Packed);
  EXPECT_FALSE(r.Files[3].Packed);
  auto [content, stored] = r.UniqueBytes();
  EXPECT_EQ(content, 100000 + 64);
  EXPECT_EQ(stored, one.Packed->Size + 64);
  EXPECT_EQ(r.TotalBytes(), 200064);
  EXPECT_EQ(r.Manifest.Version, 2);
  EXPECT_EQ(r.Manifest.Blobs().size(), 3u);
  EXPECT_EQ(r.Hashed, 4);
  EXPECT_EQ(r.HashedBytes, 200064);

  Result plain;
  ASSERT_FALSE(Folder(base::Context::Background(), t.path(), {}, &plain));
  EXPECT_EQ(plain.Manifest.Version, 1);
  EXPECT_EQ(plain.Files[0].SHA256, one.SHA256);
  EXPECT_FALSE(plain.Files[0].Packed);
}

TEST(Scan, CacheHitsAndSchemes) {
  TempDir t;
  put(t, "a.txt", std::string(5000, 'a'));
  put(t, "b.txt", std::string(6000, 'b'));
  memIndex idx;
  Result r;
  ASSERT_FALSE(Folder(base::Context::Background(), t.path(), {.Index = &idx}, &r));
  EXPECT_EQ(r.Hashed, 2);
  EXPECT_EQ(idx.m["a.txt"].sums.Scheme, 0);

  // Sums made without packing are not good enough for a packing scan.
  ASSERT_FALSE(Folder(base::Context::Background(), t.path(), {.Index = &idx, .Pack = true}, &r));
  EXPECT_EQ(r.Hashed, 2);
  EXPECT_EQ(r.Reused, 0);
  ASSERT_TRUE(r.Files[0].Packed);

  std::atomic<int64_t> bytes{0};
  ASSERT_FALSE(Folder(base::Context::Background(), t.path(),
                      {.Index = &idx, .Pack = true, .Progress = [&](const Progress& p) { bytes = p.Bytes; }}, &r));
  EXPECT_EQ(r.Hashed, 0);
  EXPECT_EQ(r.Reused, 2);
  EXPECT_EQ(bytes, 0) << "no file content read";
  ASSERT_TRUE(r.Files[0].Packed);

  // A packing hit serves a plain scan, without its packed form.
  ASSERT_FALSE(Folder(base::Context::Background(), t.path(), {.Index = &idx}, &r));
  EXPECT_EQ(r.Reused, 2);
  EXPECT_FALSE(r.Files[0].Packed);
}

TEST(Scan, FileChangedWhileScanning) {
  TempDir t;
  put(t, "a.bin", std::string(1000, 'a'));
  put(t, "grows.bin", std::string(1000, 'g'));
  memIndex idx;
  // Between listing and hashing the file grows.
  idx.onLookup = [&](const std::string& p) {
    if (p == "grows.bin") put(t, "grows.bin", std::string(2000, 'g'));
  };
  Result r;
  base::Error e = Folder(base::Context::Background(), t.path(), {.Index = &idx}, &r);
  const ChangedError* ce = base::As<ChangedError>(e);
  ASSERT_NE(ce, nullptr) << e.Message();
  EXPECT_EQ(ce->Path, "grows.bin");
  EXPECT_TRUE(base::Is(e, ErrFileChanged));
  EXPECT_EQ(e.Message(), "файл изменился во время работы: grows.bin");
}

TEST(Scan, UnchangedChecksTheRecordedFile) {
  TempDir t;
  put(t, "a.bin", "abc");
  Result r;
  ASSERT_FALSE(Folder(base::Context::Background(), t.path(), {}, &r));
  EXPECT_FALSE(r.Unchanged(r.Files[0]));
  put(t, "a.bin", "abcd");
  EXPECT_TRUE(base::As<ChangedError>(r.Unchanged(r.Files[0])));
  fs::remove(t / "a.bin");
  fs::create_symlink("/etc/hostname", t / "a.bin");
  EXPECT_TRUE(base::As<ChangedError>(r.Unchanged(r.Files[0])));
  fs::remove(t / "a.bin");
  EXPECT_TRUE(base::As<FileError>(r.Unchanged(r.Files[0])));
}

TEST(Scan, SingleFile) {
  TempDir t;
  put(t, "client.zip", std::string(3000, 'z'));
  put(t, "bad.", "x");
  put(t, "NUL", "x");
  fs::create_directory(t / "dir");
  fs::create_symlink(t / "client.zip", t / "link.zip");
  Result r;
  ASSERT_FALSE(SingleFile(base::Context::Background(), t / "client.zip", {.Pack = true}, &r));
  EXPECT_EQ(r.Root, t.path());
  EXPECT_EQ(paths(r), std::vector<std::string>{"client.zip"});
  EXPECT_EQ(r.Local(r.Files[0]), t / "client.zip");

  struct tc {
    std::string path;
    std::string want;
  };
  for (const tc& c : std::vector<tc>{{t / "bad.", "имя файла не подходит для сборки: bad."},
                                     {t / "NUL", "имя файла не подходит для сборки: NUL"},
                                     {t / "dir", "нужен обычный файл"},
                                     {t / "link.zip", "нужен обычный файл"},
                                     {t / "missing", "нужен обычный файл"}}) {
    EXPECT_EQ(SingleFile(base::Context::Background(), c.path, {}, &r).Message(), c.want) << c.path;
  }
  EXPECT_EQ(Folder(base::Context::Background(), t / "client.zip", {}, &r).Message(), "нужна папка");
  EXPECT_EQ(Folder(base::Context::Background(), t / "none", {}, &r).Message(), "нужна папка");
}

TEST(Scan, CancelStopsWithTheContextError) {
  TempDir t;
  for (int i = 0; i < 40; ++i) put(t, "f" + std::to_string(i), std::string(200000, static_cast<char>('a' + i % 26)));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::atomic<bool> once{false};
  Result r;
  base::Error e = Folder(ctx, t.path(),
                         {.Pack = true, .Workers = 2, .Progress = [&, c = cancel](const Progress& p) {
                            if (!p.Listing && !once.exchange(true)) c();
                          }},
                         &r);
  // The first hashing report may come after the last file; then the scan is done.
  if (e) {
    EXPECT_TRUE(base::Is(e, base::ErrCanceled)) << e.Message();
  }
  cancel();
  e = Folder(ctx, t.path(), {}, &r);
  EXPECT_TRUE(base::Is(e, base::ErrCanceled));
}

TEST(Scan, ProgressEndsWithTheTotals) {
  TempDir t;
  for (int i = 0; i < 20; ++i) put(t, "d/f" + std::to_string(i), std::string(1000 + i, 'x'));
  std::vector<Progress> seen;
  std::mutex mu;
  Result r;
  ASSERT_FALSE(Folder(base::Context::Background(), t.path(), {.Pack = true, .Progress = [&](const Progress& p) {
                                                                std::lock_guard<std::mutex> l(mu);
                                                                seen.push_back(p);
                                                              }},
                      &r));
  ASSERT_FALSE(seen.empty());
  const Progress& last = seen.back();
  EXPECT_FALSE(last.Listing);
  EXPECT_EQ(last.Files, 20);
  EXPECT_EQ(last.FilesTotal, 20);
  EXPECT_EQ(last.Bytes, last.BytesTotal);
  EXPECT_EQ(last.BytesTotal, 20 * 1000 + 190);
  EXPECT_TRUE(last.Current.starts_with("d/f"));
}

// Runs `body` in a child process that has dropped to the user "nobody" and
// returns its exit code; -1 when that is not possible here.
int asNobody(const std::function<int()>& body) {
  struct passwd* pw = ::getpwnam("nobody");
  if (!pw) return -1;
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) ::_exit(90);
    ::_exit(body());
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 99;
}

TEST(Scan, UnreadableFileNamesIt) {
  TempDir t;
  put(t, "a/open.bin", "x");
  put(t, "b/secret.bin", "hidden");
  ::chmod((t / "b/secret.bin").c_str(), 0);
  auto check = [&]() -> int {
    Result r;
    base::Error e = Folder(base::Context::Background(), t.path(), {.Pack = true}, &r);
    const FileError* fe = base::As<FileError>(e);
    if (!fe) return 1;
    if (fe->Path != "b/secret.bin") return 2;
    if (!base::Is(e, base::ErrPermission)) return 3;
    return 0;
  };
  if (::geteuid() != 0) {
    EXPECT_EQ(check(), 0);
    return;
  }
  // Root reads anything: check it as an unprivileged user.
  for (const std::string& d : {t.path(), t / "a", t / "b"}) ::chmod(d.c_str(), 0755);
  ::chmod((t / "a/open.bin").c_str(), 0644);
  int rc = asNobody(check);
  if (rc == -1 || rc == 90) GTEST_SKIP() << "no unprivileged user to drop to";
  EXPECT_EQ(rc, 0);
}

TEST(Scan, UnreadableFolderNamesIt) {
  TempDir t;
  put(t, "a/x", "x");
  put(t, "locked/y", "y");
  ::chmod((t / "locked").c_str(), 0);
  auto check = [&]() -> int {
    Result r;
    const FileError* fe = nullptr;
    base::Error e = Folder(base::Context::Background(), t.path(), {}, &r);
    fe = base::As<FileError>(e);
    return fe && fe->Path == "locked" ? 0 : 1;
  };
  if (::geteuid() != 0) {
    EXPECT_EQ(check(), 0);
    return;
  }
  for (const std::string& d : {t.path(), t / "a"}) ::chmod(d.c_str(), 0755);
  ::chmod((t / "a/x").c_str(), 0644);
  int rc = asNobody(check);
  if (rc == -1 || rc == 90) GTEST_SKIP() << "no unprivileged user to drop to";
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace scan
