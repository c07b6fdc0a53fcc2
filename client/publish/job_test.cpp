/*
 * Drives a real Job through its page methods against a World that supplies a hub, storage nodes
 * and a recorder. The recorder keeps each state and notification the job emits, so tests wait on
 * it for a phase, then call Job::Wait before reading results, because the tasks and notifications
 * run on threads of their own. A run needs a picked or remembered path first, then StartPublish,
 * then ContinuePublish once the phase is Scanned. Calling mark on the recorder between two runs
 * keeps the phases and notes of the first out of the checks of the second.
 */
#include "client/publish/job.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "client/account/account.h"
#include "client/publish/world_test.h"
#include "pkg/apitypes/publish.h"
#include "pkg/base/files.h"
#include "tests/support/enumtexts.h"
#include "tests/support/hangguard.h"

namespace publish {
namespace {

using namespace publish::testing;
using devhub::hub::Reply;
using devhub::hub::Request;

// Holds hub requests on a route until opened.
struct Gate {
  // Guards open and entered. The one condition variable serves both directions: pass signals that
  // a request came in, release signals that it may go on.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int entered = 0;
  // Runs on the hub's request thread. It counts the request and wakes the test before blocking, so
  // the test knows the job is stuck inside this call. The reply goes out even when the hang guard
  // runs out, so a test that stops early cannot block the hub forever.
  Reply pass(Reply r) {
    std::unique_lock<std::mutex> l(mu);
    entered++;
    cv.notify_all();
    cv.wait_for(l, testsupport::kHangGuard, [&] { return open; });
    return r;
  }
  // Returns true at once if a request came in earlier, since the count is kept, and false when the
  // hang guard runs out first.
  bool waitEntered() {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, testsupport::kHangGuard, [&] { return entered > 0; });
  }
  // The gate stays open: a request that comes after this passes without waiting.
  void release() {
    std::lock_guard<std::mutex> l(mu);
    open = true;
    cv.notify_all();
  }
};

// The content depends only on k = i % distinct, so with 2000 files and 400 distinct contents,
// files 0, 400, 800, 1200 and 1600 are equal and share one blob. Even k gives a run of one letter,
// odd k gives noise. The length grows with k, which keeps runs of the same letter apart: k = 0 is
// 3000 times "a", k = 26 is 3026 times "a".
void fillClient(World& w, int files, int distinct) {
  for (int i = 0; i < files; ++i) {
    std::string dir = "d" + std::to_string(i % 30) + "/";
    int k = i % distinct;
    std::string data = k % 2 ? noise(1000 + k, "c" + std::to_string(k)) : std::string(3000 + k, static_cast<char>('a' + k % 26));
    put(w.src / (dir + "f" + std::to_string(i) + ".dat"), data);
  }
}

TEST(Job, PublishesAFolderEndToEnd) {
  World w;
  fillClient(w, 2000, 400);
  // Of these four extras only user.ini enters the manifest, which makes 2001 files. The log, the
  // name ending in a dot and the link are each skipped for a different reason.
  put(w.src / "logs/today.log", "ignored");
  put(w.src / "user.ini", "kept");
  put(w.src / "bad.", "bad name");
  fs::create_symlink("/etc/hostname", w.src / "link");
  std::string deep = "old";  // empty folders, deeper than a path may name
  // Builds 110 path components: "old" and 109 times "/d".
  for (int i = 1; i < 110; ++i) deep += "/d";
  fs::create_directories(w.src / deep);
  // Cuts ten times "/d", two characters each, which leaves 100 components: the folder the scan has
  // to report as too deep. Those below it are not reported, so TooDeepTotal is 1.
  deep.resize(deep.size() - 2 * 10);  // the first one not looked into
  Job job(w.deps());
  EXPECT_EQ(job.State().Phase, PublishPhase::Idle);
  EXPECT_EQ(job.PickPackageSource("client"), w.src.path());

  ASSERT_FALSE(job.StartPublish(World::kProject, World::kPackage, w.src.path()));
  ASSERT_TRUE(w.rec.waitPhase(PublishPhase::Scanned));
  // The recorder sees Scanned while the task may still be finishing and the notification is on
  // another thread; joining them makes the note checks below exact.
  job.Wait();
  PublishState s = job.State();
  EXPECT_EQ(w.rec.phases(),
            (std::vector<PublishPhase>{PublishPhase::Scanning, PublishPhase::Preparing, PublishPhase::Scanned}));
  ASSERT_TRUE(s.Summary && s.Version);
  EXPECT_EQ(s.Summary->Files, 2001);
  EXPECT_EQ(s.Summary->Hashed, 2001);
  EXPECT_EQ(s.Summary->Reused, 0);
  EXPECT_EQ(s.Summary->SkippedCount, (std::map<std::string, int64_t>{{"bad_name", 1}, {"ignored", 1}, {"link", 1}}));
  EXPECT_EQ(s.Summary->SkippedTotal, 3);
  std::map<std::string, std::string> kinds;
  for (const SkippedFile& f : s.Summary->Skipped) kinds[f.Path] = f.Kind;
  EXPECT_EQ(kinds, (std::map<std::string, std::string>{{"bad.", "file"}, {"link", "other"}, {"logs/today.log", "file"}}));
  EXPECT_EQ(s.Summary->TooDeep, std::vector<std::string>{deep});
  EXPECT_EQ(s.Summary->TooDeepTotal, 1);
  // 400 distinct contents plus the one of user.ini. The hub is new, so it lacks every blob and the
  // upload total equals UniqueBytes.
  EXPECT_EQ(s.Version->MissingBlobs, 401);
  EXPECT_EQ(s.Upload.FilesTotal, 401);
  EXPECT_EQ(s.Upload.BytesTotal, s.Summary->UniqueBytes);
  EXPECT_EQ(w.rec.notesCopy(), std::vector<std::string>{"scanned"});
  EXPECT_TRUE(job.Busy() == false);

  ASSERT_FALSE(job.ContinuePublish());
  ASSERT_TRUE(w.rec.waitPhase(PublishPhase::Ready));
  job.Wait();
  EXPECT_EQ(w.rec.phases(), (std::vector<PublishPhase>{PublishPhase::Scanning, PublishPhase::Preparing,
                                                        PublishPhase::Scanned, PublishPhase::Uploading,
                                                        PublishPhase::Ready}));
  s = job.State();
  EXPECT_EQ(s.Version->State, "ready");
  EXPECT_EQ(s.Upload.FilesDone, 401);
  EXPECT_EQ(s.Upload.BytesDone, s.Upload.BytesTotal);
  EXPECT_EQ(w.rec.notesCopy(), (std::vector<std::string>{"scanned", "ready"}));

  // Every blob of the manifest is on the node, with its hash.
  manifest::Matcher ignore, keep;
  // The second scan needs the same ignore and keep patterns and the same packing as the job's own,
  // or its manifest would name other blobs than those uploaded.
  ASSERT_FALSE(manifest::NewMatcher({"*.log"}, &ignore));
  ASSERT_FALSE(manifest::NewMatcher({"user.ini"}, &keep));
  scan::Result r;
  ASSERT_FALSE(scan::Folder(base::Context::Background(), w.src.path(), {.Ignore = &ignore, .Keep = &keep, .Pack = true}, &r));
  EXPECT_TRUE(w.nodesHoldAll(r.Manifest));
  manifest::Entry kept;
  ASSERT_TRUE(r.Manifest.Find("user.ini", &kept));
  EXPECT_TRUE(kept.Keep);
  // Equality shows that no blob was sent twice, although most contents occur in five files.
  EXPECT_EQ(w.received(), s.Summary->UniqueBytes);

  // Publishing makes it the package's current version.
  apitypes::Version published;
  ASSERT_FALSE(w.hubClient->PublishVersion(base::Context::Background(), "tok", s.Version->ID, {}, &published));
  EXPECT_EQ(w.pub.CurrentVersion(World::kPackage), s.Version->ID);
  // The folder was remembered by the job itself; the test never stored it.
  EXPECT_EQ(job.PackageSource(World::kPackage), w.src.path());

  // Publishing the unchanged folder again reads no file: every sum comes from the cache.
  w.rec.mark();
  ASSERT_FALSE(job.StartPublish(World::kProject, World::kPackage, w.src.path()));
  ASSERT_TRUE(w.rec.waitPhase(PublishPhase::Ready));
  job.Wait();
  s = job.State();
  EXPECT_EQ(s.Summary->Hashed, 0);
  EXPECT_EQ(s.Summary->Reused, 2001);
  EXPECT_EQ(s.Scan.Bytes, 0);
  // With no blob missing the job goes from Preparing straight to Ready, so there is no stop at
  // Scanned, no "scanned" note and nothing to continue.
  EXPECT_EQ(w.rec.phases(),
            (std::vector<PublishPhase>{PublishPhase::Scanning, PublishPhase::Preparing, PublishPhase::Ready}));
  EXPECT_EQ(w.rec.notesCopy(), std::vector<std::string>{"ready"});
  EXPECT_EQ(job.ContinuePublish().Message(), "publish_nothing");
  // The same content leads back to the existing version instead of adding a second one.
  EXPECT_EQ(w.pub.Versions(), 1u);
}

TEST(Job, StateRecordOnTheWire) {
  World w;
  Job job(w.deps());
  std::string idle = jsonx::Encode(job.State());
  // Compares the whole text, so a renamed, added or reordered field fails here. Unset optionals
  // are written as null, an empty list as [].
  EXPECT_EQ(idle,
            R"({"phase":"idle","projectId":0,"packageId":0,"path":"","scan":{"listing":false,"files":0,"filesTotal":0,)"
            R"("bytes":0,"bytesTotal":0,"current":""},"summary":null,"version":null,"upload":{"filesTotal":0,)"
            R"("filesDone":0,"bytesTotal":0,"bytesDone":0,"speed":0,"current":"","waiting":false,"detour":[]},)"
            R"("error":"","errorDetail":"","canResume":false})");
  put(w.src / "a", "a");
  job.PickPackageSource("client");
  ASSERT_FALSE(job.StartPublish(World::kProject, World::kPackage, w.src.path()));
  ASSERT_TRUE(w.rec.waitPhase(PublishPhase::Scanned));
  job.Wait();
  std::string text = jsonx::Encode(job.State());
  // The single good file leaves the skipped and too-deep collections empty; they must still appear
  // as [] and {} in a filled summary, not as null.
  EXPECT_NE(text.find(R"("skipped":[],"skippedTotal":0,"skippedCount":{},"skippedBytes":0,"tooDeep":[],"tooDeepTotal":0})"),
            std::string::npos)
      << text;
}

// Each phase reaches the page as its text and is read back from it.
TEST(Job, PhaseTexts) {
  // "paused" belongs to none of the phases and stands for a text the page side must not be able to
  // pass off as one.
  testsupport::ExpectEnumTexts(&PublishState::Phase, "phase",
                               {{PublishPhase::Idle, "idle"},
                                {PublishPhase::Scanning, "scanning"},
                                {PublishPhase::Preparing, "preparing"},
                                {PublishPhase::Scanned, "scanned"},
                                {PublishPhase::Uploading, "uploading"},
                                {PublishPhase::Ready, "ready"},
                                {PublishPhase::Failed, "failed"}},
                               "paused");
}

TEST(Job, StartChecksThePathAndTheBusyState) {
  World w;
  put(w.src / "a", "a");
  Gate gate;
  // Holds the run at its request for the project, so the job stays busy for as long as the checks
  // below need.
  w.hub.Handle("GET", "/api/v1/manage/projects/{project}",
               [&](const Request&) { return gate.pass(Reply::Error(500, "internal", "")); });
  Job job(w.deps());
  EXPECT_EQ(job.StartPublish(World::kProject, World::kPackage, "").Message(), "invalid");
  EXPECT_EQ(job.StartPublish(World::kProject, World::kPackage, w.src.path()).Message(), "invalid") << "not picked";
  job.PickPackageSource("client");
  // The path is compared as text with the picked one: a trailing slash is enough to refuse it.
  EXPECT_EQ(job.StartPublish(World::kProject, World::kPackage, w.src.path() + "/").Message(), "invalid");
  ASSERT_FALSE(job.StartPublish(World::kProject, World::kPackage, w.src.path()));
  ASSERT_TRUE(gate.waitEntered());
  EXPECT_TRUE(job.Busy());
  EXPECT_EQ(job.StartPublish(World::kProject, World::kPackage, w.src.path()).Message(), "publish_busy");
  // While a run is busy ContinuePublish answers "publish_nothing", not "publish_busy": there is no
  // scanned or resumable run to go on with.
  EXPECT_EQ(job.ContinuePublish().Message(), "publish_nothing");
  // The cancel has to come before the gate opens. Otherwise the held 500 would end this run as
  // Failed, and the wait for the second job's failure could be met by the wrong one.
  job.CancelPublish();
  gate.release();
  job.Wait();

  // A remembered folder starts without a pick, even in a new process.
  testsupport::TempDir other;
  put(other / "b", "b");
  ASSERT_FALSE(w.folders->Set(World::kPackage, other.path()));
  // Replaces the gated handler. The hub's error code, not its message, becomes the Error of the
  // state.
  w.hub.Handle("GET", "/api/v1/manage/projects/{project}", [](const Request&) {
    return Reply::Error(404, "not_found", "проект не найден");
  });
  Job fresh(w.deps());
  EXPECT_EQ(fresh.PackageSource(World::kPackage), other.path());
  ASSERT_FALSE(fresh.StartPublish(World::kProject, World::kPackage, other.path()));
  ASSERT_TRUE(w.rec.waitPhase(PublishPhase::Failed));
  fresh.Wait();
  EXPECT_EQ(fresh.State().Error, "not_found");
  // A remembered folder that no longer exists is answered with an empty path.
  fs::remove_all(other.path());
  EXPECT_EQ(fresh.PackageSource(World::kPackage), "");
}

TEST(Job, PickCancelledKeepsThePreviousPick) {
  World w;
  JobDeps d = w.deps();
  std::string answer = w.src.path();
  bool askedFile = false;
  // Captures by reference, so the test can change the dialog's answer between two picks and see
  // which kind of dialog was asked for.
  d.PickPath = [&](bool file) {
    askedFile = file;
    return answer;
  };
  Job job(std::move(d));
  EXPECT_EQ(job.PickPackageSource("file"), w.src.path());
  EXPECT_TRUE(askedFile);
  answer = "";
  EXPECT_EQ(job.PickPackageSource("client"), "");
  EXPECT_FALSE(askedFile);
  put(w.src / "a", "a");
  // Starting still works after the cancelled dialog, which proves that the empty answer did not
  // replace the earlier pick.
  EXPECT_FALSE(job.StartPublish(World::kProject, World::kPackage, w.src.path()));
  job.CancelPublish();
}

// Bad sources end the job with their code, before the hub sees a version.
// With `unreadable`, only a file the user may not read: else the rest.
void expectBadSourcesFail(bool unreadable) {
  // One bad source. The field maxFiles is the project's file limit; the cases that leave it at 0
  // expect other errors than "too_many_files".
  struct tc {
    const char* name;
    int64_t maxFiles;
    int64_t package;
    std::function<std::string(World&)> make;  // the path to publish
    std::string code, detail;
    bool signedOut = false;
  };
  std::vector<tc> cases = {
      {"too many files", 3, World::kPackage,
       [](World& w) {
         // Four files against a limit of three.
         for (const char* n : {"a", "b", "c", "d"}) put(w.src / n, n);
         return w.src.path();
       },
       "too_many_files", ""},
      {"nothing but ignored and links", 0, World::kPackage,
       [](World& w) {
         // The log is ignored by the package's pattern and the link is skipped, so no file is left
         // to publish.
         put(w.src / "x.log", "x");
         fs::create_symlink("/etc/hostname", w.src / "l");
         return w.src.path();
       },
       "folder_empty", ""},
      {"file instead of folder", 0, World::kPackage,
       [](World& w) {
         put(w.src / "a", "a");
         return w.src / "a";
       },
       "not_folder", ""},
      {"single file with a bad name", 0, World::kFilePackage,
       [](World& w) {
         // AUX is a reserved device name on Windows, with an extension too.
         put(w.src / "AUX.bin", "a");
         return w.src / "AUX.bin";
       },
       "bad_file_name", ""},
      {"single file that is a link", 0, World::kFilePackage,
       [](World& w) {
         // A link is refused as such; its target, a regular file, is not published in its place.
         fs::create_symlink("/etc/hostname", w.src / "l");
         return w.src / "l";
       },
       "not_file", ""},
      {"unknown package", 0, 99,
       [](World& w) {
         put(w.src / "a", "a");
         return w.src.path();
       },
       "not_found", ""},
      {"signed out", 0, World::kPackage,
       [](World& w) {
         put(w.src / "a", "a");
         return w.src.path();
       },
       "signed_out", "", true},
  };
  if (unreadable)
    cases = {{"unreadable file", 0, World::kPackage,
              [](World& w) {
                // The readable neighbour shows that one bad file fails the whole scan, and that
                // the detail names that file by its path relative to the folder.
                put(w.src / "a", "a");
                put(w.src / "z/secret", "s");
                ::chmod((w.src / "z/secret").c_str(), 0);
                return w.src.path();
              },
              "file_unreadable", "z/secret"}};
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    // Gives the project one folder package and one file package. ID 99 is neither, which makes it
    // the unknown one.
    w.pub.AddProject(World::kProject, c.maxFiles,
                     {{.id = World::kPackage, .ignore = {"*.log"}}, {.id = World::kFilePackage, .kind = "file"}});
    std::string path = c.make(w);
    JobDeps d = w.deps();
    d.PickPath = [path](bool) { return path; };
    // Fails before the given function is called, so no request is made with a token.
    if (c.signedOut) d.Session = [](const TokenFunc&) { return account::ErrSignedOut; };
    Job job(std::move(d));
    // The pick only makes the path acceptable to StartPublish. Its kind may differ from the
    // package's, so "client" serves the single-file cases as well.
    job.PickPackageSource("client");
    // Starting succeeds even for a bad source: the source is examined on the background task, and
    // the error arrives as a Failed state.
    ASSERT_FALSE(job.StartPublish(World::kProject, c.package, path));
    ASSERT_TRUE(w.rec.waitPhase(PublishPhase::Failed));
    job.Wait();
    PublishState s = job.State();
    EXPECT_EQ(s.Error, c.code);
    EXPECT_EQ(s.ErrorDetail, c.detail);
    EXPECT_FALSE(s.CanResume);
    EXPECT_EQ(w.pub.Versions(), 0u);
    EXPECT_EQ(w.received(), 0);
    EXPECT_EQ(w.rec.notesCopy(), std::vector<std::string>{"failed"});
    EXPECT_NE(w.logSink->Text().find("reason=" + c.code), std::string::npos) << w.logSink->Text();
  }
}

