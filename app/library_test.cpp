// The library front: page codes, start and stop, the loop, folder choice,
// moves with their crash recovery, retry and reset.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "app/methods.h"
#include "app/service.h"
#include "app/service_probe.h"
#include "app/service_fixture.h"
#include "client/account/account.h"
#include "client/games/testenv.h"
#include "client/hubclient/hubclient.h"
#include "pkg/base/files.h"
#include "tests/support/hangguard.h"
#include "tests/support/unprivileged.h"

namespace {

using namespace std::chrono_literals;
using devhub::hub::Reply;
using games::testenv::waitUntil;

const base::Context bg = base::Context::Background();

bool present(const std::string& p) { return std::filesystem::exists(std::filesystem::symlink_status(p)); }

void put(const std::string& path, const std::string& data) {
  ASSERT_FALSE(base::MkdirAll(base::DirName(path), 0755));
  ASSERT_FALSE(base::WriteFileAtomic(path, data, 0644));
}

// A version of empty files: it installs without downloading anything.
games::testenv::Version emptyVersion() {
  return games::testenv::makeVersion({{"game.exe", ""}, {"data/a.txt", ""}, {"data/b.txt", ""}}, nullptr);
}

games::InstallRequest request(int64_t pkg, const games::testenv::Version& v) {
  games::InstallRequest r;
  r.PackageID = pkg;
  r.ProjectID = pkg;
  r.ProjectName = "Проект";
  r.Title = "Клиент";
  r.Kind = apitypes::PackageKind::Client;
  r.target = v.target(1, "game.exe");
  return r;
}

// A version with content: its install needs a download grant.
games::testenv::Version fullVersion() { return games::testenv::makeVersion({{"game.exe", "MZ-game"}}, nullptr); }

// The service with its library, on the fake shell.
struct Lib : apptest::Fixture {
  base::Context loopCtx = bg;
  base::CancelFunc stopLoop;
  std::thread loop;

  ~Lib() {
    if (stopLoop) stopLoop();
    if (loop.joinable()) loop.join();
    probe(svc).stopLibrary();
    svc.reset();
  }
  std::string path(const std::string& name) { return dir.path() + "/" + name; }
  void save(const std::string& libraryDir) {
    ASSERT_FALSE(probe(svc).store()->Update([&](settings::Settings& s) { s.LibraryDir = libraryDir; }));
  }
  std::string saved() { return probe(svc).store()->Load().LibraryDir; }
  void start() { probe(svc).startLibrary(probe(svc).store()->Load()); }
  void runLoop() {
    auto [c, cancel] = base::WithCancel(bg);
    loopCtx = c;
    stopLoop = cancel;
    probe(svc).runCtx() = c;
    loop = std::thread([this, c] { probe(svc).libraryLoop(c); });
  }
  std::shared_ptr<games::Library> engine() {
    std::shared_ptr<games::Library> e;
    EXPECT_FALSE(probe(svc).lib(&e));
    return e;
  }
  games::Game install(int64_t pkg, const games::testenv::Version& v) {
    games::Game g;
    auto e = engine();
    EXPECT_TRUE(e);
    if (!e) return g;
    base::Error err = e->Install(bg, request(pkg, v), &g);
    EXPECT_FALSE(err) << err.Message();
    return g;
  }
  bool idle() {
    return waitUntil([&] { return svc->Downloads().empty(); });
  }
  std::string jobState(size_t i = 0) {
    auto jobs = svc->Downloads();
    return i < jobs.size() ? jsonx::TextOf(jobs[i].state) : "";
  }
  // The job of a game; an empty view when it has none.
  games::JobView jobOf(int64_t gameID) {
    for (const auto& j : svc->Downloads())
      if (j.gameId == gameID) return j;
    return {};
  }
  // The text of a game's job state; empty when it has none.
  std::string stateOf(int64_t gameID) {
    for (const auto& j : svc->Downloads())
      if (j.gameId == gameID) return jsonx::TextOf(j.state);
    return "";
  }
  // The folder as the picker offers it.
  void pick(const std::string& folder) {
    shell->SetPickResult(folder);
    svc->PickLibraryDir();
  }
  size_t gamesInDB() {
    std::vector<games::Game> gs;
    EXPECT_FALSE(svc->InstalledGames(&gs));
    return gs.size();
  }
  void signIn() {
    apitypes::Me me;
    me.User.ID = 1;
    me.Session.ID = 1;
    me.Session.Current = true;
    hub.Reply("GET", "/api/v1/me", Reply::JSON(200, jsonx::Encode(me)));
    ASSERT_FALSE(secrets->Set(probe(svc).account()->key(), "tok"));
    probe(svc).account()->Restore(bg);
    ASSERT_EQ(probe(svc).account()->Snapshot().Status, account::SignInStatus::SignedIn);
  }
  int events(const std::string& name) { return shell ? Fixture::events(name) : 0; }
  std::string lastEvent(const std::string& name) {
    std::string json;
    for (const auto& e : shell->Events())
      if (e.name == name) json = e.json;
    return json;
  }
};

// ---- page codes ---------------------------------------------------------------------

TEST(GameError, MapsEveryKindOfFailure) {
  struct Case {
    base::Error in;
    std::string want;
  } cases[] = {
      {games::NewProblem("no_space", "нужно ещё 3 МБ"), "no_space: нужно ещё 3 МБ"},
      {games::NewProblem("disk"), "disk"},
      {games::NewProblem("unsafe_path", "/lib/games/G-1: не узнать", "mount_unknown"),
       "unsafe_path: mount_unknown: /lib/games/G-1: не узнать"},
      {base::Errorf("установка: %w", games::NewProblem("sign_in")), "sign_in"},
      {base::Errorf("%w: уже есть", games::ErrAlreadyInstalled), "already_installed"},
      {games::ErrBusy, "busy"},
      {games::ErrNotInstalled, "not_installed"},
      {games::ErrUpToDate, "up_to_date"},
      {games::ErrNoLaunch, "no_launch"},
      {games::ErrLaunchChanged, "launch_changed"},
      {games::ErrLaunchCanceled, "launch_canceled"},
      {base::Errorf("%w", games::ErrNotFound), "not_found"},
      {games::ErrUnsafePath, "unsafe_path"},
      {base::Errorf("%w: папка библиотеки не задана", games::ErrInvalid), "invalid"},
      {games::ErrGone, "gone"},
      {account::ErrSignedOut, "signed_out"},
      {base::NewError("connection refused"), "network"},
      // Errors without a code never reach the page as such.
      {app::libraryErr(""), "internal"},
      {games::NewProblem("", "без кода"), "internal"},
  };
  for (const auto& c : cases) EXPECT_EQ(app::gameError(c.in).Message(), c.want) << c.in.Message();
  EXPECT_FALSE(app::gameError(base::Error()));
  // The front's own codes pass unchanged, as the same error.
  base::Error own = app::libraryErr("library_moving");
  EXPECT_TRUE(app::gameError(own) == own);
  EXPECT_TRUE(base::Is(own, app::errLibrary));
  EXPECT_EQ(app::errLibrary.Message(), "library");

  // With the logger, the empty code leaves a record.
  auto sink = std::make_shared<base::MemorySink>();
  base::Logger log(sink);
  EXPECT_EQ(app::gameError(app::libraryErr(""), log).Message(), "internal");
  EXPECT_NE(sink->Text().find("level=ERROR"), std::string::npos);
  EXPECT_EQ(app::gameError(games::ErrBusy, log).Message(), "busy");
  EXPECT_EQ(sink->Lines().size(), 1u);
}

TEST(LibraryOptions, FromTheSettings) {
  settings::Settings s;
  s.Parallel = 6;
  s.SpeedLimitKB = 300;
  s.CopyFiles = true;
  s.CacheDays = 14;
  s.CacheMaxGB = 3;
  games::Options o = app::libraryOptions(s);
  EXPECT_EQ(o.Parallel, 6);
  EXPECT_EQ(o.SpeedLimit, 300 * 1024);
  EXPECT_FALSE(o.Links);
  EXPECT_EQ(o.CacheDays, 14);
  EXPECT_EQ(o.CacheMaxBytes, int64_t{3} << 30);
  s.CopyFiles = false;
  EXPECT_TRUE(app::libraryOptions(s).Links);
}

TEST(LibraryFront, AnEmptyCodeNeverReachesThePage) {
  Lib f;
  f.wire();
  f.start();
  {
    std::lock_guard l(probe(f.svc).library().mu);
    probe(f.svc).library().problem.clear();  // no engine and no reason: a fault
  }
  auto call = app::Dispatcher(*f.svc);
  auto r = call(app::MethodID("PlanLibraryMove"), R"(["/x"])");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "internal");
  EXPECT_GE(f.count("\"ошибка библиотеки без кода\""), 1);
}

