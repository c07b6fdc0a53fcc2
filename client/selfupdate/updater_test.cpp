#include "client/selfupdate/updater.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "client/selfupdate/testutil.h"
#include "client/transfer/transfer.h"
#include "devhub/node/node.h"
#include "tests/support/tempdir.h"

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

// A folder where other users may change what is there is refused before
// anything is fetched; a sticky folder keeps others from removing or
// renaming this user's files and is accepted. (Mode bits only: holds as root.)
TEST(Updater, RefusesAFolderOthersCanWriteIn) {
  struct {
    mode_t mode;
    bool refused;
  } cases[] = {{0777, true}, {0775, true}, {0757, true}, {01777, false}, {01775, false}, {0755, false}};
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
