// The refusals of the start: their texts, their window and its language.
#include "app/app_fixture.h"

namespace apptest {

// A refused start tells its reason on standard error and in the system log
// before its window is shown (the window waits for the user, and the process
// may end meanwhile). The window is in the desktop's language as the
// environment gives it (LANGUAGE, LC_ALL, LC_MESSAGES, LANG), by the page's
// rule; standard error and the system log keep the log's language.
TEST_F(AppTest, ARefusalIsToldBeforeItsWindowInTheDesktopsLanguage) {
  const std::string a = root_ + "/a", b = root_ + "/b";
  fs::create_directory_symlink(b, a);
  fs::create_directory_symlink(a, b);
  ::setenv("LOCALAPPDATA", a.c_str(), 1);
  const std::string cause =
      "путь к папке данных " + a + "/Tavrin не пройти: на нём больше 40 ссылок или ссылки по кругу (" + a + ")";
  const std::string text = refusal(cause, "или уберите лишние ссылки на пути");
  const auto ru = notice(cause, "или уберите лишние ссылки на пути");
  const std::vector<std::pair<std::string, std::string>> en{
      {"Tavrin start cancelled",
       "Reason: the way to the data folder " + a + "/Tavrin cannot be followed: it has more than 40 links or links in "
       "a loop (" + a + ").\n\nWhat to do: set LOCALAPPDATA to the full path of a folder only this user can write "
       "in, or remove the extra links on the way."}};

  // Keeps, besides what it shows, what standard error and the system log
  // held at that moment.
  struct Watching : platform::shell::FakeNotice {
    std::string errPath, errThen;
    const std::vector<std::string>* systemLog = nullptr;
    std::vector<std::string> systemLogThen;
    bool Show(const std::string& headline, const std::string& body, const std::string& button) override {
      errThen = readAll(errPath);
      systemLogThen = *systemLog;
      return FakeNotice::Show(headline, body, button);
    }
  };
  struct {
    std::vector<std::pair<const char*, const char*>> env;
    bool english;
  } cases[] = {
      {{{"LANG", "en_US.UTF-8"}}, true},
      {{{"LANG", "ru_RU.UTF-8"}}, false},
      {{{"LANG", "be_BY.UTF-8"}}, false},
      {{}, true},  // none: the C locale
      {{{"LANG", "C.UTF-8"}}, true},
      {{{"LANG", "en_US.UTF-8"}, {"LANGUAGE", ":uk_UA:en"}}, false},  // its first entry
      {{{"LANG", "ru_RU.UTF-8"}, {"LANGUAGE", "de:ru"}}, true},
      {{{"LANG", "ru_RU.UTF-8"}, {"LC_ALL", "de_DE.UTF-8"}}, true},
      {{{"LANG", "en_GB.UTF-8"}, {"LC_MESSAGES", "kk_KZ.UTF-8"}}, false},
      {{{"LC_ALL", "en_US.UTF-8"}, {"LC_MESSAGES", "ru_RU.UTF-8"}}, true},
  };
  for (const auto& c : cases) {
    std::string env;
    for (const auto& [n, v] : c.env) env += std::string(n) + "=" + v + " ";
    SCOPED_TRACE(env);
    desktopLanguage(c.env);
    std::vector<std::string> systemLog;
    Watching shown;
    shown.errPath = root_ + "/stderr";
    shown.systemLog = &systemLog;
    // Standard error into a file while the start runs.
    const int err = ::open(shown.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(err, 0);
    const int saved = ::dup(2);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(::dup2(err, 2), 2);
    base::Error e = startOnce(&systemLog, &shown);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(err);
    EXPECT_EQ(e ? e.Message() : "started", text);
    EXPECT_EQ(shown.errThen, "tavrin: " + text + "\n");
    EXPECT_EQ(shown.systemLogThen, std::vector<std::string>{text});
    EXPECT_EQ(readAll(shown.errPath), "tavrin: " + text + "\n");  // once
    EXPECT_EQ(shown.Shown(), c.english ? en : ru);
  }
}

// The window's language follows gettext's rule for LANGUAGE: it counts not
// under the C locale (none of LC_ALL, LC_MESSAGES and LANG set, or the first
// one set "C" or "POSIX"), so such a desktop gets what the C locale gives;
// C.UTF-8 is no C locale there. The window's one button says its word in
// the window's language, whatever the toolkit's own would say.
TEST_F(AppTest, TheRefusalsWindowIsInOneLanguageButtonAndAll) {
  const std::string a = root_ + "/a", b = root_ + "/b";
  fs::create_directory_symlink(b, a);
  fs::create_directory_symlink(a, b);
  ::setenv("LOCALAPPDATA", a.c_str(), 1);
  struct {
    std::vector<std::pair<const char*, const char*>> env;
    bool english;
  } cases[] = {
      {{{"LANGUAGE", "ru"}, {"LANG", "C"}}, true},
      {{{"LANGUAGE", "ru"}}, true},  // none: the C locale
      {{{"LANGUAGE", "ru_RU"}, {"LC_ALL", "POSIX"}, {"LANG", "ru_RU.UTF-8"}}, true},
      {{{"LANGUAGE", "uk"}, {"LC_MESSAGES", "C"}, {"LANG", "ru_RU.UTF-8"}}, true},
      {{{"LANGUAGE", "ru"}, {"LANG", "C.UTF-8"}}, false},
      {{{"LANGUAGE", "en_US:ru"}, {"LANG", "ru_RU.UTF-8"}}, true},
      {{{"LANGUAGE", "ru:en"}, {"LANG", "en_US.UTF-8"}}, false},
      {{{"LANG", "ru_RU.UTF-8"}}, false},
      {{{"LANG", "en_US.UTF-8"}}, true},
  };
  for (const auto& c : cases) {
    std::string env;
    for (const auto& [n, v] : c.env) env += std::string(n) + "=" + v + " ";
    SCOPED_TRACE(env);
    desktopLanguage(c.env);
    platform::shell::FakeNotice shown;
    base::Error e = startOnce(nullptr, &shown);
    ASSERT_TRUE(base::Is(e, app::ErrDataDirRefused)) << (e ? e.Message() : "started");
    ASSERT_EQ(shown.Shown().size(), 1u);
    EXPECT_EQ(shown.Shown()[0].first, c.english ? "Tavrin start cancelled" : "Запуск Tavrin отменён");
    EXPECT_TRUE(shown.Shown()[0].second.starts_with(c.english ? "Reason: the way" : "Причина: путь"))
        << shown.Shown()[0].second;
    EXPECT_EQ(shown.Buttons(), std::vector<std::string>{c.english ? "Close" : "Закрыть"});
  }
}

// Until the log is open nothing the start writes is read where it runs from
// the desktop's menu: every error that ends it there is told as a refused
// start is, in the system log, on standard error (once) and in a window in
// the desktop's language that says what failed and gives the error: no
// data folder given, a data folder that cannot be made, the single-instance
// lock that cannot be had, a log that cannot be opened.
TEST_F(AppTest, EveryErrorBeforeTheLogIsToldAsARefusalIs) {
  const std::string d = dataDir(), plain = root_ + "/plain";
  struct {
    const char* name;
    std::function<void(std::vector<std::string>*)> plant;  // and the program's environment
    std::string ru, en;  // what failed
    std::string err;     // how the error begins
  } cases[] = {
      {"no data folder",
       [](std::vector<std::string>* env) {
         for (const char* n : {"LOCALAPPDATA", "XDG_DATA_HOME", "HOME"}) ::unsetenv(n);
         env->erase(env->begin());
       },
       "папка данных не задана", "the data folder is not set",
       "каталог локальных данных: не задан полным путём ни LOCALAPPDATA, ни XDG_DATA_HOME, ни HOME"},
      {"a file of the user's on the way",
       [&](std::vector<std::string>* env) {
         testsupport::WriteFile(plain, "x");
         ::setenv("LOCALAPPDATA", plain.c_str(), 1);
         (*env)[0] = "LOCALAPPDATA=" + plain;
       },
       "папку данных " + plain + "/Tavrin не подготовить", "the data folder " + plain + "/Tavrin could not be made ready",
       "каталог журнала: mkdir " + plain + ": not a directory"},
      {"a folder at the lock", [&](std::vector<std::string>*) { fs::create_directories(d + "/instance.lock"); },
       "Tavrin не запустить единственным экземпляром для папки данных " + d,
       "Tavrin could not be started as the one instance for the data folder " + d, app::ErrNoLock.Message() + ": "},
      {"a folder where the log goes", [&](std::vector<std::string>*) { fs::create_directories(d + "/logs/app.log"); },
       "журнал в папке данных " + d + " не открыть", "the log in the data folder " + d + " could not be opened",
       "журнал: open " + d + "/logs/app.log: is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env = headless();
    c.plant(&env);
    std::string message;
    for (const bool english : {false, true}) {
      desktopLanguage({{"LANG", english ? "en_US.UTF-8" : "ru_RU.UTF-8"}});
      std::vector<std::string> systemLog;
      platform::shell::FakeNotice shown;
      base::Error e = startOnce(&systemLog, &shown);
      ASSERT_TRUE(e) << "started";
      message = e.Message();
      EXPECT_TRUE(message.starts_with(c.err)) << message;
      EXPECT_EQ(systemLog, std::vector<std::string>{message});
      const std::pair<std::string, std::string> window =
          english ? std::pair<std::string, std::string>{"Tavrin start cancelled",
                                                        "Reason: " + c.en + ".\n\nDetails: " + message + "."}
                  : std::pair<std::string, std::string>{"Запуск Tavrin отменён",
                                                        "Причина: " + c.ru + ".\n\nПодробности: " + message + "."};
      EXPECT_EQ(shown.Shown(), (std::vector<std::pair<std::string, std::string>>{window}));
      EXPECT_EQ(shown.Buttons(), std::vector<std::string>{english ? "Close" : "Закрыть"});
    }
    // The program says it once.
    Result r = runProgram({}, env);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "tavrin: " + message + "\n");
    fs::remove_all(d);
    fs::remove_all(plain);
    ::setenv("LOCALAPPDATA", root_.c_str(), 1);
  }
}

// Another user's log folder that cannot be set aside (here a mount point,
// which no rename moves) ends the start before the log is open: told as a
// refused start is, with nothing written into their folder.
TEST_F(AppTest, AnotherUsersLogFolderThatStaysIsToldAsARefusalIs) {
  if (::geteuid() != 0) GTEST_SKIP() << "without root no other user can make the folder, nor a mount be had";
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  const std::string d = dataDir(), logs = d + "/logs";
  fs::create_directory(d);
  ASSERT_EQ(::chmod(d.c_str(), 0777), 0);  // as an old data folder was
  ASSERT_EQ(testsupport::RunUnprivileged(
                [&] { return ::mkdir(logs.c_str(), 0777) == 0 && ::chmod(logs.c_str(), 0777) == 0 ? 0 : 1; }),
            0);
  std::vector<std::string> systemLog;
  platform::shell::FakeNotice shown;
  base::Error e;
  const std::string why = testsupport::InPrivateMounts([&] {
    ASSERT_EQ(testsupport::MountOver(logs, logs), 0);
    e = startOnce(&systemLog, &shown);
  });
  if (!why.empty()) GTEST_SKIP() << "no private mount namespace: " << why;
  ASSERT_TRUE(e) << "started";
  EXPECT_TRUE(e.Message().starts_with("каталог журнала: " + logs + ": ")) << e.Message();
  EXPECT_TRUE(base::Is(e, base::ErrNotOwn)) << e.Message();
  EXPECT_EQ(systemLog, std::vector<std::string>{e.Message()});
  EXPECT_EQ(shown.Shown(), (std::vector<std::pair<std::string, std::string>>{
                               {"Запуск Tavrin отменён", "Причина: журнал в папке данных " + d +
                                                             " не открыть.\n\nПодробности: " + e.Message() + "."}}));
  EXPECT_TRUE(fs::is_empty(logs)) << "written into their folder";
}

}  // namespace apptest