TEST(LibraryFront, EveryLibraryCallIsBound) {
  std::set<std::string> names;
  for (const auto& m : app::Methods()) names.insert(m.name);
  for (const char* n : {"Downloads", "InstalledGames", "Library", "LibraryChoices", "PickLibraryDir", "SetLibraryDir",
                        "LibraryMove", "PlanLibraryMove", "MoveLibrary", "CancelLibraryMove", "RetryLibrary",
                        "ResetLibrary"})
    EXPECT_TRUE(names.count(n)) << n;
  EXPECT_EQ(app::MethodID("Library"), 3541308589u);
  EXPECT_EQ(app::MethodID("ResetLibrary"), 4231223672u);
}

// ---- start and stop -------------------------------------------------------------------

TEST(LibraryFront, StartWithoutAFolder) {
  Lib f;
  f.wire();
  f.start();
  EXPECT_TRUE(f.svc->Downloads().empty());
  app::LibraryState st = f.svc->Library();
  EXPECT_FALSE(st.ready);
  EXPECT_EQ(st.problem, "library_not_set");
  EXPECT_EQ(st.dir, "");
  std::shared_ptr<games::Library> e;
  EXPECT_EQ(app::gameError(probe(f.svc).lib(&e)).Message(), "library_not_set");
  app::LibraryState out;
  EXPECT_EQ(f.svc->RetryLibrary(&out).Message(), "library_not_set");
  f.pick(f.path("new"));
  EXPECT_EQ(f.svc->ResetLibrary(f.path("new/Tavrin"), &out).Message(), "invalid");
}

TEST(LibraryFront, StartWithAnUnreadableDatabase) {
  Lib f;
  f.wire();
  ASSERT_FALSE(base::MkdirAll(f.path("app.db"), 0700));  // a folder where the file belongs
  f.save(f.path("lib"));
  f.start();
  EXPECT_EQ(f.count("\"локальная база не открылась\""), 1);
  std::vector<games::Game> gs{games::Game{}};
  EXPECT_FALSE(f.svc->InstalledGames(&gs));
  EXPECT_TRUE(gs.empty());
  EXPECT_EQ(f.svc->Library().problem, "library_unavailable");
  app::LibraryState out;
  f.pick(f.path("lib"));
  EXPECT_EQ(f.svc->SetLibraryDir(f.path("lib"), &out).Message(), "library_unavailable");
  EXPECT_EQ(f.svc->ResetLibrary(f.path("lib"), &out).Message(), "library_unavailable");
  app::LibraryMovePlan plan;
  EXPECT_EQ(f.svc->PlanLibraryMove(f.path("x"), &plan).Message(), "library_unavailable");
}

TEST(LibraryFront, NothingReopensTheLibraryAfterStop) {
  Lib f;
  f.wire();
  ASSERT_FALSE(base::WriteFileAtomic(f.path("blocker"), "x"));
  f.save(f.path("blocker/lib"));  // cannot be made: the library is unavailable
  f.start();
  EXPECT_EQ(f.svc->Library().problem, "library_unavailable");
  f.runLoop();
  probe(f.svc).stopLibrary();
  ASSERT_EQ(::unlink(f.path("blocker").c_str()), 0);  // the folder could open now
  app::LibraryState out;
  EXPECT_TRUE(f.svc->RetryLibrary(&out));
  EXPECT_FALSE(out.ready);
  probe(f.svc).kickLibrary();  // a late wake-up of the loop
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(f.svc->Library().ready);
  EXPECT_FALSE(present(f.path("blocker/lib/games")));
}

// ---- the loop ---------------------------------------------------------------------------

TEST(LibraryLoop, TwentyWakeUpsMergeIntoAtMostTwoBroadcasts) {
  Lib f;
  f.wire();
  f.save(f.path("lib"));
  f.start();
  f.runLoop();
  for (int i = 0; i < 20; i++) probe(f.svc).kickLibrary();
  ASSERT_TRUE(waitUntil([&] { return f.events("library:jobs") >= 1; }));
  std::this_thread::sleep_for(600ms);  // past the rest after each broadcast
  EXPECT_LE(f.events("library:jobs"), 2);
  EXPECT_EQ(f.lastEvent("library:jobs"), "[]");
  EXPECT_EQ(f.lastEvent("library:games"), "[]");
}

TEST(LibraryLoop, ProgressFlowsWhileTheCatalogIsFetched) {
  Lib f;
  f.wire();
  f.save(f.path("lib"));
  f.start();
  f.install(5, emptyVersion());
  ASSERT_TRUE(f.idle());
  // The catalog answers only long after any broadcast that does not wait
  // for it, even on a slow machine.
  Reply slow = Reply::JSON(200, R"({"projects":[]})");
  slow.delay = 20000ms;
  f.hub.Reply("GET", "/api/v1/catalog", slow);
  probe(f.svc).hooks().loopFirst = 10ms;
  f.runLoop();
  auto fetching = [&] {
    for (const auto& r : f.hub.Requests())
      if (r.path == "/api/v1/catalog") return true;
    return false;
  };
  ASSERT_TRUE(waitUntil(fetching));
  const auto asked = std::chrono::steady_clock::now();
  const int before = f.events("library:jobs");
  probe(f.svc).kickLibrary();
  ASSERT_TRUE(waitUntil([&] { return f.events("library:jobs") > before; }));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, slow.delay) << "the broadcast waited for the catalog";
}

