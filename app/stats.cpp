// Usage statistics: the install, update and launch events sent to the hub
// (fire and forget, a few tries, never stored) and a project's counts.
#include <chrono>

#include "app/service.h"
#include "client/account/account.h"
#include "client/hubclient/hubclient.h"
#include "pkg/apitypes/stats.h"

namespace app {

using namespace std::chrono_literals;

namespace {

constexpr base::Duration kTryLimit = 20s;
constexpr int kTries = 3;

}  // namespace

base::Error AppService::ProjectStats(int64_t projectID, int64_t days, apitypes::ProjectStats* out) {
  base::Error e = hubCall(
      *this, 20s,
      [&](const base::Context& c, const std::string& t, auto* o) { return hub->ProjectStats(c, t, projectID, days, o); },
      out);
  // The hub client has checked the lists of an answer it took; a package's
  // days may still be null, which reads as none.
  if (!out->Days) out->Days.emplace();
  if (!out->Packages) out->Packages.emplace();
  return e;
}

base::Error AppService::sendStat(const base::Context& ctx, int64_t packageID, const std::string& kind) {
  return account->Do([&](const std::string& token) { return hub->ReportStat(ctx, token, packageID, kind); });
}

void AppService::reportStat(int64_t packageID, const std::string& kind) {
  statSender send = statSend;
  if (!send) {
    if (!account || !hub) return;
    send = [this](const base::Context& c, int64_t id, const std::string& k) { return sendStat(c, id, k); };
  }
  base::Error err;
  int attempt = 0;
  for (attempt = 1; attempt <= kTries; attempt++) {
    auto [ctx, cancel] = base::WithTimeout(runCtx, kTryLimit);
    err = send(ctx, packageID, kind);
    cancel();
    if (!err) return;
    if (account::Code(err) != "network" || attempt == kTries || runCtx.Done()) break;
    if (runCtx.WaitFor(hooks.statRetryPause)) return;  // quitting: dropped without a word
  }
  std::vector<base::Attr> attrs{{"package", packageID}, {"kind", kind}, {"try", attempt}, {"err", err}};
  log.Log(base::Level::Debug, "событие статистики не отправлено", attrs);
  if (hooks.debugLog)
    hooks.debugLog(log.FormatLine(base::Level::Debug, "событие статистики не отправлено", attrs.data(), attrs.size()));
}

void AppService::reportJob(const games::JobView& job) {
  if (job.kind != "install" && job.kind != "update") return;
  games::DB* db = libraryDB();
  if (!db) return;
  games::Game g;
  auto [ctx, cancel] = base::WithTimeout(runCtx, 20s);
  base::Error e = db->gameBy(ctx, games::GameColumn::ID, job.gameId, &g);
  cancel();
  if (e || g.Review) return;
  reportStat(g.PackageID, job.kind);
}

// The library front's database (the one set by a test first).
games::DB* AppService::libraryDB() { return hooks.reportDB ? hooks.reportDB : library.db.get(); }

// A launch is counted in the background, so the game starts at once.
void AppService::reportLaunch(int64_t packageID) {
  spawn([this, packageID] { reportStat(packageID, "launch"); });
}

}  // namespace app