TEST(Job, BadSourcesFailBeforeAnythingIsSent) { expectBadSourcesFail(false); }

TEST(Job, AnUnreadableFileFailsBeforeAnythingIsSent) {
  if (::geteuid() == 0)
    GTEST_SKIP() << "root reads anything: the scanner's tests read an unreadable file in a child dropped to nobody";
  expectBadSourcesFail(true);
}

// A publishing process killed mid-upload (SIGKILL): the next run uploads
// only what the nodes still lack, resuming the blobs they hold in part.
TEST(Job, KilledUploadResumesWithWhatIsMissing) {
  KillWorld w;
  const int64_t total = KillWorld::kTotal;

  std::string exe = PUBLISH_KILLCHILD;
  // The child gets the hub, data folder and source folder of this test, so the hash cache and the
  // remembered folder it leaves behind are what the second job finds.
  std::vector<std::string> args = {exe, w.hub.URL(), w.data.path(), w.src.path(), std::to_string(World::kProject),
                                   std::to_string(World::kPackage)};
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which must stay unchanged until the spawn; the list
  // ends with a null pointer, as posix_spawn requires.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  const int64_t before = w.killMidUpload(pid);
  // Strictly between zero and the total: otherwise the kill missed the middle of the upload and
  // the rest would prove nothing about resuming.
  ASSERT_GT(before, 0);
  ASSERT_LT(before, total);
  w.rec.mark();

  Job again(w.deps());
  std::string remembered = again.PackageSource(World::kPackage);
  ASSERT_EQ(remembered, w.src.path());
  ASSERT_FALSE(again.StartPublish(World::kProject, World::kPackage, remembered));
  ASSERT_TRUE(w.rec.waitPhase(PublishPhase::Scanned));
  again.Wait();
  PublishState s = again.State();
  EXPECT_EQ(s.Summary->Hashed, 0) << "the hash cache was saved by the first run";
  const int64_t missing = s.Version->MissingBytes;
  EXPECT_LT(missing, total);
  ASSERT_FALSE(again.ContinuePublish());
  ASSERT_TRUE(w.rec.waitPhase(PublishPhase::Ready));
  again.Wait();
  w.expectResumed(before, missing);
}

