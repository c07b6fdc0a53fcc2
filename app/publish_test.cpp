// Publishing through the service's page methods, on the fake shell, against
// the fake hub's publishing road and a fake storage node.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/methods.h"
#include "app/service.h"
#include "app/service_probe.h"
#include "client/account/account.h"
#include "client/hubclient/hubclient.h"
#include "client/publish/job.h"
#include "client/publish/world_test.h"
#include "client/secretstore/store.h"
#include "pkg/jsonx/codec.h"
#include "platform/secret/secret.h"
#include "platform/shell/fake.h"
#include "tests/support/hangguard.h"

namespace {

using namespace publish::testing;
using devhub::hub::Reply;
using publish::PublishPhase;
using publish::PublishState;

// The hub answers the saved session of every service here.
void acceptSessions(World& w) {
  // Must run before a Service is built on this hub: the constructor restores the session and
  // expects SignedIn, which needs this reply.
  apitypes::Me me;
  me.User.ID = 1;
  me.Session.ID = 1;
  me.Session.Current = true;
  w.hub.Reply("GET", "/api/v1/me", Reply::JSON(200, jsonx::Encode(me)));
}

// A signed-in service on the fake shell, its page methods called by id.
struct Service {
  std::shared_ptr<base::MemorySink> sink = std::make_shared<base::MemorySink>();
  std::unique_ptr<platform::shell::FakeApp> shell;
  std::unique_ptr<app::AppService> svc;
  platform::shell::CallHandler call;

  // Checks use EXPECT because ASSERT returns from the function, which a constructor does not
  // allow; a failure here is reported and the test goes on.
  Service(const std::string& hubURL, const std::string& dataDir) {
    std::shared_ptr<settings::Store> store;
    EXPECT_FALSE(settings::Open(dataDir, &store));
    std::shared_ptr<hubclient::Client> client;
    EXPECT_FALSE(hubclient::New(hubURL, "0.13.1", &client));
    auto secrets = secretstore::OpenVault("Tavrin Desktop/", std::make_shared<platform::secret::MemoryVault>());
    EXPECT_FALSE(app::newAppService("0.13.1", dataDir, base::Logger(sink), store, client, secrets, {}, &svc));
    // The token is stored under the account's own key before Restore, which would otherwise find
    // no session to restore. Each Service has a fresh in-memory vault, so this is done even on a
    // data folder used before.
    EXPECT_FALSE(secrets->Set(probe(svc).account()->key(), "tok"));
    probe(svc).account()->Restore(base::Context::Background());
    EXPECT_EQ(probe(svc).account()->Snapshot().Status, account::SignInStatus::SignedIn);
    shell = platform::shell::NewFakeApp({});
    platform::shell::WindowOptions o;
    o.name = "main";
    o.bridge = true;
    // No run() is at work here, so the shell and its main window are put into the service by hand.
    // The window stored here is the one the pickers are later expected to have as parent.
    probe(svc).app().store(shell.get());
    probe(svc).main().store(shell->NewWindow(o));
    call = app::Dispatcher(*svc);
  }
  // The service ends before any member does, while the shell it knows by raw pointer still exists.
  ~Service() { svc.reset(); }

