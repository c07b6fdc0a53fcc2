#include "client/selfupdate/updater.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "client/selfupdate/testutil.h"
#include "client/transfer/transfer.h"
#include "devhub/node/node.h"
#include "pkg/base/files.h"
#include "tests/support/tempdir.h"
#include "tests/support/unprivileged.h"

namespace selfupdate {
namespace {

using release::testsign::KeyPair;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
using testutil::ReleaseInfo;

bool exists(const std::string& p) { return std::filesystem::exists(p); }

using testutil::FakeFetcher;
using testutil::FakeHub;

struct Rig {
  TempDir dir;
  KeyPair key;
  std::shared_ptr<FakeHub> hub = std::make_shared<FakeHub>();
  std::shared_ptr<FakeFetcher> fetch = std::make_shared<FakeFetcher>();
  Gate gate;
  std::vector<apitypes::NodeAddr> nodes = {{1, "n1", "http://127.0.0.1:1"}};
  Config cfg() {
    Config c;
    c.Version = "1.4.0";
    c.OS = "linux";
    c.Arch = "amd64";
    c.Exe = dir / "tavrin";
    c.Keys = {key.Public()};
    c.gate = &gate;
    return c;
  }
  Updater updater() { return Updater(hub, fetch, cfg()); }
  ReleaseInfo info(std::string version = "1.4.1") {
    ReleaseInfo s;
    s.version = std::move(version);
    s.bytes = "new executable";
    s.os = "linux";
    s.arch = "amd64";
    return s;
  }
  void offer(const ReleaseInfo& s) { hub->release = testutil::ReleaseOf(key, s, nodes); }
};

TEST(Updater, EnabledOnlyWithEverythingItNeeds) {
  Rig r;
  EXPECT_TRUE(r.updater().Enabled());
  struct {
    const char* name;
    std::function<void(Config&)> f;
  } off[] = {
      {"no keys", [](Config& c) { c.Keys.clear(); }},
      {"short key", [](Config& c) { c.Keys[0].pop_back(); }},
      {"no executable", [](Config& c) { c.Exe.clear(); }},
      {"development version", [](Config& c) { c.Version = "1.4.0-dev"; }},
  };
  for (const auto& o : off) {
    Config c = r.cfg();
    o.f(c);
    Updater u(r.hub, r.fetch, c);
    EXPECT_FALSE(u.Enabled()) << o.name;
    std::optional<Offer> got;
    EXPECT_EQ(u.Check(base::Context::Background(), "", &got), ErrDisabled);
    EXPECT_EQ(u.Download(base::Context::Background(), Offer{}, nullptr), ErrDisabled);
  }
  EXPECT_EQ(Updater(r.hub, r.fetch, Config{}).paths().New, ".new");
}

TEST(Updater, CheckTable) {
  KeyPair stranger;
  struct Case {
    std::string name;
    std::function<void(Rig&)> setup;
    std::string want;  // "" for an offer; "none" for no offer; else the error text
  } cases[] = {
      {"offer", [](Rig& r) { r.offer(r.info()); }, ""},
      {"nothing newer", [](Rig& r) { r.hub->release.reset(); }, "none"},
      {"bad signature",
       [&](Rig& r) { r.hub->release = testutil::ReleaseOf(stranger, r.info(), r.nodes); },
       "обновление не прошло проверку: release: неверная подпись выпуска"},
      {"wrong magic",
       [](Rig& r) {
         r.offer(r.info());
         r.hub->release->Signed = "tvnrel2" + r.hub->release->Signed.substr(7);
       },
       "обновление не прошло проверку: release: описание выпуска повреждено"},
      {"invalid manifest",
       [](Rig& r) {
         ReleaseInfo s = r.info();
         s.bytes.clear();
         r.offer(s);
       },
       "обновление не прошло проверку: release: недопустимое описание выпуска: размер файла должен быть от 1 "
       "байта до 512 МБ"},
      {"other processor",
       [](Rig& r) {
         ReleaseInfo s = r.info();
         s.arch = "arm64";
         r.offer(s);
       },
       "обновление не прошло проверку: выпуск собран для другой системы: linux/arm64"},
      {"other system",
       [](Rig& r) {
         ReleaseInfo s = r.info();
         s.os = "windows";
         r.offer(s);
       },
       "обновление не прошло проверку: выпуск собран для другой системы: windows/amd64"},
      {"equal version", [](Rig& r) { r.offer(r.info("1.4.0")); },
       "обновление не прошло проверку: выпуск 1.4.0 не новее установленной версии 1.4.0"},
      {"older version", [](Rig& r) { r.offer(r.info("1.3.9")); },
       "обновление не прошло проверку: выпуск 1.3.9 не новее установленной версии 1.4.0"},
      {"hub names another version",
       [](Rig& r) {
         ReleaseInfo s = r.info();
         s.hubVersion = "1.4.0";
         r.offer(s);
       },
       "обновление не прошло проверку: hub назвал версию 1.4.0, а подписана 1.4.1"},
      {"hub error", [](Rig& r) { r.hub->err = base::NewError("hub down"); }, "hub down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    c.setup(r);
    std::optional<Offer> got;
    base::Error e = r.updater().Check(base::Context::Background(), "tok", &got);
    ASSERT_EQ(r.hub->asked, (std::vector<std::string>{"tok linux amd64 1.4.0"}));
    if (c.want.empty()) {
      ASSERT_FALSE(e) << e.Message();
      ASSERT_TRUE(got);
      EXPECT_EQ(got->Version, "1.4.1");
      EXPECT_TRUE(got->Mandatory);
      EXPECT_EQ(got->Size, 14);
      EXPECT_EQ(got->sha256, cas::HashBytes("new executable"));
      EXPECT_EQ(got->Note("en"), "Fixes");
      EXPECT_EQ(got->grant, "g1");
      EXPECT_EQ(got->nodes.size(), 1u);
    } else if (c.want == "none") {
      EXPECT_FALSE(e);
      EXPECT_FALSE(got);
    } else {
      EXPECT_EQ(e.Message(), c.want);
      EXPECT_FALSE(got);
      if (c.name != "hub error") {
        EXPECT_TRUE(base::Is(e, ErrUntrusted));
      }
    }
  }
}

Offer offerOf(Rig& r) {
  r.offer(r.info());
  std::optional<Offer> o;
  EXPECT_FALSE(r.updater().Check(base::Context::Background(), "", &o));
  return *o;
}

TEST(Updater, DownloadAndApply) {
  Rig r;
  WriteFile(r.dir / "tavrin", "running executable");
  WriteFile(r.dir / "tavrin.new", "stale");
  WriteFile(r.dir / "tavrin.new.tvnpart", "stale part");
  r.fetch->bytes = "new executable";
  Offer o = offerOf(r);
  Updater u = r.updater();
  std::vector<std::pair<int64_t, int64_t>> seen;
  ASSERT_FALSE(u.Download(base::Context::Background(), o, [&](int64_t d, int64_t t) { seen.push_back({d, t}); }));
  EXPECT_FALSE(r.fetch->sawLeftovers);  // every download starts from nothing
  EXPECT_TRUE(r.gate.UpdateBegun());
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), std::make_pair(int64_t{14}, int64_t{14}));
  // No probe file stays behind.
  for (const auto& e : std::filesystem::directory_iterator(r.dir.path()))
    EXPECT_EQ(e.path().filename().string().rfind(".tavrin-update-", 0), std::string::npos);