TEST(Job, ReadyOnlyOnceTheHubAgrees) {
  World w;
  put(w.src / "a", noise(1000, "a"));
  // Makes the hub go on reporting the version as uploading, so the job must not conclude from its
  // own finished transfers that the version is ready.
  w.pub.HoldUploading(25);
  Job job(w.deps());
  job.PickPackageSource("client");
  ASSERT_FALSE(job.StartPublish(World::kProject, World::kPackage, w.src.path()));
  ASSERT_TRUE(w.rec.waitPhase(PublishPhase::Scanned));
  ASSERT_FALSE(job.ContinuePublish());
  ASSERT_TRUE(w.rec.waitPhase(PublishPhase::Failed));
  job.Wait();
  PublishState s = job.State();
  EXPECT_EQ(s.Error, "nodes_busy");
  EXPECT_TRUE(s.CanResume);
  // Read without the recorder's lock, which is possible because Wait has joined the threads that
  // add states.
  for (const PublishState& x : w.rec.states) EXPECT_NE(x.Phase, PublishPhase::Ready);
  w.rec.mark();
  // A Failed state with CanResume set is continued without a new scan.
  ASSERT_FALSE(job.ContinuePublish());
  ASSERT_TRUE(w.rec.waitPhase(PublishPhase::Ready));
  job.Wait();
  EXPECT_EQ(job.State().Version->State, "ready");
}