// ---- background work and sign-in --------------------------------------------------------

TEST(LibraryFront, BackgroundWorkFollowsTheJobsAndTheMove) {
  Lib f;
  f.wire();
  f.save(f.path("lib"));
  // Placing files waits until the test lets it go: the first job stays running.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  probe(f.svc).hooks().engine.onPlaced = [&](const std::string&) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
  };
  probe(f.svc).hooks().engine.waitPause = 1h;
  f.start();
  EXPECT_FALSE(probe(f.svc).backgroundWork());  // nothing at all

  const games::Game first = f.install(1, emptyVersion());
  ASSERT_TRUE(waitUntil([&] { return f.stateOf(first.ID) == "running"; }));
  EXPECT_TRUE(probe(f.svc).backgroundWork());
  const games::Game second = f.install(2, emptyVersion());
  EXPECT_EQ(f.stateOf(second.ID), "queued");
  ASSERT_FALSE(f.engine()->Pause(f.jobOf(second.ID).id));
  EXPECT_EQ(f.stateOf(second.ID), "paused");
  EXPECT_TRUE(probe(f.svc).backgroundWork()) << "the first job still runs";
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(waitUntil([&] { return f.stateOf(first.ID) == ""; }));  // done
  EXPECT_FALSE(probe(f.svc).backgroundWork()) << "a paused job does not keep the application";

  // Without a session the grant fails: "failed" with "sign_in" does not count.
  const games::Game third = f.install(3, fullVersion());
  ASSERT_TRUE(waitUntil([&] { return f.stateOf(third.ID) == "failed"; }));
  EXPECT_EQ(f.jobOf(third.ID).problem, "sign_in");
  EXPECT_FALSE(probe(f.svc).backgroundWork());

  // Signed in, the hub cannot give a grant now: the job waits for its retry.
  f.hub.Reply("POST", "/api/v1/downloads", Reply::Error(503, "unavailable", "занято"));
  f.signIn();
  ASSERT_TRUE(waitUntil([&] { return f.stateOf(third.ID) == "waiting"; })) << f.stateOf(third.ID);
  EXPECT_EQ(f.jobOf(third.ID).problem, "network");
  EXPECT_TRUE(probe(f.svc).backgroundWork());
  ASSERT_FALSE(f.engine()->Pause(f.jobOf(third.ID).id));
  ASSERT_TRUE(waitUntil([&] { return f.stateOf(third.ID) == "paused"; }));
  EXPECT_FALSE(probe(f.svc).backgroundWork());

  {
    std::lock_guard l(probe(f.svc).library().mu);
    probe(f.svc).library().move.Active = true;
  }
  EXPECT_TRUE(probe(f.svc).backgroundWork());
  {
    std::lock_guard l(probe(f.svc).library().mu);
    probe(f.svc).library().move.Active = false;
  }
}

TEST(LibraryFront, ASignInResumesTheJobThatWaitedForIt) {
  Lib f;
  f.wire();
  f.save(f.path("lib"));
  probe(f.svc).hooks().engine.waitPause = 1h;
  f.start();
  f.install(1, fullVersion());
  ASSERT_TRUE(waitUntil([&] { return f.jobState(0) == "failed"; }));
  f.hub.Reply("POST", "/api/v1/downloads", Reply::Error(503, "unavailable", "занято"));
  f.signIn();
  ASSERT_TRUE(waitUntil([&] { return f.jobState(0) == "waiting"; })) << f.jobState(0);
}

// At start-up the saved session is restored while the library resumes its
// jobs: a job that needs a grant waits for the restore instead of failing
// with "sign_in" (and telling the player it stopped).
TEST(LibraryFront, AResumedJobWaitsForTheSessionBeingRestored) {
  Lib f;
  f.wire();
  f.save(f.path("lib"));
  probe(f.svc).hooks().engine.waitPause = 1h;
  apitypes::Me me;
  me.User.ID = 1;
  me.Session.ID = 1;
  me.Session.Current = true;
  f.hub.Reply("GET", "/api/v1/me", Reply::JSON(200, jsonx::Encode(me)));
  f.hub.Reply("POST", "/api/v1/downloads", Reply::Error(503, "unavailable", "занято"));
  ASSERT_FALSE(f.secrets->Set(probe(f.svc).account()->key(), "tok"));
  probe(f.svc).restoring().store(true);  // as at start-up, before the library opens
  f.start();
  f.install(1, fullVersion());
  ASSERT_TRUE(waitUntil([&] { return f.jobState(0) == "running"; })) << f.jobState(0);
  EXPECT_FALSE(waitUntil([&] { return f.jobState(0) == "failed"; }, 1s));
  probe(f.svc).restoreAccount(bg);
  ASSERT_EQ(probe(f.svc).account()->Snapshot().Status, account::SignInStatus::SignedIn);
  // The grant was asked for with the session: the hub's refusal, not "sign_in".
  ASSERT_TRUE(waitUntil([&] { return f.jobState(0) == "waiting"; })) << f.jobState(0);
  EXPECT_EQ(f.svc->Downloads()[0].problem, "network");
}

// A saved record reaches the engine as the store normalised it; a record
// that could not be written reaches nothing.
TEST(LibraryFront, SavedSettingsReachTheEngineNormalised) {
  Lib f;
  f.save(f.path("lib"));
  f.start();
  ASSERT_TRUE(f.engine());
  settings::Settings in = f.svc->Settings();
  in.Parallel = 99;
  in.SpeedLimitKB = -5;
  in.CopyFiles = true;
  in.CacheDays = 3;
  in.CacheMaxGB = 2;
  ASSERT_FALSE(f.svc->SaveSettings(in, nullptr));
  games::Options o = f.engine()->options();
  EXPECT_EQ(o.Parallel, 16);
  EXPECT_EQ(o.SpeedLimit, 0);
  EXPECT_FALSE(o.Links);
  EXPECT_EQ(o.CacheDays, 3);
  EXPECT_EQ(o.CacheMaxBytes, int64_t{2} << 30);

  if (!testsupport::SetImmutable(f.dir.path(), true)) GTEST_SKIP() << "no immutable attribute here (needs root and ext4 or alike)";
  in.Parallel = 2;
  in.CopyFiles = false;
  base::Error e = f.svc->SaveSettings(in, nullptr);
  ASSERT_TRUE(testsupport::SetImmutable(f.dir.path(), false));
  ASSERT_TRUE(e);
  o = f.engine()->options();
  EXPECT_EQ(o.Parallel, 16);
  EXPECT_FALSE(o.Links);
}

// ---- folder choice -----------------------------------------------------------------------

