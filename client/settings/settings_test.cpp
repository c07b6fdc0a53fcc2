/*
 * Runs the settings store and DefaultDir against real files and environment variables, checking
 * both the returned values and the bytes left on disk. The store tests share a fixture that opens
 * a store in a new temporary folder; they plant file text directly, go through Load, Save or
 * Update, and read the file back without the store. That works on one store object because it
 * reads the file anew at each call. Expected settings are mostly built from Default() plus the few
 * fields a case changes, so a changed default moves them too, while the literal JSON texts have to
 * be edited by hand.
 */
#include "client/settings/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/base/files.h"
#include "pkg/jsonx/codec.h"
#include "tests/support/hangguard.h"
#include "tests/support/tempdir.h"
#include "tests/support/unprivileged.h"

namespace fs = std::filesystem;

namespace {

// The exact bytes that saving the defaults must give: two-space indent, keys in the order of
// JSONX_RECORD, no newline at the end. A new field or a changed default has to be entered here as
// well.
const char kDefaultFile[] =
    "{\n"
    "  \"theme\": \"dark\",\n"
    "  \"language\": \"\",\n"
    "  \"libraryDir\": \"\",\n"
    "  \"parallel\": 6,\n"
    "  \"speedLimitKb\": 0,\n"
    "  \"copyFiles\": false,\n"
    "  \"cacheDays\": 90,\n"
    "  \"cacheMaxGb\": 0,\n"
    "  \"autoUpdate\": false,\n"
    "  \"playerOnTop\": false,\n"
    "  \"revision\": 1\n"
    "}";

class SettingsTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the X's in the buffer it is given, hence the writable copy in tmpl. Neither
  // "data" nor "Tavrin" exists yet, so Open has to create both levels.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "settings_test.XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    dir_ = root_ + "/data/Tavrin";
    ASSERT_FALSE(settings::Open(dir_, &store_));
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string file() const { return dir_ + "/settings.json"; }
  // Writes past the store, so the text reaches the disk neither normalised nor re-encoded. A
  // failed assertion here returns from put only; the calling test runs on.
  void put(const std::string& text) { ASSERT_FALSE(base::WriteFileAtomic(file(), text)); }
  // Uses EXPECT because the ASSERT macros return without a value and so do not compile in a
  // function that returns a string.
  std::string contents(const std::string& path) {
    std::string s;
    EXPECT_FALSE(base::ReadFile(path, &s)) << path;
    return s;
  }

  std::string root_, dir_;
  std::shared_ptr<settings::Store> store_;
};

TEST_F(SettingsTest, FreshStoreGivesDefaultsAndWritesTheExactFile) {
  struct stat st;
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions to
  // compare.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(store_->Path(), file());
  EXPECT_FALSE(store_->Exists());
  EXPECT_EQ(store_->Load(), settings::Default());
  EXPECT_FALSE(store_->Exists());  // loading writes nothing

  settings::Settings saved;
  ASSERT_FALSE(store_->Save(settings::Default(), &saved));
  EXPECT_EQ(saved, settings::Default());
  EXPECT_TRUE(store_->Exists());
  EXPECT_EQ(contents(file()), kDefaultFile);
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The temporary file was renamed over the target, so nothing may remain under its own name.
  EXPECT_EQ(base::QueryFile(file() + ".tmp"), base::FileState::Missing);

  settings::Settings s = settings::Default();
  s.Theme = "light";
  s.Language = "ru";
  s.LibraryDir = "D:\\Игры\\<Tavrin> & co";
  s.Parallel = 16;
  s.SpeedLimitKB = 2048;
  s.CopyFiles = true;
  s.CacheDays = 30;
  s.CacheMaxGB = 50;
  s.AutoUpdate = true;
  s.PlayerOnTop = true;
  // Kept as 7, since normalize raises a revision only when it is zero or less.
  s.Revision = 7;
  ASSERT_FALSE(store_->Save(s));
  EXPECT_EQ(contents(file()),
            "{\n"
            "  \"theme\": \"light\",\n"
            "  \"language\": \"ru\",\n"
            "  \"libraryDir\": \"D:\\\\Игры\\\\\\u003cTavrin\\u003e \\u0026 co\",\n"
            "  \"parallel\": 16,\n"
            "  \"speedLimitKb\": 2048,\n"
            "  \"copyFiles\": true,\n"
            "  \"cacheDays\": 30,\n"
            "  \"cacheMaxGb\": 50,\n"
            "  \"autoUpdate\": true,\n"
            "  \"playerOnTop\": true,\n"
            "  \"revision\": 7\n"
            "}");
  // Equality holds because each value set above lies within its range; one outside would come back
  // clamped.
  EXPECT_EQ(store_->Load(), s);
}

