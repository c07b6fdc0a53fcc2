// A library process for the crash test: opens the library, resumes its jobs
// and runs them to the end. It can kill itself with SIGKILL after a number of
// bytes received from the node or a number of files unpacked, so the test
// can cut a job at exact points of its download and placement, or inside the
// copy of a file, once the file being written is open.
//
//   games_crash_child <library> <database> <node url> <links 0|1> <kill after bytes> <kill after files placed> [<kill inside copy N>]
//
// Exit codes: 0 every job done, 2 bad arguments or open failure, 3 a job failed.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "client/games/library.h"
#include "client/games/testenv.h"
#include "platform/fs/fs.h"

namespace {

std::atomic<int64_t> received{0};
std::atomic<int64_t> placed{0};
std::atomic<int64_t> copies{0};
int64_t killBytes = 0, killPlaced = 0, killCopy = 0;

class killingDownloader : public games::Downloader {
 public:
  explicit killingDownloader(transfer::Client c) : c_(std::move(c)) {}
  base::Error DownloadWatched(const base::Context& ctx, const std::vector<apitypes::NodeAddr>& nodes,
                              const std::string& grant, const std::string& sha256, int64_t size,
                              const std::string& dest, const transfer::Watch& watch,
                              transfer::Downloaded* out) override {
    transfer::Watch w = watch;
    w.Received = [&watch](int n) {
      if (killBytes > 0 && received.fetch_add(n) + n >= killBytes) ::raise(SIGKILL);
      if (watch.Received) watch.Received(n);
    };
    return c_.DownloadWatched(ctx, nodes, grant, sha256, size, dest, w, out);
  }

 private:
  transfer::Client c_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7 && argc != 8) return 2;
  const std::string root = argv[1], dbPath = argv[2], url = argv[3];
  const bool links = std::string(argv[4]) == "1";
  killBytes = std::atoll(argv[5]);
  killPlaced = std::atoll(argv[6]);
  if (argc == 8) killCopy = std::atoll(argv[7]);
  std::unique_ptr<games::DB> db;
  if (base::Error e = games::OpenDB(dbPath, &db)) {
    std::fprintf(stderr, "db: %s\n", e.Message().c_str());
    return 2;
  }
  apitypes::NodeAddr node{1, "n1", url};
  games::Options opts;
  opts.Links = links;
  opts.Parallel = 4;
  auto dl = std::make_shared<killingDownloader>(transfer::New("crash-test"));
  std::unique_ptr<games::Library> lib;
  games::TestHooks hooks;
  hooks.waitPause = std::chrono::milliseconds(1);
  hooks.retryPause = std::chrono::milliseconds(1);
  hooks.onPlaced = [](const std::string&) {
    if (killPlaced > 0 && placed.fetch_add(1) + 1 >= killPlaced) ::raise(SIGKILL);
  };
  hooks.onCopying = [](const std::string&) {
    if (killCopy > 0 && copies.fetch_add(1) + 1 >= killCopy) ::raise(SIGKILL);
  };
  base::Error err = games::Open(root, db.get(), games::testenv::grantsFor({node}), dl, opts, nullptr, nullptr,
                                &lib, {}, hooks);
  if (err) {
    std::fprintf(stderr, "open: %s\n", err.Message().c_str());
    return 2;
  }
  for (const games::JobView& j : lib->Jobs())
    if (j.state == games::JobState::Failed || j.state == games::JobState::Paused) base::Drop(lib->Resume(j.id), "raced");
  int code = 0;
  for (;;) {
    auto jobs = lib->Jobs();
    if (jobs.empty()) break;
    if (jobs[0].state == games::JobState::Failed) {
      std::fprintf(stderr, "failed: %s: %s\n", jobs[0].problem.c_str(), jobs[0].detail.c_str());
      code = 3;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  lib->Close();
  lib.reset();
  base::Drop(db->Close(), "cleanup");
  return code;
}