TEST(LibraryFolder, TheFolderForAPick) {
  testsupport::TempDir t;
  const std::string empty = t.path() + "/empty", named = t.path() + "/tAvRiN", lib = t.path() + "/old",
                    other = t.path() + "/docs";
  ASSERT_FALSE(base::MkdirAll(empty, 0755));
  ASSERT_FALSE(base::MkdirAll(named + "/x", 0755));
  put(lib + "/Games/1/a", "a");
  put(lib + "/Cache", "");
  put(other + "/games/x", "x");
  struct Case {
    std::string picked, want;
  } cases[] = {
      {empty, empty},
      {named, named},
      {lib, lib},
      {other, other + "/Tavrin"},
      {t.path() + "/missing", t.path() + "/missing"},
  };
  for (const auto& c : cases) EXPECT_EQ(app::libraryDirFor(c.picked, "Tavrin"), c.want) << c.picked;

  EXPECT_TRUE(app::plainPath("/home/user/Games Lib"));
  EXPECT_FALSE(app::plainPath("/home/пользователь"));
  EXPECT_FALSE(app::plainPath("/tmp/a\tb"));
  EXPECT_FALSE(app::plainPath("/tmp/\x7f"));
  EXPECT_GT(app::freeBytesAt(t.path() + "/not/yet/made"), 0);  // asked of the nearest ancestor
  EXPECT_TRUE(app::sameDir("/a/b/", "/A/./b"));
  EXPECT_FALSE(app::sameDir("", ""));
}

TEST(LibraryFolder, ChoosingAFolder) {
  Lib f;
  f.wire();
  f.start();
  app::LibraryState out;
  // Cancelled picks change nothing.
  f.pick(f.path("first"));
  app::LibraryChoice c = f.svc->PickLibraryDir();
  EXPECT_EQ(c.dir, f.path("first"));  // the picker answers the same folder again
  f.shell->SetPickResult("");
  c = f.svc->PickLibraryDir();
  EXPECT_EQ(c.dir, "");
  EXPECT_EQ(c.freeBytes, 0);
  EXPECT_EQ(probe(f.svc).library().pickedDir, f.path("first"));

  // The picker is titled in the page's language.
  ASSERT_FALSE(f.shell->Picks().empty());
  EXPECT_TRUE(f.shell->Picks().back().folder);
  EXPECT_EQ(f.shell->Picks().back().title, "Папка библиотеки");
  f.svc->SetLanguage("en");
  f.svc->PickLibraryDir();
  EXPECT_EQ(f.shell->Picks().back().title, "Library folder");
  f.svc->SetLanguage("ru");

  // Only the folder the application offered, byte for byte.
  EXPECT_EQ(f.svc->SetLibraryDir(f.path("First"), &out).Message(), "invalid");
  EXPECT_EQ(f.svc->SetLibraryDir(f.path("first/"), &out).Message(), "invalid");
  EXPECT_EQ(f.svc->SetLibraryDir("", &out).Message(), "invalid");
  EXPECT_EQ(out.problem, "library_not_set");

  EXPECT_FALSE(f.svc->SetLibraryDir(f.path("first"), &out));
  EXPECT_TRUE(out.ready);
  EXPECT_EQ(out.dir, f.path("first"));
  EXPECT_EQ(out.problem, "");
  EXPECT_GT(out.freeBytes, 0);
  EXPECT_EQ(f.saved(), f.path("first"));
  EXPECT_TRUE(present(f.path("first/games")));

  // A folder the engine cannot open: the old one is opened again.
  ASSERT_FALSE(base::WriteFileAtomic(f.path("file"), "x"));
  f.pick(f.path("file/Tavrin"));
  EXPECT_EQ(f.svc->SetLibraryDir(f.path("file/Tavrin"), &out).Message(), "library_unavailable: not_folder");
  EXPECT_EQ(f.count("\"папка библиотеки не подошла\""), 1);
  EXPECT_TRUE(out.ready);
  EXPECT_EQ(out.dir, f.path("first"));
  f.pick(f.path("file"));
  EXPECT_EQ(f.svc->SetLibraryDir(f.path("file"), &out).Message(), "library_unavailable: not_folder");


  // A library with a game keeps its folder, even the same one.
  f.install(1, emptyVersion());
  ASSERT_TRUE(f.idle());
  f.pick(f.path("first"));
  EXPECT_EQ(f.svc->SetLibraryDir(f.path("first"), &out).Message(), "library_in_use");
  EXPECT_EQ(out.games, 1);
}

// A first folder that cannot be written (immutable, so that root is held
// too) is refused as such.
TEST(LibraryFolder, AFolderThatCannotBeWrittenIsNamedSo) {
  Lib f;
  f.wire();
  f.start();
  ASSERT_EQ(::mkdir(f.path("sealed").c_str(), 0755), 0);
  if (!testsupport::SetImmutable(f.path("sealed"), true))
    GTEST_SKIP() << "no immutable attribute here (needs root and ext4 or alike)";
  f.pick(f.path("sealed/Tavrin"));
  app::LibraryState out;
  const std::string answer = f.svc->SetLibraryDir(f.path("sealed/Tavrin"), &out).Message();
  EXPECT_TRUE(testsupport::SetImmutable(f.path("sealed"), false));
  EXPECT_EQ(answer, "library_unavailable: read_only");
  EXPECT_FALSE(out.ready);
  EXPECT_EQ(f.saved(), "");
}

TEST(LibraryFolder, OneEngineWhileTheFolderChanges) {
  Lib f;
  f.wire();
  f.save(f.path("old"));
  f.start();
  f.pick(f.path("new"));
  // A folder change of the empty library holds the folder operations while
  // it waits for the start-up clean-up.
  auto sweep = std::make_shared<app::doneSignal>();
  probe(f.svc).library().sweep = sweep;
  app::LibraryState st;
  base::Error setErr;
  std::thread set([&] { setErr = f.svc->SetLibraryDir(f.path("new"), &st); });
  ASSERT_TRUE(waitUntil([&] {
    if (!probe(f.svc).library().placing.try_lock()) return true;
    probe(f.svc).library().placing.unlock();
    return false;
  }));
  app::LibraryMove m;
  EXPECT_EQ(f.svc->MoveLibrary(f.path("new"), &m).Message(), "busy");
  EXPECT_FALSE(m.Active);
  sweep->Close();
  set.join();
  EXPECT_FALSE(setErr) << setErr.Message();
  ASSERT_TRUE(waitUntil([&] { return !f.svc->LibraryMove().Active; }));
  EXPECT_EQ(f.saved(), f.path("new"));
  EXPECT_EQ(f.svc->Library().dir, f.path("new"));

  // An engine that is still open when another one opens is closed.
  std::shared_ptr<games::Library> first = f.engine();
  ASSERT_TRUE(first);
  ASSERT_FALSE(probe(f.svc).openLibrary(f.path("new"), probe(f.svc).store()->Load()));
  EXPECT_NE(f.engine(), first);
  EXPECT_EQ(f.count("\"прежний движок библиотеки закрыт: открыт новый\""), 1);
}