// Each case plants a file and names the fields that should differ from the defaults after Load.
// Revision decides the move from 60 days: without one, or with -2, 60 becomes 90 and the revision
// 1, while with revision 1 the 60 is the user's own choice and stays.
TEST_F(SettingsTest, LoadNormalisesAndMigrates) {
  struct Case {
    const char* file;
    void (*want)(settings::Settings&);
  };
  const Case cases[] = {
      {R"({"theme":"light","parallel":40})", [](settings::Settings& s) { s.Theme = "light", s.Parallel = 16; }},
      {R"({"cacheDays":60})", [](settings::Settings&) {}},  // old default moves to 90
      {R"({"cacheDays":60,"revision":1})", [](settings::Settings& s) { s.CacheDays = 60; }},
      {R"({"cacheDays":0,"revision":3})", [](settings::Settings& s) { s.Revision = 3; }},
      {R"({"cacheDays":60,"revision":-2})", [](settings::Settings&) {}},
      {R"({"Theme":"light"})", [](settings::Settings& s) { s.Theme = "light"; }},
      {R"({"THEME":"light","LANGUAGE":"en"})", [](settings::Settings& s) { s.Theme = "light", s.Language = "en"; }},
      {R"({"theme":"Light","language":"EN"})", [](settings::Settings&) {}},
      {R"({"theme":"blue","language":"de"})", [](settings::Settings&) {}},
      {R"({"parallel":-3,"speedLimitKb":-5,"cacheDays":5000,"cacheMaxGb":-1})",
       [](settings::Settings& s) { s.CacheDays = 3650; }},
      {R"({"speedLimitKb":10000001,"cacheMaxGb":100001,"parallel":1})",
       [](settings::Settings& s) { s.SpeedLimitKB = 10000000, s.CacheMaxGB = 100000, s.Parallel = 1; }},
      {R"({"libraryDir":"E:\\Tavrin","copyFiles":true,"autoUpdate":true,"playerOnTop":true,"extra":{"x":[1]}})",
       [](settings::Settings& s) {
         s.LibraryDir = "E:\\Tavrin", s.CopyFiles = true, s.AutoUpdate = true, s.PlayerOnTop = true;
       }},
      {R"({"theme":null,"parallel":null})", [](settings::Settings&) {}},
      {"{}", [](settings::Settings&) {}},
      {"null", [](settings::Settings&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    put(c.file);
    // Fields absent from the file decode to zero, not to their defaults; normalize fills them in.
    // For "{}" Parallel goes from 0 to 6, CacheDays from 0 to 90 and Revision from 0 to 1, which
    // gives Default() again.
    settings::Settings want = settings::Default();
    c.want(want);
    EXPECT_EQ(store_->Load(), want);
    EXPECT_EQ(contents(file()), c.file);  // loading never rewrites the file
  }
}

TEST_F(SettingsTest, UndecodableFileIsMovedAside) {
  // In turn: a string for a number, a fraction for an integer, an array for the record, a cut-off
  // object, plain text, and a second value after a complete one.
  for (const char* bad : {R"({"parallel":"six"})", R"({"parallel":6.5})", "[]", "{\"theme\":", "не json",
                          R"({"theme":"light"} {})"}) {
    SCOPED_TRACE(bad);
    put(bad);
    // An older ".bad" file is already there, so the test also shows that moving aside replaces it.
    ASSERT_FALSE(base::WriteFileAtomic(file() + ".bad", "older bad file"));
    EXPECT_EQ(store_->Load(), settings::Default());
    EXPECT_EQ(contents(file() + ".bad"), bad);
    EXPECT_FALSE(store_->Exists());
    EXPECT_EQ(store_->Load(), settings::Default());  // nothing left to move
    // The second Load met a missing file, which is not among the errors that make read() rename,
    // so the copy set aside is still there.
    EXPECT_EQ(contents(file() + ".bad"), bad);
  }
  ASSERT_FALSE(store_->Save(settings::Default()));
  EXPECT_EQ(contents(file()), kDefaultFile);
}

TEST_F(SettingsTest, UpdateDropsUndeclaredMembersAndKeepsTheRest) {
  put(R"({"extra":1,"theme":"light","nested":{"a":[]},"cacheDays":60})");
  settings::Settings seen, saved;
  // The copy into seen comes before the edits, so it holds what read() returned. Parallel set to 0
  // is turned back into 6 on writing, which leaves SpeedLimitKB as the one difference between seen
  // and saved.
  ASSERT_FALSE(store_->Update([&](settings::Settings& s) { seen = s, s.Parallel = 0, s.SpeedLimitKB = 5; }, &saved));
  settings::Settings want = settings::Default();
  want.Theme = "light";
  EXPECT_EQ(seen, want);  // the change function sees the normalised current settings
  want.SpeedLimitKB = 5;
  EXPECT_EQ(saved, want);
  std::string text = contents(file());
  // Members that Settings does not declare are lost in decoding, and the file is then written
  // whole from the struct.
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(text.find("nested"), std::string::npos);
  EXPECT_EQ(text, jsonx::Encode(want, true));
}

TEST_F(SettingsTest, SaveClampsAndReturnsWhatItWrote) {
  struct Case {
    void (*set)(settings::Settings&);
    void (*want)(settings::Settings&);
  };
  // The first function edits the defaults passed to Save, the second edits the expected result. An
  // empty second one means the input is normalised back to the defaults: 60 days with revision 0,
  // for instance, is saved as 90 with revision 1.
  const Case cases[] = {
      {[](settings::Settings& s) { s.SpeedLimitKB = 10000001; }, [](settings::Settings& s) { s.SpeedLimitKB = 10000000; }},
      {[](settings::Settings& s) { s.SpeedLimitKB = -5; }, [](settings::Settings& s) { s.SpeedLimitKB = 0; }},
      {[](settings::Settings& s) { s.CacheMaxGB = 100001; }, [](settings::Settings& s) { s.CacheMaxGB = 100000; }},
      {[](settings::Settings& s) { s.Parallel = 17; }, [](settings::Settings& s) { s.Parallel = 16; }},
      {[](settings::Settings& s) { s.Parallel = 0; }, [](settings::Settings&) {}},
      {[](settings::Settings& s) { s.CacheDays = 3651; }, [](settings::Settings& s) { s.CacheDays = 3650; }},
      {[](settings::Settings& s) { s.CacheDays = 60, s.Revision = 0; }, [](settings::Settings&) {}},
      {[](settings::Settings& s) { s.Theme = "", s.Language = "fr"; }, [](settings::Settings&) {}},
  };
  for (const Case& c : cases) {
    settings::Settings in = settings::Default(), want = settings::Default(), saved;
    c.set(in);
    c.want(want);
    ASSERT_FALSE(store_->Save(in, &saved));
    EXPECT_EQ(saved, want);
    // Load normalises a second time, so this also needs normalize to leave its own results alone:
    // 3651 days is saved as 3650 and stays 3650.
    EXPECT_EQ(store_->Load(), want);
    EXPECT_EQ(contents(file()), jsonx::Encode(want, true));
  }
  // The zero record saves as the defaults.
  settings::Settings saved;
  ASSERT_FALSE(store_->Save(settings::Settings{}, &saved));
  EXPECT_EQ(saved, settings::Default());
}

// Update holds the lock from reading to writing. Were it released in between, two threads could
// read the same value and one increment would be lost.
TEST_F(SettingsTest, ConcurrentUpdatesLoseNothing) {
  constexpr int kThreads = 4, kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      // A failed assertion returns from the lambda, ending this thread's loop but not the test.
      for (int i = 0; i < kEach; ++i) ASSERT_FALSE(store_->Update([](settings::Settings& s) { ++s.SpeedLimitKB; }));
    });
  for (auto& th : threads) th.join();
  // There was no file at first, so counting starts at 0 and must reach 4 * 10 = 40, far below the
  // limit where clamping would hide a wrong sum.
  EXPECT_EQ(store_->Load().SpeedLimitKB, kThreads * kEach);
}