  // Calls a page method; its answer, or "error: <code>".
  std::string method(const char* name, const std::string& args = "[]") {
    // A refusal cannot be mistaken for an answer: "error: ..." is not valid JSON, while every good
    // answer is.
    auto r = call(app::MethodID(name), args);
    return r.ok ? r.json : "error: " + r.error;
  }
  // The "publish:state" events so far.
  std::vector<PublishState> states() {
    std::vector<PublishState> out;
    for (const auto& e : shell->Events())
      if (e.name == publish::kStateEvent) out.push_back(decodeState(e.json));
    return out;
  }
  // Waits until an event after the first `from` shows the phase.
  bool waitPhase(PublishPhase phase, size_t from = 0) {
    // Each try reads the whole event list again, so a phase that came and went between two polls
    // is still found.
    return testsupport::WaitUntil(
        [&] {
          auto all = states();
          for (size_t k = from; k < all.size(); ++k)
            if (all[k].Phase == phase) return true;
          return false;
        },
        testsupport::kHangGuard, 10ms);
  }
  // The phases after the first `from` events, repeats folded.
  std::vector<PublishPhase> phases(size_t from = 0) {
    // Only neighbours are folded: Scanning, Scanning, Preparing gives Scanning, Preparing, but a
    // phase that comes back later is listed again.
    std::vector<PublishPhase> out;
    auto all = states();
    for (size_t k = from; k < all.size(); ++k)
      if (out.empty() || out.back() != all[k].Phase) out.push_back(all[k].Phase);
    return out;
  }
  PublishState state() {
    PublishState s;
    EXPECT_FALSE(jsonx::Decode(method("PublishState"), s));
    return s;
  }
  // Waits until the job has ended its task.
  void waitIdle() {
    // Seeing a phase with waitPhase does not prove that the task is over, and a start while the
    // job is busy is answered publish_busy. The tests therefore call this before their next step.
    testsupport::WaitUntil([&] { return !probe(svc).publishBusy(); }, testsupport::kHangGuard, 10ms);
  }
};

std::string quoted(const std::string& s) { return jsonx::Encode(s); }

// The arguments as one JSON array: 7, 9 and /src give [7,9,"/src"].
std::string startArgs(int64_t project, int64_t package, const std::string& path) {
  return "[" + std::to_string(project) + "," + std::to_string(package) + "," + quoted(path) + "]";
}

TEST(PublishMethods, TheIdsOfThePage) {
  // The numbers are written out rather than computed, so renaming a method or changing MethodID
  // fails here. The set of names checks separately that the method table really has each method.
  struct Case {
    const char* name;
    uint32_t id;
  } cases[] = {
      {"PickPackageSource", 2028300324u}, {"PackageSource", 282172671u},   {"StartPublish", 3866631401u},
      {"ContinuePublish", 2281266610u},   {"CancelPublish", 317844387u},   {"PublishState", 2399694610u},
  };
  std::set<std::string> names;
  for (const auto& m : app::Methods()) names.insert(m.name);
  for (const auto& c : cases) {
    EXPECT_EQ(app::MethodID(c.name), c.id) << c.name;
    EXPECT_TRUE(names.count(c.name)) << c.name;
  }
}

TEST(PublishMethods, AFolderEndToEnd) {
  World w;
  acceptSessions(w);
  // The content depends only on k, so 3000 files hold 400 different contents, each 7 or 8 times.
  // File 431 is d11/f431.dat with the content of k = 31. Odd k gives noise, even k one repeated
  // letter, so both poorly and well compressible data occur.
  for (int i = 0; i < 3000; ++i) {
    int k = i % 400;
    std::string data = k % 2 ? noise(1000 + k, "c" + std::to_string(k)) : std::string(3000 + k, static_cast<char>('a' + k % 26));
    put(w.src / ("d" + std::to_string(i % 30) + "/f" + std::to_string(i) + ".dat"), data);
  }
  testsupport::TempDir data;
  Service s(w.hub.URL(), data.path());

  EXPECT_EQ(s.state().Phase, PublishPhase::Idle);
  // The path exists, but it was not picked yet, so it is refused; the same call is accepted
  // further down, after the pick.
  EXPECT_EQ(s.method("StartPublish", startArgs(World::kProject, World::kPackage, w.src.path())), "error: invalid");
  EXPECT_EQ(s.method("StartPublish", "[7]"), "error: bad_arguments");
  EXPECT_EQ(s.method("ContinuePublish"), "error: publish_nothing");
  EXPECT_EQ(s.method("PickPackageSource", R"(["client"])"), quoted(""));  // cancelled
  s.shell->SetPickResult(w.src.path());
  EXPECT_EQ(s.method("PickPackageSource", R"(["client"])"), quoted(w.src.path()));
  ASSERT_FALSE(s.shell->Picks().empty());
  EXPECT_TRUE(s.shell->Picks().back().folder);
  EXPECT_EQ(s.shell->Picks().back().parent, probe(s.svc).main().load());
  EXPECT_EQ(s.shell->Picks().back().title, "Папка сборки");
  // A file build's picker, in the page's language.
  s.svc->SetLanguage("en");
  EXPECT_EQ(s.method("PickPackageSource", R"(["file"])"), quoted(w.src.path()));
  EXPECT_FALSE(s.shell->Picks().back().folder);
  EXPECT_EQ(s.shell->Picks().back().title, "Build file");
  s.svc->SetLanguage("ru");

  ASSERT_EQ(s.method("StartPublish", startArgs(World::kProject, World::kPackage, w.src.path())), "null");
  ASSERT_TRUE(s.waitPhase(PublishPhase::Scanned));
  s.waitIdle();
  PublishState st = s.state();
  // Both are empty until the job fills them, so they are checked before being dereferenced.
  ASSERT_TRUE(st.Summary && st.Version);
  // All 3000 files are read on a first run, but the hub lacks only the 400 different contents.
  EXPECT_EQ(st.Summary->Files, 3000);
  EXPECT_EQ(st.Summary->Hashed, 3000);
  EXPECT_EQ(st.Version->MissingBlobs, 400);
  EXPECT_FALSE(probe(s.svc).publishBusy());

  // The node is slowed so that the upload is seen running.
  w.nodes[0]->SetUpload({.act = devhub::node::UploadAct::Slow, .pause = 5ms});
  ASSERT_EQ(s.method("ContinuePublish"), "null");
  EXPECT_TRUE(probe(s.svc).publishBusy());
  EXPECT_TRUE(probe(s.svc).backgroundWork()) << "closing the window hides it while uploading";
  EXPECT_EQ(s.method("StartPublish", startArgs(World::kProject, World::kPackage, w.src.path())), "error: publish_busy");
  // The busy checks are done, so the rest of the upload may run at full speed.
  w.nodes[0]->SetUpload({});
  ASSERT_TRUE(s.waitPhase(PublishPhase::Ready));
  s.waitIdle();
  // With blobs missing, the job stops at Scanned and goes on to Uploading only after
  // ContinuePublish.
  EXPECT_EQ(s.phases(), (std::vector<PublishPhase>{PublishPhase::Scanning, PublishPhase::Preparing,
                                                    PublishPhase::Scanned, PublishPhase::Uploading,
                                                    PublishPhase::Ready}));
  EXPECT_FALSE(probe(s.svc).backgroundWork());
  st = s.state();
  EXPECT_EQ(st.Version->State, "ready");
  // Counts the uploaded blobs, not the 3000 files of the folder.
  EXPECT_EQ(st.Upload.FilesDone, 400);

  // Every blob the hub lacked is on the node with its hash.
  scan::Result r;
  // A scan made apart from the job gives the manifest that the node's contents are compared with.
  ASSERT_FALSE(scan::Folder(base::Context::Background(), w.src.path(), {.Pack = true}, &r));
  EXPECT_TRUE(w.nodesHoldAll(r.Manifest));
  // Equal byte counts show that a content shared by several files was sent once.
  EXPECT_EQ(w.received(), st.Summary->UniqueBytes);

  // Publishing the version makes it the package's in the catalog.
  apitypes::Version published;
  // The page methods used so far leave the version at "ready"; it becomes the package's current
  // one only through this direct hub call, made with the token the service was given.
  ASSERT_FALSE(w.hubClient->PublishVersion(base::Context::Background(), "tok", st.Version->ID, {}, &published));
  EXPECT_EQ(w.pub.CurrentVersion(World::kPackage), st.Version->ID);
  EXPECT_EQ(s.method("PackageSource", "[" + std::to_string(World::kPackage) + "]"), quoted(w.src.path()));

  // The unchanged folder again: no file content is read.
  const size_t from = s.states().size();
  ASSERT_EQ(s.method("StartPublish", startArgs(World::kProject, World::kPackage, w.src.path())), "null");
  // Without `from` the Ready event of the first run would end this wait at once.
  ASSERT_TRUE(s.waitPhase(PublishPhase::Ready, from));
  s.waitIdle();
  st = s.state();
  EXPECT_EQ(st.Summary->Hashed, 0);
  EXPECT_EQ(st.Summary->Reused, 3000);
  EXPECT_EQ(st.Scan.Bytes, 0);
  // Nothing is missing on the hub, so the job neither stops at Scanned nor uploads, and no
  // ContinuePublish is needed.
  EXPECT_EQ(s.phases(from),
            (std::vector<PublishPhase>{PublishPhase::Scanning, PublishPhase::Preparing, PublishPhase::Ready}));
  // The unchanged folder led to the existing version, not to a second one.
  EXPECT_EQ(w.pub.Versions(), 1u);

  // A cancel is the last word the page hears.
  ASSERT_EQ(s.method("StartPublish", startArgs(World::kProject, World::kPackage, w.src.path())), "null");
  EXPECT_EQ(s.method("CancelPublish"), "null");
  // How far the scan got before the cancel is left open. The last event is looked at only once the
  // job is idle, so that a late one from the ending task would be noticed.
  s.waitIdle();
  EXPECT_EQ(s.states().back().Phase, PublishPhase::Idle);
  EXPECT_EQ(s.state().Phase, PublishPhase::Idle);
}

// The child of KilledMidUploadResumes: a service that publishes the folder
// and uploads until it is killed.
TEST(PublishChild, UploadsUntilKilled) {
  const char* hub = std::getenv("TAVRIN_PUBLISH_HUB");
  if (!hub) GTEST_SKIP() << "runs only as the child process of PublishMethods.KilledMidUploadResumes";
  // The parent sets the three variables together, so finding the first one means the other two are
  // there.
  const std::string src = std::getenv("TAVRIN_PUBLISH_SRC");
  Service s(hub, std::getenv("TAVRIN_PUBLISH_DATA"));
  s.shell->SetPickResult(src);
  ASSERT_EQ(s.method("PickPackageSource", R"(["client"])"), quoted(src));
  ASSERT_EQ(s.method("StartPublish", startArgs(World::kProject, World::kPackage, src)), "null");
  ASSERT_TRUE(s.waitPhase(PublishPhase::Scanned));
  s.waitIdle();
  ASSERT_EQ(s.method("ContinuePublish"), "null");
  // The upload runs on without this thread. pause() returns after a handled signal, hence the
  // loop; the test never returns, so no destructor gets to close the service in order.
  for (;;) ::pause();
}

// A service killed mid-upload (SIGKILL): a new one publishing the folder
// again sends only what the node still lacks.
TEST(PublishMethods, KilledMidUploadResumes) {
  KillWorld w;
  acceptSessions(w);
  const int64_t total = KillWorld::kTotal;
  testsupport::TempDir data;

  // The child is this same test binary, narrowed to the one test that uploads.
  std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=PublishChild.UploadsUntilKilled"};
  std::vector<std::string> env = {"TAVRIN_PUBLISH_HUB=" + w.hub.URL(), "TAVRIN_PUBLISH_DATA=" + data.path(),
                                  "TAVRIN_PUBLISH_SRC=" + w.src.path()};
  // The inherited variables come after the test's own, since getenv takes the first match.
  for (char** e = environ; *e; ++e) env.push_back(*e);
  // These point into the strings of args and env, which must not change until the spawn. Both
  // lists need the closing null pointer.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns the error number itself, so 0 is the success.
  ASSERT_EQ(::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()), 0);
  const int64_t before = w.killMidUpload(pid);
  // At 0 there would be nothing to resume, and at the total nothing left to send; either would
  // make the test prove nothing.
  ASSERT_GT(before, 0);
  ASSERT_LT(before, total);

  // The data folder is the child's, and it carries over the remembered source and the hash cache.
  Service s(w.hub.URL(), data.path());
  const std::string remembered = s.method("PackageSource", "[" + std::to_string(World::kPackage) + "]");
  ASSERT_EQ(remembered, quoted(w.src.path()));
  // Accepted without a pick in this service: the path is the one remembered for the package.
  ASSERT_EQ(s.method("StartPublish", startArgs(World::kProject, World::kPackage, w.src.path())), "null");
  ASSERT_TRUE(s.waitPhase(PublishPhase::Scanned));
  s.waitIdle();
  PublishState st = s.state();
  ASSERT_TRUE(st.Summary && st.Version);
  EXPECT_EQ(st.Summary->Hashed, 0) << "the killed run saved its hash cache";
  // Below the total because blobs that arrived before the kill are no longer asked for.
  const int64_t missing = st.Version->MissingBytes;
  EXPECT_LT(missing, total);
  ASSERT_EQ(s.method("ContinuePublish"), "null");
  ASSERT_TRUE(s.waitPhase(PublishPhase::Ready));
  s.waitIdle();
  w.expectResumed(before, missing);
  EXPECT_EQ(w.pub.Versions(), 1u);
}

}  // namespace
