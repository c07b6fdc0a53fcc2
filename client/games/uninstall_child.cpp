// An uninstall process for the crash test: opens the library and uninstalls
// one game, killing itself with SIGKILL before the N-th entry the removal of
// its folder would remove (0: never), so the test can cut the removal
// halfway.
//
//   games_uninstall_child <library> <database> <game id> <kill before removal N>
//
// Exit codes: 0 uninstalled, 2 bad arguments or open failure, 3 the uninstall failed.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "client/games/library.h"
#include "pkg/base/files.h"

namespace {

std::atomic<int64_t> removals{0};
int64_t killAt = 0;

void countRemoval() {
  if (killAt > 0 && removals.fetch_add(1) + 1 >= killAt) ::raise(SIGKILL);
}

class noDownloads : public games::Downloader {
 public:
  base::Error DownloadWatched(const base::Context&, const std::vector<apitypes::NodeAddr>&, const std::string&,
                              const std::string&, int64_t, const std::string&, const transfer::Watch&,
                              transfer::Downloaded*) override {
    return base::NewError("загрузок здесь нет");
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const std::string root = argv[1], dbPath = argv[2];
  const int64_t game = std::atoll(argv[3]);
  killAt = std::atoll(argv[4]);
  std::unique_ptr<games::DB> db;
  if (base::Error e = games::OpenDB(dbPath, &db)) {
    std::fprintf(stderr, "db: %s\n", e.Message().c_str());
    return 2;
  }
  std::unique_ptr<games::Library> lib;
  base::Error err = games::Open(
      root, db.get(), [](const base::Context&, games::DownloadPlan*) { return games::ErrSignIn; },
      std::make_shared<noDownloads>(), {}, nullptr, nullptr, &lib);
  if (err) {
    std::fprintf(stderr, "open: %s\n", err.Message().c_str());
    return 2;
  }
  base::WatchRemovals(countRemoval);
  err = lib->Uninstall(base::Context::Background(), game);
  base::WatchRemovals(nullptr);
  lib->Close();
  lib.reset();
  base::Drop(db->Close(), "cleanup");
  if (err) {
    std::fprintf(stderr, "uninstall: %s\n", err.Message().c_str());
    return 3;
  }
  return 0;
}