  ASSERT_FALSE(u.Apply(base::Context::Background(), o));
  EXPECT_EQ(ReadFile(r.dir / "tavrin"), "new executable");
  EXPECT_EQ(ReadFile(r.dir / "tavrin.old"), "running executable");
}

TEST(Updater, DownloadRefusals) {
  Rig r;
  WriteFile(r.dir / "tavrin", "running");
  Offer o = offerOf(r);
  Updater u = r.updater();
  Offer noNodes = o;
  noNodes.nodes.clear();
  EXPECT_EQ(u.Download(base::Context::Background(), noNodes, nullptr), ErrUnavailable);
  Offer noGrant = o;
  noGrant.grant.clear();
  EXPECT_EQ(u.Download(base::Context::Background(), noGrant, nullptr), ErrUnavailable);
  EXPECT_EQ(r.fetch->calls, 0);
  EXPECT_FALSE(r.gate.UpdateBegun());

  struct {
    base::Error from;
    base::Error kind;
    std::string text;
  } mapped[] = {
      {transfer::ErrHashMismatch, ErrUntrusted, "обновление не прошло проверку: скачанный файл не совпал с подписанным хешем"},
      {transfer::ErrNoNode, ErrUnavailable, "файл обновления сейчас недоступен: " + transfer::ErrNoNode.Message()},
      {transfer::ErrGrantExpired, transfer::ErrGrantExpired, transfer::ErrGrantExpired.Message()},
  };
  for (const auto& m : mapped) {
    r.fetch->err = m.from;
    base::Error e = u.Download(base::Context::Background(), o, nullptr);
    EXPECT_TRUE(base::Is(e, m.kind)) << e.Message();
    EXPECT_EQ(e.Message(), m.text);
  }
  EXPECT_EQ(ReadFile(r.dir / "tavrin"), "running");
}

TEST(Updater, FolderThatRefusesANewFile) {
  Rig r;
  Offer o = offerOf(r);
  // A folder that is gone refuses the probe under any user.
  Config c = r.cfg();
  c.Exe = r.dir / "gone/tavrin";
  base::Error e = Updater(r.hub, r.fetch, c).Download(base::Context::Background(), o, nullptr);
  EXPECT_TRUE(base::Is(e, ErrNotWritable)) << e.Message();
  EXPECT_EQ(r.fetch->calls, 0);
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into a read-only folder; the missing folder covered the path";
  ::chmod(r.dir.path().c_str(), 0555);
  e = r.updater().Download(base::Context::Background(), o, nullptr);
  ::chmod(r.dir.path().c_str(), 0755);
  EXPECT_TRUE(base::Is(e, ErrNotWritable)) << e.Message();
}

// The download never writes through a name another user could have put a
// link at: here links at the names it once used (New and New + ".tvnpart"),
// planted while it runs.
TEST(Updater, APlantedLinkIsNotWrittenThrough) {
  Rig r;
  WriteFile(r.dir / "tavrin", "running");
  const std::string victim = r.dir / "victim", part = r.dir / "victim.part";
  WriteFile(victim, "someone's file");
  WriteFile(part, "someone's other file");
  r.fetch->bytes = "new executable";
  r.fetch->during = [&](const base::Context&) {
    std::filesystem::remove(r.dir / "tavrin.new");
    std::filesystem::remove(r.dir / "tavrin.new.tvnpart");
    std::filesystem::create_symlink(victim, r.dir / "tavrin.new");
    std::filesystem::create_symlink(part, r.dir / "tavrin.new.tvnpart");
    return base::Error();
  };
  Offer o = offerOf(r);
  Updater u = r.updater();
  ASSERT_FALSE(u.Download(base::Context::Background(), o, nullptr));
  ASSERT_FALSE(u.Apply(base::Context::Background(), o));
  EXPECT_EQ(ReadFile(r.dir / "tavrin"), "new executable");
  EXPECT_EQ(ReadFile(victim), "someone's file");
  EXPECT_EQ(ReadFile(part), "someone's other file");
  // Nothing of the download is left but the old version (and the planted link).
  EXPECT_EQ(ReadFile(r.dir / "tavrin.old"), "running");
  for (const auto& e : std::filesystem::directory_iterator(r.dir.path()))
    EXPECT_EQ(e.path().filename().string().rfind(".tavrin-update-", 0), std::string::npos);
}

// A folder where other users may put files is refused before anything is
// fetched, a sticky one too: its sticky bit does not keep others from making
// the update's names first. (Mode bits only: holds as root.)
TEST(Updater, RefusesAFolderOthersCanWriteIn) {
  struct {
    mode_t mode;
    bool refused;
  } cases[] = {{0777, true}, {0775, true}, {0757, true}, {01777, true}, {01775, true}, {01755, false}, {0755, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Rig r;
    WriteFile(r.dir / "tavrin", "running");
    r.fetch->bytes = "new executable";
    Offer o = offerOf(r);
    ASSERT_EQ(::chmod(r.dir.path().c_str(), c.mode), 0);
    base::Error e = r.updater().Download(base::Context::Background(), o, nullptr);
    ::chmod(r.dir.path().c_str(), 0700);
    if (c.refused) {
      EXPECT_TRUE(base::Is(e, ErrSharedFolder)) << e.Message();
      EXPECT_NE(e.Message().find(r.dir.path()), std::string::npos) << e.Message();
      EXPECT_EQ(r.fetch->Calls(), 0);
      EXPECT_FALSE(r.gate.UpdateBegun());
    } else {
      EXPECT_FALSE(e) << e.Message();
    }
  }
  // A folder of another user (only root can make one here).
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  Rig r;
  Offer o = offerOf(r);
  ASSERT_EQ(::chown(r.dir.path().c_str(), 65534, 65534), 0);
  base::Error e = r.updater().Download(base::Context::Background(), o, nullptr);
  EXPECT_TRUE(base::Is(e, ErrSharedFolder)) << e.Message();
  ASSERT_EQ(::chown(r.dir.path().c_str(), 0, 0), 0);
}

TEST(Updater, ApplyRefusesAFileThatChanged) {
  for (const std::string& changed : {std::string("new executablX"), std::string("new executable!")}) {
    Rig r;
    WriteFile(r.dir / "tavrin", "running");
    Offer o = offerOf(r);
    WriteFile(r.dir / "tavrin.new", changed);
    base::Error e = r.updater().Apply(base::Context::Background(), o);
    EXPECT_EQ(e.Message(), "обновление не прошло проверку: скачанный файл изменился перед установкой");
    EXPECT_FALSE(exists(r.dir / "tavrin.new"));
    EXPECT_FALSE(exists(r.dir / "tavrin.old"));
    EXPECT_EQ(ReadFile(r.dir / "tavrin"), "running");
  }
}

// Runs Apply on another thread and waits for it; one still running after two
// minutes counts as a hang (*hung), and `unblock` then lets it go on.
base::Error applyGuarded(const Updater& u, const Offer& o, bool* hung, const std::function<void()>& unblock = nullptr) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  base::Error err;
  std::thread t([&] {
    base::Error e = u.Apply(base::Context::Background(), o);
    std::lock_guard<std::mutex> l(mu);
    err = e;
    done = true;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> l(mu);
    *hung = !cv.wait_for(l, std::chrono::minutes(2), [&] { return done; });
  }
  if (*hung && unblock) unblock();
  t.join();
  return err;
}

// Another user who can open the executable's folder (it need not be able to
// write in it) cannot hold the update lock and so cannot keep updates back:
// the lock is a file no one else may open.
TEST(UpdateLock, AnotherUserCannotHoldIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "without root no other user can be tried";
  Rig r;
  WriteFile(r.dir / "tavrin", "running");
  r.fetch->bytes = "new executable";
  Offer o = offerOf(r);
  Updater u = r.updater();
  ASSERT_FALSE(u.Download(base::Context::Background(), o, nullptr));
  ASSERT_TRUE(WhileNoUpdate(r.dir / "tavrin.lock", [] {}));  // the lock file is there from an earlier clean-up
  ASSERT_EQ(::chmod(r.dir.path().c_str(), 0755), 0);

  // The other user takes every lock it can get in the folder and holds them
  // until told to let go.
  int held[2], release[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(release), 0);
  const std::string dir = r.dir.path(), lock = r.dir / "tavrin.lock";
  int otherCode = -1;
  std::thread other([&] {
    otherCode = testsupport::RunUnprivileged([&] {
      ::close(release[1]);
      char n = 0;
      for (const std::string& p : {dir, lock}) {
        int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) n++;
      }
      (void)!::write(held[1], &n, 1);
      char c;
      (void)!::read(release[0], &c, 1);
      return 0;
    });
  });
  char n = -1;
  ASSERT_EQ(::read(held[0], &n, 1), 1);
  bool hung = false;
  base::Error e = applyGuarded(u, o, &hung, [&] { ::close(release[1]); release[1] = -1; });
  if (release[1] >= 0) ::close(release[1]);
  other.join();
  EXPECT_EQ(otherCode, 0);
  for (int fd : {held[0], held[1], release[0]}) ::close(fd);
  EXPECT_FALSE(hung) << "the update waited on a lock another user holds (" << int(n) << " held)";
  EXPECT_FALSE(e) << e.Message();
  EXPECT_EQ(ReadFile(r.dir / "tavrin"), "new executable");
  struct stat st;
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

void expectNotALockFileRefused(bool theirs);

// The update lock is held only for a moment by a clean-up: one that is not
// had within its time fails the update with the reason instead of waiting on,
// and one let go within it lets the update go on. What stands at the lock's
// name and is not a lock file of this user's fails it at once.
TEST(UpdateLock, AWaitThatEnds) {
  Rig r;
  base::FakeClock clock;
  Config c = r.cfg();
  c.clock = &clock;
  WriteFile(r.dir / "tavrin", "running");
  r.fetch->bytes = "new executable";
  Offer o = offerOf(r);
  Updater u(r.hub, r.fetch, c);
  const std::string lock = u.paths().Lock;
  EXPECT_EQ(lock, r.dir / "tavrin.lock");
  int holder = ::open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  ASSERT_FALSE(u.Download(base::Context::Background(), o, nullptr));
  bool hung = false;
  std::thread advance([&] {
    if (clock.WaitForSleepers(1, std::chrono::minutes(2))) clock.Advance(kUpdateLockWait);
  });
  base::Error e = applyGuarded(u, o, &hung, [&] { ::close(holder); holder = -1; });
  advance.join();
  EXPECT_FALSE(hung);
  EXPECT_TRUE(base::Is(e, ErrUpdateLocked)) << e.Message();
  EXPECT_EQ(e.Message(), ErrUpdateLocked.Message() + ": " + lock + " не освободилась за 10s");
  EXPECT_EQ(ReadFile(r.dir / "tavrin"), "running");
  EXPECT_FALSE(exists(r.dir / "tavrin.old"));
  EXPECT_EQ(r.gate.UpdateLockFd(), -1);

  // Let go while the update waits: it goes on.
  std::thread letGo([&] {
    if (clock.WaitForSleepers(1, std::chrono::minutes(2))) {
      ::close(holder);
      holder = -1;
      clock.Advance(std::chrono::milliseconds(100));
    }
  });
  e = applyGuarded(u, o, &hung);
  letGo.join();
  if (holder >= 0) ::close(holder);
  EXPECT_FALSE(hung);
  EXPECT_FALSE(e) << e.Message();
  EXPECT_EQ(ReadFile(r.dir / "tavrin"), "new executable");
  EXPECT_GE(r.gate.UpdateLockFd(), 0);
  expectNotALockFileRefused(false);
}

// What stands at the lock's name and is not a lock file of this user's
// (with `theirs`, another user's file, which only root can give away; else
// the rest): each is named for what it is, not taken for a lock that someone
// holds, before the download and when put there during it.
void expectNotALockFileRefused(bool theirs) {
  const std::string other = "(владелец " + std::to_string(testsupport::UnprivilegedUser().uid) + ", ";
  struct {
    const char* name;
    std::function<void(const std::string& lock, const std::string& victim)> plant;
    base::Error kind;  // none: the system's own error
    std::string says;
  } refused[] = {
      {"a named pipe", [](const std::string& p, const std::string&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       base::ErrNotRegular, base::ErrNotRegular.Message()},
      {"a link", [](const std::string& p, const std::string& v) { std::filesystem::create_symlink(v, p); },
       base::ErrLinkRefused, base::ErrLinkRefused.Message()},
      {"a second name", [](const std::string& p, const std::string& v) { std::filesystem::create_hard_link(v, p); },
       base::ErrNotOwn, ", ссылок 2)"},
      {"a folder", [](const std::string& p, const std::string&) { std::filesystem::create_directory(p); }, {},
       ""},
      {"another user's file",
       [](const std::string& p, const std::string&) {
         WriteFile(p, "");
         ::chmod(p.c_str(), 0600);
         ASSERT_TRUE(testsupport::GiveToUnprivileged(p));
       },
       base::ErrNotOwn, other},
  };
  auto check = [](const base::Error& e, const std::string& lock, const base::Error& kind, const std::string& says) {
    EXPECT_TRUE(base::Is(e, ErrUpdateLockRefused)) << e.Message();
    EXPECT_FALSE(base::Is(e, ErrUpdateLocked)) << e.Message();
    EXPECT_EQ(e.Message().find("занята"), std::string::npos) << e.Message();
    EXPECT_NE(e.Message().find(lock), std::string::npos) << e.Message();
    if (kind) EXPECT_TRUE(base::Is(e, kind)) << e.Message();
    EXPECT_NE(e.Message().find(says), std::string::npos) << e.Message();
  };
  auto names = [](const std::filesystem::path& dir) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  };
  const std::set<std::string> untouched = {"tavrin", "tavrin.lock", "victim"};
  for (const auto& f : refused) {
    SCOPED_TRACE(f.name);
    if ((std::string(f.name) == "another user's file") != theirs) continue;
    // There before the download: refused before anything is fetched or
    // removed, and nothing is left beside the executable.
    Rig p;
    WriteFile(p.dir / "tavrin", "running");
    WriteFile(p.dir / "victim", "someone's file");
    p.fetch->bytes = "new executable";
    Updater pu = p.updater();
    f.plant(pu.paths().Lock, p.dir / "victim");
    base::Error pe = pu.Download(base::Context::Background(), offerOf(p), nullptr);
    check(pe, pu.paths().Lock, f.kind, f.says);
    EXPECT_EQ(p.fetch->calls, 0);
    EXPECT_FALSE(p.gate.UpdateBegun());
    EXPECT_EQ(names(p.dir.path()), untouched);

    // Put there during the download: the swap refuses it, and the file
    // fetched for it goes too.
    Rig q;
    WriteFile(q.dir / "tavrin", "running");
    WriteFile(q.dir / "victim", "someone's file");
    q.fetch->bytes = "new executable";
    Offer qo = offerOf(q);
    Updater qu = q.updater();
    const std::string lock = qu.paths().Lock;
    q.fetch->during = [&](const base::Context&) {
      std::filesystem::remove(lock);  // the download's look made it
      f.plant(lock, q.dir / "victim");
      return base::Error();
    };
    ASSERT_FALSE(qu.Download(base::Context::Background(), qo, nullptr));
    EXPECT_EQ(q.fetch->calls, 1);
    base::Error qe = qu.Apply(base::Context::Background(), qo);
    check(qe, lock, f.kind, f.says);
    EXPECT_EQ(ReadFile(q.dir / "tavrin"), "running");
    EXPECT_EQ(ReadFile(q.dir / "victim"), "someone's file");
    EXPECT_EQ(names(q.dir.path()), untouched);
    EXPECT_EQ(q.gate.UpdateLockFd(), -1);
  }
}

TEST(UpdateLock, AnotherUsersFileIsNotALock) {
  if (::geteuid() != 0) GTEST_SKIP() << "without root no file can be given to another user";
  expectNotALockFileRefused(true);
}

// The real node client against a fake storage node.
TEST(Updater, DownloadsFromANode) {
  Rig r;
  std::unique_ptr<devhub::node::Server> node;
  ASSERT_FALSE(devhub::node::New(r.dir / "node", &node));
  const std::string bytes(300000, 'z');
  node->AddBlob(bytes);
  r.nodes = {node->Addr(1, "n1")};
  WriteFile(r.dir / "tavrin", "running");
  ReleaseInfo s = r.info();
  s.bytes = bytes;
  r.offer(s);
  Updater u(r.hub, FetcherOf(transfer::New("1.4.0")), r.cfg());
  std::optional<Offer> o;
  ASSERT_FALSE(u.Check(base::Context::Background(), "", &o));
  ASSERT_FALSE(u.Download(base::Context::Background(), *o, nullptr));
  ASSERT_FALSE(u.Apply(base::Context::Background(), *o));
  EXPECT_EQ(ReadFile(r.dir / "tavrin"), bytes);

  // Links at the names the download once used are not written through.
  const std::string victim = r.dir / "victim";
  WriteFile(victim, "someone's file");
  WriteFile(r.dir / "tavrin", "running");
  std::filesystem::create_symlink(victim, r.dir / "tavrin.new.tvnpart");
  struct Planting : Fetcher {
    std::shared_ptr<Fetcher> real;
    std::string at, victim;
    base::Error Download(const base::Context& ctx, const std::vector<apitypes::NodeAddr>& nodes,
                         const std::string& grant, const std::string& sha256, int64_t size, const std::string& dest,
                         std::function<void(int)> progress) override {
      std::filesystem::create_symlink(victim, at);  // right after the updater cleared the name
      return real->Download(ctx, nodes, grant, sha256, size, dest, std::move(progress));
    }
  };
  auto planting = std::make_shared<Planting>();
  planting->real = FetcherOf(transfer::New("1.4.0"));
  planting->at = r.dir / "tavrin.new.tvnpart";
  planting->victim = victim;
  Updater p(r.hub, planting, r.cfg());
  ASSERT_FALSE(p.Download(base::Context::Background(), *o, nullptr));
  ASSERT_FALSE(p.Apply(base::Context::Background(), *o));
  EXPECT_EQ(ReadFile(r.dir / "tavrin"), bytes);
  EXPECT_EQ(ReadFile(victim), "someone's file");

  // Content that does not match the signed hash is refused.
  WriteFile(r.dir / "tavrin", "running");
  node->SetBlob({.act = devhub::node::Act::WrongContent});
  base::Error e = u.Download(base::Context::Background(), *o, nullptr);
  EXPECT_TRUE(base::Is(e, ErrUntrusted)) << e.Message();
  EXPECT_EQ(ReadFile(r.dir / "tavrin"), "running");
}

}  // namespace
}  // namespace selfupdate