// ---- moves ----------------------------------------------------------------------------------

TEST(LibraryMove, MovesAndReportsTheResult) {
  Lib f;
  f.wire();
  f.save(f.path("old"));
  f.start();
  games::Game g = f.install(1, emptyVersion());
  ASSERT_TRUE(f.idle());
  app::LibraryMove m;
  // Not offered.
  EXPECT_EQ(f.svc->MoveLibrary(f.path("new"), &m).Message(), "invalid");
  f.pick(f.path("new"));
  app::LibraryMovePlan plan;
  ASSERT_FALSE(f.svc->PlanLibraryMove(f.path("new"), &plan));
  EXPECT_TRUE(plan.Plan.SameDisk);
  EXPECT_TRUE(plan.Plain);
  EXPECT_EQ(plan.Dir, f.path("new"));

  ASSERT_FALSE(f.svc->MoveLibrary(f.path("new"), &m));
  EXPECT_TRUE(m.Active);
  EXPECT_EQ(m.From, f.path("old"));
  EXPECT_EQ(m.Progress.Phase, "scan");
  ASSERT_TRUE(waitUntil([&] { return !f.svc->LibraryMove().Active; }));
  m = f.svc->LibraryMove();
  EXPECT_EQ(m.Result, "done");
  EXPECT_EQ(m.Progress.Phase, "");
  EXPECT_EQ(m.Progress.Bytes, 0);
  // The last event carries the end state (it is pushed just after the state is kept).
  ASSERT_TRUE(waitUntil([&] { return f.lastEvent("library:move") == jsonx::Encode(m); }))
      << f.lastEvent("library:move");
  EXPECT_EQ(f.saved(), f.path("new"));
  EXPECT_FALSE(present(probe(f.svc).movePath()));
  EXPECT_FALSE(present(f.path("old")));
  ASSERT_TRUE(waitUntil([&] { return f.svc->Library().ready; }));
  EXPECT_EQ(f.svc->Library().dir, f.path("new"));
  std::vector<games::Game> gs;
  ASSERT_FALSE(f.svc->InstalledGames(&gs));
  ASSERT_EQ(gs.size(), 1u);
  EXPECT_EQ(gs[0].Dir.rfind(f.path("new/games/"), 0), 0u) << gs[0].Dir;
  EXPECT_TRUE(present(gs[0].Dir + "/game.exe"));
  // A move that ends in its own run tells of no restart.
  EXPECT_EQ(f.count("библиотека перенесена"), 1);
  EXPECT_EQ(f.count("перенос библиотеки доведён до конца после перезапуска"), 0);
  (void)g;
}