TEST(Job, FileChangedAfterTheScanNeedsANewScan) {
  World w;
  put(w.src / "a", noise(10000, "a"));
  put(w.src / "b", noise(10000, "b"));
  Job job(w.deps());
  job.PickPackageSource("client");
  ASSERT_FALSE(job.StartPublish(World::kProject, World::kPackage, w.src.path()));
  ASSERT_TRUE(w.rec.waitPhase(PublishPhase::Scanned));
  // One byte longer than before, so the size alone gives the change away, whatever the file's
  // timestamp says.
  put(w.src / "b", noise(10001, "b"));
  ASSERT_FALSE(job.ContinuePublish());
  ASSERT_TRUE(w.rec.waitPhase(PublishPhase::Failed));
  job.Wait();
  PublishState s = job.State();
  EXPECT_EQ(s.Error, "file_changed");
  EXPECT_EQ(s.ErrorDetail, "b");
  // Not resumable, because the prepared version describes the old content of b; only a new scan
  // can describe the new one.
  EXPECT_FALSE(s.CanResume);
  EXPECT_EQ(job.ContinuePublish().Message(), "publish_nothing");
  w.rec.mark();
  ASSERT_FALSE(job.StartPublish(World::kProject, World::kPackage, w.src.path()));
  ASSERT_TRUE(w.rec.waitPhase(PublishPhase::Scanned));
  job.Wait();
  // The unchanged file still comes from the cache, so the count is 1 and not 2.
  EXPECT_EQ(job.State().Summary->Hashed, 1) << "the changed file's cache entry was forgotten";
}