TEST_F(SettingsTest, FailedWriteKeepsTheOldFile) {
  settings::Settings s = settings::Default();
  s.Theme = "light";
  ASSERT_FALSE(store_->Save(s));
  const std::string before = contents(file());

  // The temporary file cannot be created in an immutable folder, not even by root.
  if (!testsupport::SetImmutable(dir_, true)) GTEST_SKIP() << "no immutable attribute here (needs root and ext4 or alike)";
  settings::Settings in = settings::Default(), saved;
  in.Parallel = 99;
  base::Error e = store_->Save(in, &saved);
  // An Error is true on failure, so updated means that the write succeeded.
  bool updated = !store_->Update([](settings::Settings& x) { x.Theme = "dark"; });
  // The flag is cleared before the results are checked: an assertion that returned earlier would
  // leave a folder that TearDown cannot delete.
  ASSERT_TRUE(testsupport::SetImmutable(dir_, false));
  EXPECT_FALSE(updated);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message().rfind("запись настроек: ", 0), 0u) << e.Message();
  EXPECT_EQ(saved.Parallel, 16);  // what would have been written comes back with the error
  EXPECT_EQ(contents(file()), before);
  // The failed Update asked for "dark"; "light" shows that its change did not reach the file.
  EXPECT_EQ(store_->Load().Theme, "light");
}