// The folder the user picks through a link (~/link-to-disk, an empty folder
// on another disk) takes the library as the folder it names, and the library
// is kept under the name the user gave it.
TEST(LibraryMove, AFolderPickedThroughALinkIsTakenAsNamed) {
  Lib f;
  f.wire();
  f.save(f.path("old"));
  f.start();
  f.install(1, emptyVersion());
  ASSERT_TRUE(f.idle());
  ASSERT_FALSE(base::MkdirAll(f.path("disk/empty"), 0755));
  ASSERT_EQ(::symlink(f.path("disk/empty").c_str(), f.path("link-to-disk").c_str()), 0);
  f.pick(f.path("link-to-disk"));
  ASSERT_EQ(probe(f.svc).library().pickedDir, f.path("link-to-disk"));
  app::LibraryMovePlan plan;
  base::Error e = f.svc->PlanLibraryMove(f.path("link-to-disk"), &plan);
  ASSERT_FALSE(e) << e.Message();
  app::LibraryMove m;
  ASSERT_FALSE(f.svc->MoveLibrary(f.path("link-to-disk"), &m));
  ASSERT_TRUE(waitUntil([&] { return !f.svc->LibraryMove().Active; }));
  m = f.svc->LibraryMove();
  EXPECT_EQ(m.Result, "done") << m.Problem << ": " << m.Detail;
  EXPECT_EQ(f.saved(), f.path("link-to-disk"));
  ASSERT_TRUE(waitUntil([&] { return f.svc->Library().ready; }));
  EXPECT_EQ(f.svc->Library().dir, f.path("link-to-disk"));
  std::vector<games::Game> gs;
  ASSERT_FALSE(f.svc->InstalledGames(&gs));
  ASSERT_EQ(gs.size(), 1u);
  EXPECT_EQ(gs[0].Dir.rfind(f.path("link-to-disk/games/"), 0), 0u) << gs[0].Dir;
  EXPECT_TRUE(present(f.path("disk/empty/games") + gs[0].Dir.substr(f.path("link-to-disk/games").size()) + "/game.exe"));
  struct stat st;
  ASSERT_EQ(::lstat(f.path("link-to-disk").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(LibraryMove, RefusalsCancelAndAFailedRecord) {
  Lib f;
  f.wire();
  f.save(f.path("old"));
  probe(f.svc).hooks().engine.waitPause = 1h;
  f.start();
  f.pick(f.path("new"));
  app::LibraryMove m;

  // A waiting job stops a move; a failed one does not.
  f.install(1, fullVersion());
  ASSERT_TRUE(waitUntil([&] { return f.jobState(0) == "failed"; }));
  f.hub.Reply("POST", "/api/v1/downloads", Reply::Error(503, "unavailable", "занято"));
  f.signIn();
  ASSERT_TRUE(waitUntil([&] { return f.jobState(0) == "waiting"; }));
  EXPECT_EQ(f.svc->MoveLibrary(f.path("new"), &m).Message(), "busy");
  EXPECT_FALSE(m.Active);
  ASSERT_FALSE(f.engine()->Pause(f.svc->Downloads()[0].id));
  ASSERT_TRUE(waitUntil([&] { return f.jobState(0) == "paused"; }));

  // A start-up clean-up that does not end holds the move before anything moves.
  auto sweep = std::make_shared<app::doneSignal>();
  probe(f.svc).library().sweep = sweep;
  ASSERT_FALSE(f.svc->MoveLibrary(f.path("new"), &m));
  EXPECT_TRUE(m.Active);
  EXPECT_EQ(f.svc->MoveLibrary(f.path("new"), &m).Message(), "library_moving");
  app::LibraryMovePlan plan;
  EXPECT_EQ(f.svc->PlanLibraryMove(f.path("new/Ж"), &plan).Message(), "library_moving");
  EXPECT_EQ(plan.Dir, f.path("new/Ж"));
  EXPECT_FALSE(plan.Plain);
  app::LibraryState st;
  EXPECT_EQ(f.svc->RetryLibrary(&st).Message(), "library_moving");
  EXPECT_EQ(f.svc->SetLibraryDir(f.path("new"), &st).Message(), "library_moving");
  EXPECT_EQ(f.svc->ResetLibrary(f.path("new"), &st).Message(), "library_moving");
  EXPECT_TRUE(probe(f.svc).backgroundWork());
  m = f.svc->CancelLibraryMove();
  EXPECT_TRUE(m.Stopping);
  ASSERT_TRUE(waitUntil([&] { return !f.svc->LibraryMove().Active; }));
  m = f.svc->LibraryMove();
  EXPECT_EQ(m.Result, "canceled");
  EXPECT_EQ(f.saved(), f.path("old"));
  ASSERT_TRUE(waitUntil([&] { return f.svc->Library().ready; }));
  EXPECT_EQ(f.svc->Library().dir, f.path("old"));
  sweep->Close();

  // Cancelling when nothing runs answers the last state and pushes it.
  ASSERT_TRUE(waitUntil([&] { return f.lastEvent("library:move").find("\"canceled\"") != std::string::npos; }));
  const int pushed = f.events("library:move");
  EXPECT_EQ(f.svc->CancelLibraryMove().Result, "canceled");
  EXPECT_EQ(f.events("library:move"), pushed + 1);

  // The record cannot be written: nothing moves.
  put(probe(f.svc).movePath() + "/keep", "x");  // a folder where the record goes
  ASSERT_FALSE(f.svc->MoveLibrary(f.path("new"), &m));
  ASSERT_TRUE(waitUntil([&] { return !f.svc->LibraryMove().Active; }));
  m = f.svc->LibraryMove();
  EXPECT_EQ(m.Result, "failed");
  EXPECT_EQ(m.Problem, "internal");
  EXPECT_NE(m.Detail, "");
  ASSERT_TRUE(waitUntil([&] { return f.svc->Library().ready; }));
  EXPECT_EQ(f.svc->Library().dir, f.path("old"));
  EXPECT_TRUE(present(f.path("old/games")));
}

// A copy that meets a folder swapped for a link ends "failed" with the
// engine's reason at the head of the detail the page reads, as in a problem's
// text; the library stays in its old folder, and nothing is copied through
// the link.
TEST(LibraryMove, AFolderSwappedDuringTheCopyFailsWithItsReason) {
  Lib f;
  f.wire();
  f.save(f.path("old"));
  f.start();
  const games::Game g = f.install(1, emptyVersion());
  ASSERT_TRUE(f.idle());
  f.pick(f.path("new"));
  const std::string zz = g.Dir + "/zz", elsewhere = f.path("elsewhere");
  put(zz + "/keep.txt", "моё");
  put(elsewhere + "/other.txt", "чужое");
  bool swapped = false;
  probe(f.svc).hooks().moveHook = [&](games::MoveOptions& o) {
    o.rename = [](const std::string& from, const std::string&) { return base::PathErr("rename", from, EXDEV); };
    o.copied = [&](const std::string&) {
      if (swapped) return;
      swapped = true;
      ASSERT_EQ(::rename(zz.c_str(), (zz + "-away").c_str()), 0);
      ASSERT_EQ(::symlink(elsewhere.c_str(), zz.c_str()), 0);
    };
  };
  app::LibraryMove m;
  ASSERT_FALSE(f.svc->MoveLibrary(f.path("new"), &m));
  ASSERT_TRUE(waitUntil([&] { return !f.svc->LibraryMove().Active; }));
  ASSERT_TRUE(swapped);
  m = f.svc->LibraryMove();
  EXPECT_EQ(m.Result, "failed");
  EXPECT_EQ(m.Problem, "unsafe_path");
  EXPECT_EQ(m.Detail, "folder_changed: путь выходит за пределы папки игры: " + zz +
                          " — папка сменилась во время копирования (её перенесли, подменили или смонтировали на её "
                          "место другой диск)");
  ASSERT_TRUE(waitUntil([&] { return f.lastEvent("library:move") == jsonx::Encode(m); }))
      << f.lastEvent("library:move");
  EXPECT_EQ(f.saved(), f.path("old"));
  EXPECT_FALSE(present(f.path("new/games")));
  EXPECT_TRUE(present(zz + "-away/keep.txt"));
}

TEST(LibraryMove, ShutdownWaitsForTheMoveAndOpensNothingAfter) {
  Lib f;
  f.wire();
  f.save(f.path("old"));
  f.start();
  f.runLoop();
  f.pick(f.path("new"));
  auto sweep = std::make_shared<app::doneSignal>();  // holds the move before it writes anything
  probe(f.svc).library().sweep = sweep;
  app::LibraryMove m;
  ASSERT_FALSE(f.svc->MoveLibrary(f.path("new"), &m));
  const int pushed = f.events("library:move");
  f.stopLoop();  // the stop hook cancels the run context first
  probe(f.svc).stopLibrary();
  m = f.svc->LibraryMove();
  EXPECT_FALSE(m.Active);
  EXPECT_EQ(m.Result, "canceled");
  EXPECT_EQ(f.events("library:move"), pushed);  // nothing is pushed during shut-down
  EXPECT_FALSE(f.svc->Library().ready);
  EXPECT_EQ(f.saved(), f.path("old"));
  EXPECT_FALSE(present(probe(f.svc).movePath()));
  app::LibraryState st;
  EXPECT_EQ(f.svc->RetryLibrary(&st).Message(), "library_unavailable");
  EXPECT_FALSE(st.ready);
  sweep->Close();
}

// A reader of the database that started before a switch: while it reads,
// the database's full checkpoint cannot end.
struct EarlyReader {
  sqlite3* db = nullptr;
  ~EarlyReader() { end(); }
  void begin(const std::string& path) {
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN; SELECT count(*) FROM games;", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  void end() {
    if (!db) return;
    EXPECT_EQ(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    db = nullptr;
  }
};

// Moves a library of one game from "old" to "new" on another volume (every
// file is copied) while `reader` keeps the checkpoint from ending, so the
// switch is made but not yet on the disk.
void moveWhileAReaderHoldsTheSwitch(Lib& f, EarlyReader& reader) {
  f.wire();
  f.save(f.path("old"));
  f.start();
  f.install(1, emptyVersion());
  ASSERT_TRUE(f.idle());
  f.pick(f.path("new"));
  probe(f.svc).hooks().moveHook = [](games::MoveOptions& o) {
    o.rename = [](const std::string& from, const std::string&) { return base::PathErr("rename", from, EXDEV); };
  };
  ASSERT_NO_FATAL_FAILURE(reader.begin(f.path("app.db")));
  app::LibraryMove m;
  ASSERT_FALSE(f.svc->MoveLibrary(f.path("new"), &m));
  ASSERT_TRUE(waitUntil([&] { return !f.svc->LibraryMove().Active; }));
  ASSERT_EQ(f.svc->LibraryMove().Result, "done");
}

// The one game of the library is in the database, with its files.
void expectTheGameIsWhole(Lib& f) {
  std::vector<games::Game> gs;
  ASSERT_FALSE(f.svc->InstalledGames(&gs));
  ASSERT_EQ(gs.size(), 1u);
  EXPECT_TRUE(present(gs[0].Dir + "/game.exe"));
}

TEST(LibraryMove, TheOldLibraryStaysUntilTheSwitchIsOnTheDisk) {
  Lib f;
  EarlyReader reader;
  ASSERT_NO_FATAL_FAILURE(moveWhileAReaderHoldsTheSwitch(f, reader));
  EXPECT_TRUE(f.svc->LibraryMove().Leftover);
  EXPECT_EQ(f.saved(), f.path("new"));
  EXPECT_EQ(f.svc->Library().dir, f.path("new"));
  EXPECT_TRUE(present(f.path("old/games")));
  EXPECT_TRUE(present(f.path("new/.tavrin-move")));
  EXPECT_TRUE(present(probe(f.svc).movePath()));

  // Once the checkpoint can end, the next settling removes the old library.
  reader.end();
  EXPECT_EQ(probe(f.svc).recoverLibraryMove(probe(f.svc).store()->Load()).LibraryDir, f.path("new"));
  ASSERT_TRUE(probe(f.svc).waitSweep(testsupport::kHangGuard));
  EXPECT_FALSE(present(f.path("old/games")));
  EXPECT_FALSE(present(f.path("new/.tavrin-move")));
  EXPECT_FALSE(present(probe(f.svc).movePath()));
  expectTheGameIsWhole(f);
}

// A move whose switch is not on the disk yet keeps its record; a second move
// settles it first (removing the first old library) or does not start, so
// that its own record never takes the first one's place.
TEST(LibraryMove, AnUnsettledMoveIsSettledBeforeTheNext) {
  Lib f;
  EarlyReader reader;
  ASSERT_NO_FATAL_FAILURE(moveWhileAReaderHoldsTheSwitch(f, reader));
  ASSERT_TRUE(present(f.path("old/games")));
  ASSERT_TRUE(waitUntil([&] { return f.svc->Library().ready; }));

  // Still not on the disk: the next move does not start.
  f.pick(f.path("next"));
  app::LibraryMove m;
  ASSERT_FALSE(f.svc->MoveLibrary(f.path("next"), &m));
  ASSERT_TRUE(waitUntil([&] { return !f.svc->LibraryMove().Active; }));
  m = f.svc->LibraryMove();
  EXPECT_EQ(m.Result, "failed");
  EXPECT_EQ(m.Problem, "busy");
  EXPECT_FALSE(present(f.path("next/games")));
  EXPECT_TRUE(present(f.path("old/games")));
  ASSERT_TRUE(waitUntil([&] { return f.svc->Library().ready; }));
  EXPECT_EQ(f.svc->Library().dir, f.path("new"));

  // Once it can be, the next move settles it first: the first old library goes.
  reader.end();
  ASSERT_FALSE(f.svc->MoveLibrary(f.path("next"), &m));
  ASSERT_TRUE(waitUntil([&] { return !f.svc->LibraryMove().Active; }));
  EXPECT_EQ(f.svc->LibraryMove().Result, "done");
  EXPECT_FALSE(present(f.path("old/games")));
  EXPECT_FALSE(present(f.path("new/games")));
  EXPECT_FALSE(present(probe(f.svc).movePath()));
  EXPECT_EQ(f.saved(), f.path("next"));
  expectTheGameIsWhole(f);
  // Both moves, the first one settled late, ran in this run.
  EXPECT_EQ(f.count("библиотека перенесена"), 2);
  EXPECT_EQ(f.count("перенос библиотеки доведён до конца после перезапуска"), 0);
}

// ---- crash recovery at start ------------------------------------------------------------------

struct CrashRow {
  const char* name;
  bool copy;
  const char* point;  // kill point of the move child; "" for a prepared state
  bool newWins;
  bool newStays;  // an empty new folder is left
};

void PrintTo(const CrashRow& r, std::ostream* os) { *os << r.name; }

class MoveCrash : public ::testing::TestWithParam<CrashRow> {};

// Runs the engine's move child and lets it kill itself at the point.
void crashMove(const std::string& from, const std::string& to, const std::string& db, bool copy,
               const std::string& point) {
  const pid_t pid = games::testenv::spawn({GAMES_MOVE_CHILD, from, to, db, copy ? "1" : "0", point});
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
}

TEST_P(MoveCrash, TheNextStartSettlesTheMove) {
  const CrashRow row = GetParam();
  Lib f;
  const std::string from = f.path("old"), to = f.path("new/lib"), dbPath = f.path("app.db");
  // A library with a game, made by the engine alone.
  {
    std::unique_ptr<games::DB> db;
    ASSERT_FALSE(games::OpenDB(dbPath, &db));
    std::unique_ptr<games::Library> l;
    ASSERT_FALSE(games::Open(from, db.get(), games::testenv::grantsFor({}),
                             std::make_shared<games::NodeDownloader>(transfer::New("test")), {}, nullptr,
                             [](const games::Event&) {}, &l));
    games::Game g;
    ASSERT_FALSE(l->Install(bg, request(1, emptyVersion()), &g));
    ASSERT_TRUE(waitUntil([&] { return l->Jobs().empty(); }));
    l->Close();
    EXPECT_FALSE(db->Close());
  }
  f.save(from);
  if (std::string(row.point) == "mkdir")
    ASSERT_FALSE(base::MkdirAll(to, 0755));
  else if (*row.point)
    crashMove(from, to, dbPath, row.copy, row.point);
  if (std::string(row.name) != "before_the_record") {
    ASSERT_FALSE(probe(f.svc).writePendingMove(from, to));
  }

  f.wire();
  f.start();
  ASSERT_TRUE(probe(f.svc).waitSweep(testsupport::kHangGuard));
  const std::string chosen = row.newWins ? to : from, other = row.newWins ? from : to;
  EXPECT_EQ(f.saved(), chosen);
  app::LibraryState st = f.svc->Library();
  EXPECT_TRUE(st.ready);
  EXPECT_EQ(st.dir, chosen);
  EXPECT_EQ(st.games, 1);
  std::vector<games::Game> gs;
  ASSERT_FALSE(f.svc->InstalledGames(&gs));
  ASSERT_EQ(gs.size(), 1u);
  EXPECT_EQ(gs[0].Dir.rfind(chosen + "/games/", 0), 0u) << gs[0].Dir;
  EXPECT_TRUE(present(gs[0].Dir + "/game.exe"));
  EXPECT_TRUE(present(chosen + "/cache"));
  EXPECT_FALSE(present(other + "/games"));
  EXPECT_FALSE(present(other + "/cache"));
  EXPECT_FALSE(present(to + "/.tavrin-move"));
  EXPECT_FALSE(present(probe(f.svc).movePath()));
  if (row.newWins) {
    EXPECT_FALSE(present(from));
  } else {
    EXPECT_EQ(present(to), row.newStays);
  }
  // The settings learn once how the interrupted move ended.
  const app::LibraryMove m = f.svc->LibraryMove();
  EXPECT_FALSE(m.Active);
  if (std::string(row.name) == "before_the_record") {
    EXPECT_FALSE(m.Recovered);
    EXPECT_EQ(m.Result, "");
  } else {
    EXPECT_TRUE(m.Recovered);
    EXPECT_EQ(m.From, from);
    EXPECT_EQ(m.To, to);
    EXPECT_EQ(m.Result, row.newWins ? "done" : "canceled");
  }
  EXPECT_EQ(f.count("перенос библиотеки доведён до конца после перезапуска"), row.newWins ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, MoveCrash,
                         ::testing::Values(CrashRow{"before_the_record", false, "", false, false},
                                           CrashRow{"rename_before_games", false, "renamed:1", false, false},
                                           CrashRow{"rename_after_games", false, "renamed:2", true, false},
                                           CrashRow{"copy_before_marker", true, "mkdir", false, true},
                                           CrashRow{"copy_copying", true, "copied:2", false, false},
                                           CrashRow{"copy_switched", true, "cleaning", true, false},
                                           CrashRow{"copy_switch_not_recorded", true, "switching", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LibraryMove, StaleAndUnreadableRecordsAreDropped) {
  struct Case {
    std::string record;
    const char* warning;
  } cases[] = {
      {R"({"from":"/a/old","to":"/a/new"})", "запись о переносе библиотеки устарела и отброшена"},
      {R"({"from":"old","to":"/a/new"})", "запись о переносе библиотеки не читается и отброшена"},
      {"{not json", "запись о переносе библиотеки не читается и отброшена"},
  };
  for (const auto& c : cases) {
    Lib f;
    f.save(f.path("lib"));
    put(probe(f.svc).movePath(), c.record);
    f.start();
    EXPECT_EQ(f.count(std::string("\"") + c.warning + "\""), 1) << c.record;
    EXPECT_FALSE(present(probe(f.svc).movePath()));
    EXPECT_TRUE(f.svc->Library().ready);
    EXPECT_EQ(f.svc->Library().dir, f.path("lib"));
  }
}

// ---- retry and reset ------------------------------------------------------------------------------

TEST(LibraryReset, RetryAndResetOfALostLibrary) {
  Lib f;
  f.wire();
  f.save(f.path("disk/lib"));
  f.start();
  f.install(1, emptyVersion());
  ASSERT_TRUE(f.idle());
  app::LibraryState st;
  f.pick(f.path("other"));
  EXPECT_EQ(f.svc->ResetLibrary(f.path("other"), &st).Message(), "library_back");  // open all along
  EXPECT_EQ(st.games, 1);

  // The disk goes: the next start cannot open the library.
  probe(f.svc).stopLibrary();
  f.svc.reset();
  ASSERT_EQ(std::system(("mv '" + f.path("disk") + "' '" + f.path("gone") + "'").c_str()), 0);
  ASSERT_FALSE(base::WriteFileAtomic(f.path("disk"), "not a folder"));
  f.shell.reset();
  f.main = nullptr;
  std::shared_ptr<settings::Store> store;
  ASSERT_FALSE(settings::Open(f.dir.path(), &store));
  std::shared_ptr<hubclient::Client> client;
  ASSERT_FALSE(hubclient::New(f.hub.URL(), "0.13.1", &client));
  ASSERT_FALSE(app::newAppService("0.13.1", f.dir.path(), base::Logger(f.sink), store, client, f.secrets, {}, &f.svc));
  f.wire();
  f.start();
  EXPECT_EQ(f.svc->Library().problem, "library_unavailable");

  // A retry while the disk is still away writes nothing to the log.
  const size_t lines = f.sink->Lines().size();
  EXPECT_EQ(f.svc->RetryLibrary(&st).Message(), "library_unavailable");
  EXPECT_EQ(f.sink->Lines().size(), lines);

  // Folders that are not offered, the saved folder itself.
  EXPECT_EQ(f.svc->ResetLibrary(f.path("elsewhere"), &st).Message(), "invalid");
  f.pick(f.path("disk/lib"));
  EXPECT_EQ(f.svc->ResetLibrary(f.path("disk/lib"), &st).Message(), "invalid");

  // A folder that cannot be written: nothing is erased.
  f.pick(f.path("disk/elsewhere"));
  EXPECT_EQ(f.svc->ResetLibrary(f.path("disk/elsewhere"), &st).Message(), "library_unavailable");
  EXPECT_EQ(f.count("\"папка под новую библиотеку не подошла\""), 1);
  EXPECT_EQ(st.games, 1);

  // A folder that takes files but where no library opens: nothing is erased
  // either, and the saved folder stays.
  put(f.path("odd/Tavrin/cache"), "a file where the cache goes");
  f.pick(f.path("odd/Tavrin"));
  EXPECT_EQ(f.svc->ResetLibrary(f.path("odd/Tavrin"), &st).Message(), "library_unavailable");
  EXPECT_EQ(f.count("\"новая папка библиотеки не открылась\""), 1);
  EXPECT_EQ(st.games, 1);
  EXPECT_EQ(f.gamesInDB(), 1u);
  EXPECT_EQ(f.saved(), f.path("disk/lib"));
  EXPECT_FALSE(present(f.path("reset-probe.db")));

  // A start-up clean-up that does not end within 10 s.
  auto sweep = std::make_shared<app::doneSignal>();
  probe(f.svc).library().sweep = sweep;
  f.pick(f.path("fresh/deep/Tavrin"));
  EXPECT_EQ(f.svc->ResetLibrary(f.path("fresh/deep/Tavrin"), &st).Message(), "busy");
  sweep->Close();

  // The service stops while the reset probes the folder.
  probe(f.svc).library().stopped = true;
  EXPECT_EQ(f.svc->ResetLibrary(f.path("fresh/deep/Tavrin"), &st).Message(), "library_unavailable");
  EXPECT_EQ(st.games, 1);
  probe(f.svc).library().stopped = false;

  // The reset: an empty library in a folder made for it.
  put(probe(f.svc).movePath(), R"({"from":"/x/a","to":"/x/b"})");
  EXPECT_FALSE(f.svc->ResetLibrary(f.path("fresh/deep/Tavrin"), &st));
  EXPECT_TRUE(st.ready);
  EXPECT_EQ(st.dir, f.path("fresh/deep/Tavrin"));
  EXPECT_EQ(st.games, 0);
  EXPECT_EQ(f.saved(), f.path("fresh/deep/Tavrin"));
  EXPECT_FALSE(present(probe(f.svc).movePath()));
  for (const auto& e : std::filesystem::directory_iterator(f.path("fresh/deep/Tavrin")))
    EXPECT_EQ(e.path().filename().string().find(".tavrin-probe-"), std::string::npos);
  EXPECT_EQ(f.count("\"библиотека начата заново: прежняя папка не открывается\""), 1);
  // The old folder's files are kept.
  EXPECT_TRUE(present(f.path("gone/lib/games")));

  // The old folder comes back: a retry has nothing to do.
  EXPECT_FALSE(f.svc->RetryLibrary(&st));
  EXPECT_EQ(st.dir, f.path("fresh/deep/Tavrin"));
}

}  // namespace
