/*
 * Runs Publisher end to end against the hub and storage nodes of a World. A test fills the source
 * folder, scans it and creates the version through prepare(), then changes how the hub, a node or
 * the files behave and calls Upload. The results are checked from several sides: the returned
 * error and version record, the requests the hub saw, the bytes the nodes received and the
 * progress reports. The change has to come after prepare() where the scan or the creation of the
 * version must still succeed.
 */
#include "client/publish/publisher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "client/publish/world_test.h"

namespace publish {
namespace {

using namespace publish::testing;

// Scans the world's source folder with packing.
scan::Result scanned(World& w) {
  // EXPECT does not end the test, so after a failed scan the result is still returned and later
  // checks fail as well.
  scan::Result r;
  EXPECT_FALSE(scan::Folder(base::Context::Background(), w.src.path(), {.Pack = true}, &r));
  return r;
}

// The scan result has to live through the whole Upload, because the jobs point into its files;
// keeping it beside the version takes care of that.
struct prepared {
  scan::Result res;
  apitypes::Version version;
};

prepared prepare(World& w, const Publisher& p) {
  prepared out{scanned(w), {}};
  apitypes::VersionCreated vc;
  EXPECT_FALSE(p.Prepare(base::Context::Background(), World::kPackage, out.res, &vc));
  out.version = vc.Version;
  return out;
}

TEST(Publisher, UploadsOnlyWhatIsMissingAndProgressNeverFalls) {
  World w;
  // Sizes and seeds all differ, so each file is a blob of its own. Equal contents would share one
  // blob, and the count of 41 (40 files and the text) would not hold.
  for (int i = 0; i < 40; ++i) put(w.src / ("f" + std::to_string(i)), noise(20000 + i, "n" + std::to_string(i)));
  put(w.src / "text.txt", std::string(300000, 't'));
  // A page size far below 41 makes the upload follow the plan's cursor over several pages.
  w.pub.SetPageSize(7);
  Publisher p = w.publisher();
  prepared pr = prepare(w, p);
  ASSERT_EQ(pr.version.MissingBlobs, 41);
  // One blob is on the node already.
  const scan::File& first = pr.res.Files[0];
  // Placed after prepare(), so the version still lists 41 missing blobs, while the node can
  // already answer for this one.
  w.nodes[0]->SetUploadState(first.Blob().SHA256, testsupport::ReadFile(pr.res.Local(first)), true);

  std::mutex mu;
  std::vector<Progress> seen;
  apitypes::Version last;
  ASSERT_FALSE(p.Upload(base::Context::Background(), pr.version.ID, pr.res,
                        [&](const Progress& x) {
                          // Reports can come from the ticker while Upload is running, so the list
                          // is guarded.
                          std::lock_guard<std::mutex> l(mu);
                          seen.push_back(x);
                        },
                        &last));
  EXPECT_EQ(last.State, "ready");
  EXPECT_EQ(last.MissingBlobs, 0);
  EXPECT_TRUE(w.nodesHoldAll(pr.res.Manifest));
  ASSERT_FALSE(seen.empty());
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_GE(seen[i].FilesDone, seen[i - 1].FilesDone);
    EXPECT_GE(seen[i].BytesDone, seen[i - 1].BytesDone);
  }
  EXPECT_EQ(seen.back().FilesDone, seen.back().FilesTotal);
  EXPECT_EQ(seen.back().BytesDone, seen.back().BytesTotal);
  // The packed text went as its packed form; nothing went twice.
  const scan::File* text = nullptr;
  for (const auto& f : pr.res.Files)
    if (f.Path == "text.txt") text = &f;
  ASSERT_TRUE(text && text->Packed);
  // The expected sum leaves out the blob that was already on the node. It subtracts the plain file
  // size, which fits only because that file is not sent in packed form.
  EXPECT_EQ(w.received(), pr.res.UniqueBytes().second - first.Size);
}

TEST(Publisher, NodesThatAcceptNothingGiveUp) {
  World w;
  put(w.src / "a", noise(5000, "a"));
  // "later" is not a status the client knows, and pass() treats such a blob as one that no node
  // can take now.
  w.pub.SetStatus([](const std::string&) { return "later"; });
  Publisher p = w.publisher();
  // The first two idle passes wait and the third gives up, which gives the three plan requests
  // counted below.
  p.MaxIdle = 3;
  prepared pr = prepare(w, p);
  base::Error e = p.Upload(base::Context::Background(), pr.version.ID, pr.res, nullptr, nullptr);
  // The text appears twice because the last error kept by the passes is ErrNodesBusy itself,
  // wrapped in ErrNodesBusy again.
  EXPECT_EQ(e.Message(), "серверы хранения сейчас не принимают файлы: серверы хранения сейчас не принимают файлы");
  EXPECT_TRUE(base::Is(e, ErrNodesBusy));
  size_t plans = 0;
  for (const auto& r : w.hub.Requests())
    if (r.path.ends_with("/uploads")) plans++;
  EXPECT_EQ(plans, 3u);
}

TEST(Publisher, AnswersThatDoNotFitTheFolder) {
  World w;
  put(w.src / "a.bin", noise(5000, "a"));
  Publisher p = w.publisher();
  prepared pr = prepare(w, p);
  // Set only now, so that prepare() still gets a normal version.
  w.pub.SetStatus([](const std::string&) { return "conflict"; });
  base::Error e = p.Upload(base::Context::Background(), pr.version.ID, pr.res, nullptr, nullptr);
  EXPECT_EQ(e.Message(), "ответ сервера не соответствует папке сборки: файл a.bin известен серверу с другим размером");

  // A hub that hashes the manifest differently.
  w.hub.Handle("POST", "/api/v1/manage/packages/{package}/versions", [](const devhub::hub::Request&) {
    // The ID "x" cannot equal the hash computed from the local manifest, so Prepare must refuse
    // the answer.
    return devhub::hub::Reply::JSON(201, R"({"version":{"id":5,"manifestId":"x","state":"uploading"},"created":true})");
  });
  apitypes::VersionCreated vc;
  e = p.Prepare(base::Context::Background(), World::kPackage, pr.res, &vc);
  EXPECT_EQ(e.Message(), "ответ сервера не соответствует папке сборки: хеш манифеста на сервере другой");
  // Prepare fills its output before it compares the hashes, so the record is there in spite of the
  // error.
  EXPECT_EQ(vc.Version.ID, 5);
}

TEST(Publisher, AVersionTheHubStillTakesInIsWaitedFor) {
  World w;
  put(w.src / "a.bin", noise(5000, "a"));
  Publisher p = w.publisher();
  prepared pr = prepare(w, p);
  // This first upload brings the blob to the hub, so the version created for the other package
  // below lacks nothing.
  ASSERT_FALSE(p.Upload(base::Context::Background(), pr.version.ID, pr.res, nullptr, nullptr));
  // Nothing missing (the same build in another package), but the hub keeps
  // the state "uploading" for 25 reads: 20 re-reads, then the record as it is.
  w.pub.HoldUploading(25);
  apitypes::VersionCreated vc;
  ASSERT_FALSE(p.Prepare(base::Context::Background(), World::kFilePackage, pr.res, &vc));
  ASSERT_EQ(vc.Version.MissingBlobs, 0);
  // Removes the requests made so far; the count at the end then covers the second Upload alone.
  w.hub.ClearRequests();
  apitypes::Version last;
  ASSERT_FALSE(p.Upload(base::Context::Background(), vc.Version.ID, pr.res, nullptr, &last));
  EXPECT_EQ(last.State, "uploading");
  // One read at the start and 20 re-reads. No plan is requested, because the loop over missing
  // blobs is not entered.
  EXPECT_EQ(w.hub.Count(), 21u);
}

TEST(Publisher, SlowNodeIsAvoided) {
  devhub::node::Config cfg;
  cfg.recvBuffer = 16 * 1024;
  World w(2, cfg);
  // Each file is 4 MiB, far more than the 16 KiB receive buffer set above, so a stalled node
  // cannot simply swallow a whole body.
  for (int i = 0; i < 3; ++i) put(w.src / ("big" + std::to_string(i)), noise(4 << 20, "big" + std::to_string(i)));
  // The slow node all but stalls: one read of the body a minute (until
  // Release), against a floor the healthy node passes even on a machine
  // many times slower than usual.
  w.nodes[0]->SetUpload({.act = devhub::node::UploadAct::Slow, .pause = 60000ms});
  Publisher p = w.publisher();
  // The floor is 16384 bytes per second, judged over a window of 2 s, so the stalled node is found
  // long before its one-minute pause ends.
  p.Floor = 16 << 10;
  p.Window = 2s;
  prepared pr = prepare(w, p);
  std::mutex mu;
  std::vector<std::string> detour;
  apitypes::Version last;
  base::Error e = p.Upload(base::Context::Background(), pr.version.ID, pr.res,
                           [&](const Progress& x) {
                             std::lock_guard<std::mutex> l(mu);
                             // Keeps the last report that named a node; an empty list in a later
                             // report must not erase it.
                             if (!x.Detour.empty()) detour = x.Detour;
                           },
                           &last);
  // Comes before the assertion, because a failed ASSERT leaves the test at once and the node would
  // stay stalled.
  w.nodes[0]->Release();
  ASSERT_FALSE(e) << e.Message();
  EXPECT_EQ(last.MissingBlobs, 0);
  // All blobs must end up on the second node, including those first planned for the slow one.
  for (const auto& b : pr.res.Manifest.Blobs()) EXPECT_TRUE(w.nodes[1]->UploadComplete(b.SHA256));
  EXPECT_EQ(detour, std::vector<std::string>{"node1"});
  std::string text = w.logSink->Text();
  size_t at = text.find("узел не принимает файлы с этого компьютера");
  ASSERT_NE(at, std::string::npos) << text;
  // Several uploads may fail on the same node, but only the first one marks it and writes the
  // warning.
  EXPECT_EQ(text.find("узел не принимает файлы с этого компьютера", at + 1), std::string::npos) << "logged once";
  EXPECT_NE(text.find("node=node1"), std::string::npos);
  bool avoided = false;
  for (const auto& r : w.hub.Requests())
    if (r.path.ends_with("/uploads") && r.body.find("\"avoid\":[1]") != std::string::npos) avoided = true;
  EXPECT_TRUE(avoided);
}

TEST(Publisher, FileEditedAfterTheScanStopsBeforeSending) {
  World w;
  put(w.src / "a.bin", noise(50000, "a"));
  put(w.src / "b.bin", noise(50000, "b"));
  Publisher p = w.publisher();
  prepared pr = prepare(w, p);
  // One byte longer than the scanned file, so the change shows in the size.
  put(w.src / "b.bin", noise(50001, "b"));
  base::Error e = p.Upload(base::Context::Background(), pr.version.ID, pr.res, nullptr, nullptr);
  const auto* ce = base::As<scan::ChangedError>(e);
  ASSERT_TRUE(ce) << e.Message();
  EXPECT_EQ(ce->Path, "b.bin");
  // Only b.bin is checked: the two files are sent in parallel, so a.bin may or may not have
  // arrived before the stop.
  EXPECT_EQ(w.nodes[0]->UploadHeld(pr.res.Files[1].Blob().SHA256), 0);
}

// What takes a scanned file's place before its upload is never sent: a link
// in place of its folder (to a folder holding files of the same names, sizes
// and times), other files of the same sizes and times, a named pipe. The
// upload stops with ChangedError before any byte goes out.
TEST(Publisher, WhatTakesAScannedFilesPlaceIsNotSent) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& src, const fs::path& outside)> swap;
  };
  const Case cases[] = {
      {"folder made a link",
       [](const fs::path& src, const fs::path& outside) {
         // The real folder is moved aside first, since the link needs its name.
         fs::rename(src / "d", src / "d-moved");
         fs::create_directory_symlink(outside / "d", src / "d");
       }},
      {"other files",
       [](const fs::path& src, const fs::path& outside) {
         for (const char* name : {"d/plain.bin", "d/text.txt"}) {
           fs::copy_file(outside / name, src / "new");
           // The time is copied while the original is still in place; the rename then replaces it
           // in one step. Size, time and name all match, so only the identity or content of the
           // file can give the swap away.
           fs::last_write_time(src / "new", fs::last_write_time(src / name));
           fs::rename(src / "new", src / name);
         }
       }},
      {"files made pipes",
       [](const fs::path& src, const fs::path&) {
         for (const char* name : {"d/plain.bin", "d/text.txt"}) {
           fs::remove(src / name);
           // A failed ASSERT inside a lambda leaves only the lambda; the test itself goes on.
           ASSERT_EQ(::mkfifo((src / name).c_str(), 0644), 0);
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new World for each case, so the count of received bytes starts at zero.
    World w;
    testsupport::TempDir outside;
    put(w.src / "d/plain.bin", noise(50000, "plain"));
    put(w.src / "d/text.txt", std::string(300000, 't'));
    put(outside / "d/plain.bin", noise(50000, "other"));
    put(outside / "d/text.txt", std::string(300000, 'u'));
    // Gives the outside files the times of the scanned ones, so that the time alone does not
    // reveal the swapped folder.
    for (const char* name : {"d/plain.bin", "d/text.txt"})
      fs::last_write_time(outside / name, fs::last_write_time(w.src / name));
    Publisher p = w.publisher();
    prepared pr = prepare(w, p);
    ASSERT_EQ(pr.version.MissingBlobs, 2);
    // One file goes plain and one packed, so the case covers both ways in which the uploader reads
    // its source.
    ASSERT_TRUE(pr.res.Files[1].Packed);
    c.swap(w.src.path(), outside.path());
    base::Error e = p.Upload(base::Context::Background(), pr.version.ID, pr.res, nullptr, nullptr);
    EXPECT_TRUE(base::As<scan::ChangedError>(e)) << (e ? e.Message() : "no error");
    EXPECT_EQ(w.received(), 0);
  }
}

}  // namespace
}  // namespace publish