// Cancelling in any phase shows "idle" at once, and nothing of the cancelled
// run reaches the page or the tray afterwards.
TEST(Job, CancelInEveryPhase) {
  // The points at which the cancel comes. Hashing is no phase of its own: the job is still
  // Scanning, but the listing of files is over.
  enum class At { Scanning, Hashing, Preparing, Scanned, Uploading, Ready, Failed };
  struct tc {
    const char* name;
    At at;
  };
  for (const tc& c : std::vector<tc>{{"scanning", At::Scanning},
                                     {"hashing", At::Hashing},
                                     {"preparing", At::Preparing},
                                     {"scanned", At::Scanned},
                                     {"uploading", At::Uploading},
                                     {"ready", At::Ready},
                                     {"failed", At::Failed}}) {
    SCOPED_TRACE(c.name);
    devhub::node::Config cfg;
    // A small receive buffer keeps the blob from vanishing into the socket at once, so the slow
    // node really holds the upload back.
    cfg.recvBuffer = 16 * 1024;
    World w(1, cfg);
    Gate gate;
    if (c.at == At::Hashing) {
      // 48 files of 2 MiB give 96 MiB to hash, which leaves work to interrupt after the first
      // report.
      for (int i = 0; i < 48; ++i) put(w.src / ("h" + std::to_string(i)), noise(2 << 20, "h" + std::to_string(i)));
    } else {
      put(w.src / "a", noise(2 << 20, "a"));
    }
    if (c.at == At::Scanning)
      w.hub.Handle("GET", "/api/v1/manage/projects/{project}",
                   [&](const Request&) { return gate.pass(Reply::Error(500, "internal", "")); });
    if (c.at == At::Preparing)
      w.hub.Handle("POST", "/api/v1/manage/packages/{package}/versions",
                   [&](const Request&) { return gate.pass(Reply::Error(500, "internal", "")); });
    // The pauses leave time to see an upload with some bytes done before it ends.
    if (c.at == At::Uploading) w.nodes[0]->SetUpload({.act = devhub::node::UploadAct::Slow, .pause = 50ms});
    // Registers the project without packages, so the run fails on its unknown package.
    if (c.at == At::Failed) w.pub.AddProject(World::kProject, 0, {});
    // Hashing: the first report of it is held until the cancel is in, so
    // that the cancel comes while files are still being hashed however fast
    // the machine hashes them.
    Gate hashing;
    // The callback below needs the job, but is handed over before the job exists. The pointer is
    // filled in before StartPublish, hence before the first event.
    Job* running = nullptr;
    JobDeps deps = w.deps();
    if (c.at == At::Hashing)
      deps.Emit = [&, inner = deps.Emit](const std::string& name, const std::string& json) {
        // The event is recorded first, so that last() below returns this very state. The copy in
        // inner is taken before Emit is replaced and therefore calls the recorder, not this
        // function.
        inner(name, json);
        const PublishState s = w.rec.last();
        if (s.Phase != PublishPhase::Scanning || s.Scan.Listing) return;
        {
          // The lock ends with this block, before the wait below; the test thread needs it in
          // waitEntered to wake up and cancel. Only the first hashing report goes on to wait,
          // later ones return here.
          std::lock_guard<std::mutex> l(hashing.mu);
          if (hashing.entered++ > 0) return;
          hashing.cv.notify_all();
        }
        // Blocks the job's sending path until the test's cancel is in. This cannot deadlock: the
        // state turns Idle under the job's lock, and only the sending of that event has to wait
        // for this call to return.
        testsupport::WaitUntil([&] { return running->State().Phase == PublishPhase::Idle; });
      };
    Job job(deps);
    running = &job;
    job.PickPackageSource("client");
    ASSERT_FALSE(job.StartPublish(World::kProject, World::kPackage, w.src.path()));
    switch (c.at) {
      case At::Scanning:
      case At::Preparing:
        ASSERT_TRUE(gate.waitEntered());
        break;
      case At::Hashing:
        ASSERT_TRUE(hashing.waitEntered());
        break;
      case At::Scanned:
        ASSERT_TRUE(w.rec.waitPhase(PublishPhase::Scanned));
        break;
      case At::Uploading: {
        ASSERT_TRUE(w.rec.waitPhase(PublishPhase::Scanned));
        ASSERT_FALSE(job.ContinuePublish());
        // The condition looks at the recorded states directly, so it needs the recorder's lock.
        // The braces of the case release it before CancelPublish emits its own event.
        std::unique_lock<std::mutex> l(w.rec.mu);
        ASSERT_TRUE(w.rec.cv.wait_for(l, testsupport::kHangGuard, [&] {
          return w.rec.states.back().Phase == PublishPhase::Uploading && w.rec.states.back().Upload.BytesDone > 0;
        }));
        break;
      }
      case At::Ready:
        ASSERT_TRUE(w.rec.waitPhase(PublishPhase::Scanned));
        ASSERT_FALSE(job.ContinuePublish());
        ASSERT_TRUE(w.rec.waitPhase(PublishPhase::Ready));
        break;
      case At::Failed:
        ASSERT_TRUE(w.rec.waitPhase(PublishPhase::Failed));
        break;
    }
    // Busy follows the phase: Scanned, Ready and Failed are not busy, even if a thread of the run
    // is still ending.
    const bool wasBusy = job.Busy();
    EXPECT_EQ(wasBusy, c.at == At::Scanning || c.at == At::Hashing || c.at == At::Preparing || c.at == At::Uploading);
    // The notifications of the run so far (sent on threads of their own) are in.
    std::vector<std::string> notes;
    // An upload has passed through Scanned, so its note is already there; the three busy cases
    // before it have none.
    if (c.at == At::Scanned || c.at == At::Uploading) notes = {"scanned"};
    if (c.at == At::Ready) notes = {"scanned", "ready"};
    if (c.at == At::Failed) notes = {"failed"};
    testsupport::WaitUntil([&] { return w.rec.notesCopy().size() >= notes.size(); });
    EXPECT_EQ(w.rec.notesCopy(), notes);
    // Both checks follow without a Wait: when CancelPublish returns, the state is Idle and its
    // event has already been sent.
    job.CancelPublish();
    EXPECT_EQ(job.State().Phase, PublishPhase::Idle);
    EXPECT_EQ(w.rec.last().Phase, PublishPhase::Idle);
    // Counted before the held request and the slow node are let go, so that an event caused by
    // their late answers would show up as a difference.
    size_t events = w.rec.count();
    gate.release();
    w.nodes[0]->Release();
    job.Wait();
    EXPECT_EQ(w.rec.count(), events) << "no event of the cancelled run after the cancel";
    EXPECT_EQ(w.rec.last().Phase, PublishPhase::Idle);
    EXPECT_EQ(w.rec.notesCopy(), notes) << "no notification after the cancel";
    EXPECT_FALSE(job.Busy());
    EXPECT_EQ(job.ContinuePublish().Message(), "publish_nothing");
    // In these two cases the scan never finished, so not even the cache folder may exist.
    if (c.at == At::Hashing || c.at == At::Scanning) {
      EXPECT_EQ(base::QueryFile(w.data / "scan"), base::FileState::Missing) << "the cache is not saved";
    }
    // The equality checks both directions: the failure line must be in the log after a real
    // failure and must be absent after a cancel in any other phase.
    EXPECT_EQ(w.logSink->Text().find("выкладка остановилась") != std::string::npos, c.at == At::Failed)
        << "a cancellation is no failure";
  }
}

