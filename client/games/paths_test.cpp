#include "client/games/paths.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "client/games/problems.h"
#include "pkg/base/files.h"
#include "pkg/base/format.h"
#include "platform/fs/fs.h"
#include "tests/support/deepfolders.h"
#include "tests/support/hangguard.h"
#include "tests/support/mountns.h"
#include "tests/support/tempdir.h"
#include "tests/support/unprivileged.h"

namespace games {
namespace {

const base::Context bg = base::Context::Background();

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;



bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool isDir(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The number of entries in a folder (-1 when it cannot be listed).
int entries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++n;
  ::closedir(d);
  return n;
}

TEST(DirName, Table) {
  const std::string letters45(45, 'a');
  const std::string letters39(39, 'b');
  struct Case {
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      {"Best World x5", "Best-World-x5-42"},
      {"!!! ... ???", "game-42"},
      {"", "game-42"},
      {"Мир Войны", "game-42"},
      {"Мир x100", "x100-42"},
      {"  --Lineage  II:  Interlude--  ", "Lineage-II-Interlude-42"},
      {letters45, std::string(40, 'a') + "-42"},
      {letters39 + " more", letters39 + "-42"},
      {"a\xff" "b", "a-b-42"},
  };
  for (const Case& c : cases) EXPECT_EQ(dirName(c.name, 42), c.want) << c.name;
  EXPECT_EQ(dirName("x", 9007199254740993), "x-9007199254740993");
}

TEST(Inside, Table) {
  struct Case {
    std::string base, path;
    bool want;
  };
  const Case cases[] = {
      {"/lib", "/lib", false},
      {"/lib", "/lib/", false},
      {"/lib", "/lib/games/x", true},
      {"/lib/", "/lib//games/./x/", true},
      {"/Lib", "/lib/games/x", false},  // names differ by case here
      {"/lib", "/library", false},
      {"/lib", "/lib/../etc", false},
      {"/lib/games", "/lib", false},
      {"/Библиотека", "/Библиотека/games/Игра", true},
      {"/Библиотека", "/библиотека/games/Игра", false},
      {"/", "/x", true},
      {"lib", "/lib/x", false},
      {"a", "a/b", true},
      {"..", "../../x", false},
      {".", "x", true},
  };
  for (const Case& c : cases) EXPECT_EQ(inside(c.base, c.path), c.want) << c.base << " " << c.path;
}

TEST(Resolve, Table) {
  const std::string root = "/lib/games/G-1";
  struct Case {
    std::string path, want;  // empty want: refused
  };
  const Case cases[] = {
      {"Data/File.dat", "/lib/games/G-1/Data/File.dat"},
      {"Игра/Файл.dat", "/lib/games/G-1/Игра/Файл.dat"},
      {"l2.exe", "/lib/games/G-1/l2.exe"},
      {"../x", ""},
      {"a/../../x", ""},
      {"Data\\File.dat", ""},
      {"Data/", ""},
      {"/etc/passwd", ""},
      {"", ""},
      {"a//b", ""},
  };
  for (const Case& c : cases) {
    std::string out;
    base::Error err = resolve(root, c.path, &out);
    if (c.want.empty()) {
      ASSERT_TRUE(err) << c.path;
      EXPECT_TRUE(base::Is(err, ErrUnsafePath));
      EXPECT_EQ(err.Message(), "путь выходит за пределы папки игры: " + base::Quote(c.path));
    } else {
      ASSERT_FALSE(err) << c.path << ": " << err.Message();
      EXPECT_EQ(out, c.want);
    }
  }
}

class GuardTest : public ::testing::Test {
 public:
  void SetUp() override {
    lib_ = dir_ / "lib";
    games_ = lib_ + "/games";
    game_ = games_ + "/G-1";
    outside_ = dir_ / "outside";
    TearDownFolders();
  }
  // Starts again with an empty "games" folder and an empty outside folder.
  void TearDownFolders() {
    std::system(("rm -rf '" + lib_ + "' '" + outside_ + "'").c_str());
    ASSERT_FALSE(base::MkdirAll(games_, 0755));
    ASSERT_FALSE(base::MkdirAll(outside_, 0755));
  }
  TempDir dir_;
  std::string lib_, games_, game_, outside_;
};

TEST_F(GuardTest, MissingFoldersPassCheckAndEnsureMakesThem) {
  dirGuard g(game_);
  EXPECT_FALSE(g.check(game_ + "/Data/Sub/a.dat"));
  EXPECT_FALSE(exists(game_));
  ASSERT_FALSE(g.ensure(game_ + "/Data/Sub/a.dat"));
  EXPECT_TRUE(isDir(game_ + "/Data/Sub"));
  struct stat st;
  ASSERT_EQ(::stat((game_ + "/Data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(g.ensure(game_ + "/top.dat"));

  // A parent outside the game folder is refused.
  base::Error err = g.check(games_ + "/other/a.dat");
  ASSERT_TRUE(base::Is(err, ErrUnsafePath));
  EXPECT_EQ(err.Message(), "путь выходит за пределы папки игры: " + games_ + "/other");
}

TEST(Guard, RelativeRootIsRefused) {
  for (const char* root : {".", "games/G-1", ""}) {
    SCOPED_TRACE(root);
    dirGuard g(root);
    for (const char* file : {"a", "./a.dat", "games/G-1/Data/a.dat", "x/y/z"}) {
      EXPECT_TRUE(base::Is(g.check(file), ErrInvalid)) << file;
      EXPECT_TRUE(base::Is(g.ensure(file), ErrInvalid)) << file;
    }
    EXPECT_TRUE(base::Is(g.checkRoot(), ErrInvalid));
  }
}

TEST_F(GuardTest, FileInPlaceOfFolderIsReplaced) {
  ASSERT_FALSE(base::MkdirAll(game_, 0755));
  WriteFile(game_ + "/Data", "x");
  ASSERT_FALSE(platform::fs::SetMode(game_ + "/Data", 0444));
  dirGuard g(game_);
  EXPECT_FALSE(g.check(game_ + "/Data/a.dat"));  // the placement deals with it
  ASSERT_FALSE(g.ensure(game_ + "/Data/a.dat"));
  EXPECT_TRUE(isDir(game_ + "/Data"));
}

TEST_F(GuardTest, LinksAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    std::function<void(GuardTest&)> make;
    std::function<std::string(GuardTest&)> folder;  // the folder named in the refusal
  };
  const Case cases[] = {
      {"subfolder",
       [](GuardTest& t) {
         ASSERT_FALSE(base::MkdirAll(t.game_ + "/Data", 0755));
         ASSERT_EQ(::symlink(t.outside_.c_str(), (t.game_ + "/Data/Sub").c_str()), 0);
       },
       [](GuardTest& t) { return t.game_ + "/Data/Sub"; }},
      {"game folder",
       [](GuardTest& t) { ASSERT_EQ(::symlink(t.outside_.c_str(), t.game_.c_str()), 0); },
       [](GuardTest& t) { return t.game_; }},
      {"games folder",
       [](GuardTest& t) {
         ASSERT_EQ(::rmdir(t.games_.c_str()), 0);
         ASSERT_EQ(::symlink(t.outside_.c_str(), t.games_.c_str()), 0);
       },
       [](GuardTest& t) { return t.games_; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDownFolders();
    c.make(*this);
    const std::string file = game_ + "/Data/Sub/a.dat";
    const std::string want =
        "путь выходит за пределы папки игры: " + c.folder(*this) + " — ссылка на другую папку";
    dirGuard g(game_);
    base::Error err = g.check(file);
    ASSERT_TRUE(base::Is(err, ErrUnsafePath));
    EXPECT_EQ(err.Message(), want);
    err = dirGuard(game_).ensure(file);
    ASSERT_TRUE(base::Is(err, ErrUnsafePath));
    EXPECT_EQ(err.Message(), want);
    EXPECT_EQ(entries(outside_), 0);
  }
}

mode_t modeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(RemoveFile, ReadOnlyAndMissing) {
  TempDir dir;
  WriteFile(dir / "ro", "x");
  ASSERT_FALSE(platform::fs::HardLink(dir / "ro", dir / "twin"));
  ASSERT_FALSE(platform::fs::SetMode(dir / "ro", 0444));
  EXPECT_FALSE(removeFile(dir / "ro"));
  EXPECT_FALSE(exists(dir / "ro"));
  EXPECT_EQ(modeOf(dir / "twin"), 0444u);

  ASSERT_FALSE(base::MkdirAll(dir / "empty", 0555));
  EXPECT_FALSE(removeFile(dir / "empty"));
  EXPECT_FALSE(exists(dir / "empty"));

  base::Error err = removeFile(dir / "ro");
  EXPECT_TRUE(base::Is(err, base::ErrNotExist));

  // A folder that is not empty stays, with its mode and contents.
  for (mode_t mode : {0755, 0555, 0700}) {
    SCOPED_TRACE(mode);
    const std::string full = dir / "full";
    ASSERT_FALSE(base::MkdirAll(full, 0755));
    WriteFile(full + "/player.cfg", "x");
    ASSERT_FALSE(platform::fs::SetMode(full, mode));
    EXPECT_TRUE(platform::fs::HasErrno(removeFile(full), ENOTEMPTY));
    EXPECT_EQ(modeOf(full), mode);
    EXPECT_TRUE(exists(full + "/player.cfg"));
    ASSERT_FALSE(platform::fs::SetMode(full, 0755));
    ASSERT_EQ(::unlink((full + "/player.cfg").c_str()), 0);
    ASSERT_FALSE(removeFile(full));
  }
}

// A read-only folder stops a removal only for a user that mode bits bind:
// run as one, the folder is opened for the removal and closed again, and the
// removed file's twin keeps its mode. So it is on a kernel that changes no
// mode through an O_PATH descriptor, with no /proc to do it by the
// descriptor's name either (`bare`, in a mount namespace of the test's own):
// a folder its owner may read needs neither.
void expectReadOnlyFolderOpenedForTheRemovalOnly(bool bare) {
  TempDir dir;
  const std::string ro = dir / "ro";
  ASSERT_FALSE(base::MkdirAll(ro, 0755));
  WriteFile(ro + "/a.dat", "x");
  ASSERT_FALSE(platform::fs::HardLink(ro + "/a.dat", dir / "twin"));
  ASSERT_FALSE(platform::fs::SetMode(ro + "/a.dat", 0444));
  for (const std::string& p : {dir.path(), ro, ro + "/a.dat", dir / "twin"})
    ASSERT_TRUE(testsupport::GiveToUnprivileged(p)) << p;
  ASSERT_FALSE(platform::fs::SetMode(ro, 0555));
  int rc = -1;
  auto remove = [&] {
    rc = testsupport::RunUnprivileged([&] {
      if (::unlink((ro + "/a.dat").c_str()) == 0 || errno != EACCES) return 2;  // the folder does stop it
      return removeFile(ro + "/a.dat") ? 3 : 0;
    });
  };
  if (bare) {
    const std::string why = testsupport::InPrivateMounts([&] {
      ASSERT_EQ(testsupport::MountOver("/proc", ""), 0);
      testsupport::WithheldWays withheld(base::kWayFchmodat2);
      remove();
    });
    ASSERT_EQ(why, "");
  } else {
    remove();
  }
  ASSERT_EQ(rc, 0);
  EXPECT_FALSE(exists(ro + "/a.dat"));
  EXPECT_EQ(modeOf(ro), 0555u);
  EXPECT_EQ(modeOf(dir / "twin"), 0444u);
}

TEST(RemoveFile, ReadOnlyFolderIsOpenedForTheRemovalOnly) { expectReadOnlyFolderOpenedForTheRemovalOnly(false); }

TEST(RemoveFile, ReadOnlyFolderIsOpenedForTheRemovalOnlyWithoutFchmodat2OrProc) {
  if (const std::string why = testsupport::WhyNoPrivateMounts(); !why.empty())
    GTEST_SKIP() << "no mount namespace of its own, to hide /proc in: " << why;
  expectReadOnlyFolderOpenedForTheRemovalOnly(true);
}

// An immutable folder refuses the removal to anyone; the retry must not make
// the shared blob in it writable on the way.
TEST(RemoveFile, RefusedRemovalLeavesTheFileAsItWas) {
  TempDir dir;
  const std::string cache = dir / "cache";
  ASSERT_FALSE(base::MkdirAll(cache, 0755));
  WriteFile(cache + "/blob", "x");
  ASSERT_FALSE(platform::fs::SetMode(cache + "/blob", 0444));
  if (!testsupport::SetImmutable(cache, true)) GTEST_SKIP() << "no immutable attribute here (needs root and ext4 or alike)";
  base::Error err = removeFile(cache + "/blob");
  EXPECT_TRUE(testsupport::SetImmutable(cache, false));
  EXPECT_TRUE(err);
  EXPECT_TRUE(exists(cache + "/blob"));
  EXPECT_EQ(modeOf(cache + "/blob"), 0444u);
  EXPECT_EQ(modeOf(cache), 0755u);
}

TEST(CopyFile, CopiesFlushesAndCleansUp) {
  TempDir dir;
  std::string data(3 * kCopyBuffer + 17, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 % 251);
  WriteFile(dir / "src", data);
  ASSERT_FALSE(copyFile(bg, dir / "src", dir / "dst"));
  EXPECT_EQ(ReadFile(dir / "dst"), data);
  struct stat st;
  ASSERT_EQ(::stat((dir / "dst").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Cancelled: nothing is left at the destination.
  auto [ctx, cancel] = base::WithCancel(bg);
  cancel();
  base::Error err = copyFile(ctx, dir / "src", dir / "cancelled");
  EXPECT_TRUE(base::Is(err, base::ErrCanceled));
  EXPECT_FALSE(exists(dir / "cancelled"));

  // A link at the destination is not written through.
  WriteFile(dir / "target", "keep");
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  err = copyFile(bg, dir / "src", dir / "link");
  EXPECT_TRUE(err);
  EXPECT_EQ(ReadFile(dir / "target"), "keep");

  err = copyFile(bg, dir / "missing", dir / "dst2");
  EXPECT_TRUE(base::Is(err, base::ErrNotExist));
  EXPECT_FALSE(exists(dir / "dst2"));
}

// A folder swapped for a link after the walk looked at it, and before it
// opened it, is not listed: nothing outside the walked folder is visited.
// The swap happens in `skip`, which comes between the two.
TEST(WalkFiles, AFolderSwappedForALinkIsPassedOver) {
  struct Case {
    const char* name;
    const char* swapped;  // below the walked folder
  };
  const Case cases[] = {{"first level", "a"}, {"deeper", "a/b"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string root = tmp / "client", outside = tmp / "outside";
    ASSERT_FALSE(base::MkdirAll(root + "/a/b", 0755));
    ASSERT_FALSE(base::MkdirAll(outside, 0755));
    WriteFile(root + "/top.bin", "t");
    WriteFile(root + "/a/b/inner.bin", "i");
    WriteFile(outside + "/secret.bin", "outside");
    const std::string target = root + "/" + c.swapped;
    std::vector<std::string> seen;
    base::Error err = walkFiles(
        bg, root,
        [&](const std::string& folder) {
          if (folder == target) {
            EXPECT_EQ(::rename(folder.c_str(), (folder + ".old").c_str()), 0);
            EXPECT_EQ(::symlink(outside.c_str(), folder.c_str()), 0);
          }
          return false;
        },
        [&](const std::string& path, const struct stat&) {
          seen.push_back(path.substr(root.size() + 1));
          return base::Error();
        });
    ASSERT_FALSE(err) << err.Message();
    for (const std::string& p : seen) EXPECT_EQ(p.find("secret"), std::string::npos) << p;
    EXPECT_EQ(seen.back(), "top.bin");
  }
}

// A client folder nested far deeper than any manifest path reaches: the
// walk lists the files down to the deepest level a path can name, ends,
// lists nothing outside, and leaves the process free descriptors all the
// way (each level it goes down keeps one open).
TEST(WalkFiles, ADeepFolderEndsAtTheDeepestPathAndKeepsDescriptors) {
  constexpr int kLevels = 1100;
  TempDir tmp;
  const std::string root = tmp / "client";
  ASSERT_FALSE(base::MkdirAll(root, 0755));
  WriteFile(tmp / "outside.bin", "o");
  // Every level holds a folder "d" and a file "f".
  std::string deepest = root;
  for (int i = 0; i < kLevels; i++) {
    WriteFile(deepest + "/f", "f");
    deepest += "/d";
    ASSERT_EQ(::mkdir(deepest.c_str(), 0755), 0) << i << ": " << std::strerror(errno);
  }
  const int before = testsupport::OpenDescriptors();
  ASSERT_GT(before, 0);
  int most = before, visited = 0;
  size_t deepestSegments = 0;
  bool outside = false;
  base::Error err = walkFiles(bg, root, nullptr, [&](const std::string& path, const struct stat&) {
    visited++;
    const int open = testsupport::OpenDescriptors();
    most = open < 0 ? INT32_MAX : std::max(most, open);
    if (path.rfind(root + "/", 0) != 0) {
      outside = true;
      return base::Error();
    }
    const std::string rel = path.substr(root.size() + 1);
    deepestSegments = std::max<size_t>(deepestSegments, std::count(rel.begin(), rel.end(), '/') + 1);
    return base::Error();
  });
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(outside);
  EXPECT_EQ(visited, manifest::kWalkDepth);
  EXPECT_EQ(deepestSegments, static_cast<size_t>(manifest::kWalkDepth));
  // At most one folder per level, and a few more for the walk's own work.
  EXPECT_LE(most - before, manifest::kWalkDepth + 4);
  // Taken apart from the bottom up: a removal that walks down would run
  // out of descriptors itself.
  for (int i = 0; i < kLevels; i++) {
    ASSERT_EQ(::rmdir(deepest.c_str()), 0) << i;
    deepest.resize(deepest.size() - 2);
    ASSERT_EQ(::unlink((deepest + "/f").c_str()), 0) << i;
  }
}

TEST(CanLink, ProbesAndLeavesNothing) {
  TempDir dir;
  EXPECT_TRUE(canLink(dir.path()));
  EXPECT_FALSE(canLink(dir / "missing"));
  EXPECT_EQ(entries(dir.path()), 0);
}

TEST(CountingReader, CountsAndStopsAtCancel) {
  const std::string data(2500, 'z');
  base::StringReader src(data);
  int64_t counted = 0;
  auto [ctx, cancel] = base::WithCancel(bg);
  countingReader r(ctx, src, [&](int64_t n) { counted += n; });
  char buf[1000];
  size_t n = 0;
  ASSERT_FALSE(r.Read(buf, sizeof buf, &n));
  ASSERT_FALSE(r.Read(buf, sizeof buf, &n));
  EXPECT_EQ(counted, 2000);
  cancel();
  EXPECT_TRUE(base::Is(r.Read(buf, sizeof buf, &n), base::ErrCanceled));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(counted, 2000);
}

bool waitForFile(const std::string& path) {
  return testsupport::WaitUntil([&] { return !ReadFile(path).empty(); }, testsupport::kHangGuard,
                                std::chrono::milliseconds(10));
}

TEST(StartProgram, ArgumentsAndFailures) {
  TempDir dir;
  const std::string script = dir / "game.sh";
  WriteFile(script, "#!/bin/sh\necho \"$# $*\" > \"$(pwd)/args.txt\"\n");
  ASSERT_FALSE(platform::fs::SetMode(script, 0755));

  ASSERT_FALSE(startProgram(script, "", dir.path()));
  ASSERT_TRUE(waitForFile(dir / "args.txt"));
  EXPECT_EQ(ReadFile(dir / "args.txt"), "0 \n");
  ASSERT_EQ(::unlink((dir / "args.txt").c_str()), 0);
  ASSERT_FALSE(startProgram(script, "-lang=ru \"Мир игры\"", dir.path()));
  ASSERT_TRUE(waitForFile(dir / "args.txt"));
  EXPECT_EQ(ReadFile(dir / "args.txt"), "2 -lang=ru Мир игры\n");

  const std::string nul("a\0b", 3);
  EXPECT_EQ(startProgram(nul, "", dir.path()).Message(), "путь программы: invalid argument");
  EXPECT_EQ(startProgram(script, nul, dir.path()).Message(), "параметры запуска: invalid argument");
  EXPECT_EQ(startProgram(script, "", nul).Message(), "рабочая папка: invalid argument");
  base::Error err = startProgram(dir / "missing.exe", "", dir.path());
  EXPECT_EQ(err.Message(), "запуск программы: no such file or directory");
  EXPECT_TRUE(base::Is(err, base::ErrNotExist));
}

// Game files are placed without execute bits: a script among them still
// starts through the interpreter of its first line; other files without
// execute bits are refused by the system as before.
TEST(StartProgram, ScriptsWithoutExecuteBits) {
  TempDir dir;
  for (mode_t mode : {mode_t{0644}, mode_t{0444}}) {
    const std::string script = dir / "game.exe";
    ::unlink(script.c_str());
    WriteFile(script, "#!/bin/sh -e\necho \"$# $* $(basename \"$0\")\" > \"$(pwd)/args.txt\"\n");
    ASSERT_FALSE(platform::fs::SetMode(script, mode));
    ASSERT_FALSE(startProgram(script, "-lang=ru \"Мир игры\"", dir.path()));
    ASSERT_TRUE(waitForFile(dir / "args.txt"));
    EXPECT_EQ(ReadFile(dir / "args.txt"), "2 -lang=ru Мир игры game.exe\n");
    ASSERT_EQ(::unlink((dir / "args.txt").c_str()), 0);
  }
  const std::string data = dir / "data.exe";
  WriteFile(data, "MZ not a program here");
  ASSERT_FALSE(platform::fs::SetMode(data, 0644));
  base::Error err = startProgram(data, "", dir.path());
  EXPECT_EQ(base::ErrnoOf(err), EACCES) << err.Message();
  const std::string relative = dir / "rel.exe";
  WriteFile(relative, "#!sh\n");
  ASSERT_FALSE(platform::fs::SetMode(relative, 0644));
  EXPECT_TRUE(startProgram(relative, "", dir.path()));
}

}  // namespace
}  // namespace games