TEST_F(SettingsTest, OpenAndExistsEdges) {
  ASSERT_FALSE(base::WriteFileAtomic(root_ + "/plain", "x"));
  std::shared_ptr<settings::Store> st;
  // "plain" is a regular file, so no folder can be made below it. The message gains a prefix, yet
  // Is still finds the cause wrapped by %w.
  base::Error e = settings::Open(root_ + "/plain/Tavrin", &st);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message().rfind("каталог настроек: ", 0), 0u) << e.Message();
  EXPECT_TRUE(base::Is(e, base::ErrNotExist));

  // A file whose state cannot be told counts as present, and still loads as defaults.
  settings::Store unknown(root_ + "/" + std::string(300, 'x') + "/settings.json");
  // A 300-character name is over the 255 bytes that common file systems allow, so the lookup fails
  // with an error other than "no such file".
  EXPECT_TRUE(unknown.Exists());
  EXPECT_EQ(unknown.Load(), settings::Default());
}

// Sets or clears environment variables for one test and puts them back after.
class EnvGuard {
 public:
  // Values are copied because a later setenv may invalidate the pointer from getenv. An empty
  // optional records a variable that was not set, as distinct from one set to an empty string.
  explicit EnvGuard(std::initializer_list<const char*> names) {
    for (const char* n : names) {
      const char* v = std::getenv(n);
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  // Being a destructor, this also runs when a failed assertion leaves the test early.
  ~EnvGuard() {
    for (auto& [n, v] : saved_) v ? ::setenv(n.c_str(), v->c_str(), 1) : ::unsetenv(n.c_str());
  }
  static void set(const char* name, const char* value) {
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(DefaultDir, FromTheEnvironment) {
  EnvGuard guard({"LOCALAPPDATA", "XDG_DATA_HOME", "HOME"});
  struct Case {
    // A null input means the variable is unset; a null want means DefaultDir must fail.
    const char *local, *xdg, *home, *want;
  };
  const Case cases[] = {
      {"/win/AppData/Local", "/xdg", "/home/u", "/win/AppData/Local/Tavrin"},
      {"/win/", nullptr, nullptr, "/win/Tavrin"},
      {"", "/xdg/data", "/home/u", "/xdg/data/Tavrin"},
      {nullptr, "relative/data", "/home/u", "/home/u/.local/share/Tavrin"},
      {"relative/local", "/xdg/data", "/home/u", "/xdg/data/Tavrin"},
      {"AppData", "data", "/home/u", "/home/u/.local/share/Tavrin"},
      {"AppData", nullptr, nullptr, nullptr},
      {nullptr, nullptr, "/home/u", "/home/u/.local/share/Tavrin"},
      {nullptr, "", "", nullptr},
      {nullptr, nullptr, "home/u", nullptr},
      {"AppData", "data", "home/u", nullptr},
      {nullptr, nullptr, nullptr, nullptr},
  };
  // All three variables are set or cleared for each case, so nothing carries over from the one
  // before.
  for (const Case& c : cases) {
    EnvGuard::set("LOCALAPPDATA", c.local);
    EnvGuard::set("XDG_DATA_HOME", c.xdg);
    EnvGuard::set("HOME", c.home);
    // A marker that shows whether the output is left alone on failure, as checked below.
    std::string dir = "unchanged";
    base::Error e = settings::DefaultDir(&dir);
    if (c.want) {
      EXPECT_FALSE(e) << e.Message();
      EXPECT_EQ(dir, c.want);
    } else {
      ASSERT_TRUE(e);
      EXPECT_TRUE(base::Is(e, settings::ErrNoLocalData));
      EXPECT_EQ(e.Message().rfind("каталог локальных данных: ", 0), 0u) << e.Message();
      EXPECT_EQ(dir, "unchanged");
    }
  }
}

}  // namespace

namespace {

// Neither an endless device, a pipe nor an outsized file is read, nor good
// settings through a link or a file with a second name (through which
// someone else may read or change it): each counts as a damaged file
// (defaults, moved aside), and none stalls the caller.
TEST_F(SettingsTest, OnlyASmallRegularFileIsRead) {
  struct Case {
    const char* name;
    // A std::function rather than a plain pointer, because some of the makers capture good.
    std::function<void(const std::string&)> make;
  };
  // Lies in the same folder as the settings file, since a hard link cannot cross file systems.
  const std::string good = file() + ".elsewhere";
  const Case cases[] = {
      {"link to the zero device", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }},
      {"link to good settings",
       [&](const std::string& p) {
         ASSERT_FALSE(base::WriteFileAtomic(good, R"({"theme":"light"})"));
         ASSERT_EQ(::symlink(good.c_str(), p.c_str()), 0);
       }},
      {"good settings with a second name",
       [&](const std::string& p) {
         ASSERT_FALSE(base::WriteFileAtomic(good, R"({"theme":"light"})"));
         ASSERT_EQ(::link(good.c_str(), p.c_str()), 0);
       }},
      {"named pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"over 4 MiB", [](const std::string& p) {
         // Leading spaces are valid JSON, so size alone spoils this file: 4194304 spaces plus 17
         // characters is just over the limit.
         ASSERT_FALSE(base::WriteFileAtomic(p, std::string(4 << 20, ' ') + "{\"theme\":\"light\"}"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the last case left, as symlink, link and mkfifo fail when the name is taken.
    // Removing a link leaves its target in place.
    fs::remove(file());
    fs::remove(file() + ".bad");
    fs::remove(good);
    c.make(file());
    // Load runs on its own thread so that a blocked read shows up as a timeout instead of hanging
    // the test.
    auto load = std::async(std::launch::async, [this] { return store_->Load(); });
    if (load.wait_for(testsupport::kHangGuard) != std::future_status::ready) {
      // Let a reader stuck on the pipe go before failing.
      int fd = ::open(file().c_str(), O_WRONLY | O_NONBLOCK);
      // Once the write end is closed the reader sees end of file. Without that, returning from
      // FAIL would hang as well, because a future from std::async waits for its task when
      // destroyed.
      if (fd >= 0) ::close(fd);
      FAIL() << "Load did not return";
    }
    // The planted settings say "light", so "dark" proves that they were not used.
    EXPECT_EQ(load.get().Theme, "dark");
    // symlink_status looks at the entry itself. Following links would report a dangling one as
    // absent and hide that it is still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(file())));
    EXPECT_TRUE(fs::exists(fs::symlink_status(file() + ".bad")));
    ASSERT_FALSE(store_->Save(settings::Default()));
    EXPECT_EQ(contents(file()), kDefaultFile);
  }
}

// Whatever is left where the temporary file goes neither blocks saving nor
// leads the write elsewhere.
TEST_F(SettingsTest, LeftoverTemporaryIsCleared) {
  const std::string outside = root_ + "/outside";
  testsupport::WriteFile(outside, "keep");
  const std::function<void(const std::string&)> leftovers[] = {
      [](const std::string& tmp) {
        // The folder is not empty, so removing just the one entry would not be enough to clear the
        // name.
        ASSERT_TRUE(fs::create_directories(tmp + "/inner"));
        testsupport::WriteFile(tmp + "/inner/x", "x");
      },
      [&](const std::string& tmp) { ASSERT_EQ(::symlink(outside.c_str(), tmp.c_str()), 0); },
      [](const std::string& tmp) { ASSERT_EQ(::symlink("/nonexistent/dir/x", tmp.c_str()), 0); },
  };
  for (const auto& make : leftovers) {
    make(file() + ".tmp");
    settings::Settings s = settings::Default();
    // Switches the theme on each pass (light, dark, light), so a save that silently wrote nothing
    // would be noticed.
    s.Theme = store_->Load().Theme == "light" ? "dark" : "light";
    ASSERT_FALSE(store_->Save(s));
    EXPECT_EQ(store_->Load().Theme, s.Theme);
    EXPECT_FALSE(fs::exists(fs::symlink_status(file() + ".tmp")));
  }
  // One leftover was a link to this file; a write that followed it would have replaced "keep".
  EXPECT_EQ(testsupport::ReadFile(outside), "keep");
}

}  // namespace