TEST(Job, ErrorCodes) {
  struct tc {
    base::Error err;
    std::string code, detail;
  };
  // Wrapped errors must be recognised through their wrapping. A file error gives its path as
  // detail, while the other scan errors drop their extra text: the limit of 3 is not passed on.
  // Pattern and server mismatch errors become "internal". For "version_too_large" the detail is
  // just the part of the hub's message after the colon, "5 ГБ"; the message of "forbidden" is
  // dropped.
  std::vector<tc> cases = {
      {scan::NewChangedError("a/b"), "file_changed", "a/b"},
      {base::Errorf("обёртка: %w", scan::NewFileError("c", base::ErrPermission)), "file_unreadable", "c"},
      {scan::ErrNotFolder, "not_folder", ""},
      {scan::ErrNotFile, "not_file", ""},
      {scan::ErrFolderEmpty, "folder_empty", ""},
      {base::Errorf("%w: больше %d", scan::ErrTooManyFiles, 3), "too_many_files", ""},
      {base::Errorf("%w: %s", scan::ErrBadName, "x."), "bad_file_name", ""},
      {base::Errorf("%w: %v", ErrNodesBusy, base::NewError("x")), "nodes_busy", ""},
      {base::Errorf("%w: пропуск без узла", ErrServerMismatch), "internal", ""},
      {base::Errorf("%w: x", manifest::ErrPattern), "internal", ""},
      {base::NewError("not_found"), "not_found", ""},
      {account::ErrSignedOut, "signed_out", ""},
      {base::MakeError<hubclient::APIError>(413, "version_too_large", "сборка больше допустимого размера: 5 ГБ"),
       "version_too_large", "5 ГБ"},
      {base::MakeError<hubclient::APIError>(403, "forbidden", "нельзя"), "forbidden", ""},
  };
  for (const tc& c : cases) {
    auto [code, detail] = publishError(c.err);
    EXPECT_EQ(code, c.code) << c.err.Message();
    EXPECT_EQ(detail, c.detail) << c.err.Message();
  }
}

}  // namespace
}  // namespace publish
