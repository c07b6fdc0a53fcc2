/*
 * A check runs one ping under a time limit, builds a whole new record from its outcome, stores it
 * under the status lock and calls the callback once that lock is free. The loop repeats checks and
 * takes its next pause from the state just found: a fixed one when online, a growing one when not.
 * Two mutexes keep this apart: checkMu_ spans a whole check, mu_ just the copying of the record,
 * and they are taken in that order.
 */
#include "client/hubstatus/hubstatus.h"

#include "pkg/base/format.h"
#include "pkg/base/timefmt.h"

namespace hubstatus {

namespace {

class clientPinger : public Pinger {
 public:
  explicit clientPinger(std::shared_ptr<hubclient::Client> c) : c_(std::move(c)) {}
  std::string BaseURL() const override { return c_->BaseURL(); }
  base::Error Ping(const base::Context& ctx, apitypes::Ping* out, base::Duration* latency) override {
    return c_->Ping(ctx, out, latency);
  }

 private:
  std::shared_ptr<hubclient::Client> c_;
};

}  // namespace

std::shared_ptr<Pinger> PingerFor(std::shared_ptr<hubclient::Client> client) {
  return std::make_shared<clientPinger>(std::move(client));
}

std::string Status::String() const {
  if (State == HubState::Online) return base::Sprintf("online %dms hub=%s", LatencyMs, HubVersion);
  if (Reason == "http") return base::Sprintf("%s reason=http_%d", jsonx::TextOf(State), HTTPStatus);
  return base::Sprintf("%s reason=%s", jsonx::TextOf(State), Reason);
}

// The order of the tests decides the reason: a failed name lookup stays "dns" even if its error
// also counts as a time-out. What matches nothing, a cancelled ping included, ends as "network".
std::pair<std::string, int64_t> classify(const base::Error& err) {
  if (const auto* a = base::As<hubclient::APIError>(err)) return {"http", a->Status};
  if (base::Is(err, hubclient::ErrNotHub)) return {"not_hub", 0};
  const auto* n = base::As<hubclient::NetError>(err);
  if (n && n->kind() == hubclient::NetKind::DNS) return {"dns", 0};
  if (base::Is(err, base::ErrDeadlineExceeded) || (n && n->Timeout())) return {"timeout", 0};
  return {"network", 0};
}

base::Duration offlineWait(int failures) {
  const base::Duration max = std::chrono::seconds(30);
  base::Duration d = std::chrono::seconds(3);
  // Three failures give 3, 6, 12, 24 s; a fourth gives 48, which the return cuts to 30. Stopping
  // at the limit keeps a large count from overflowing d.
  while (failures > 0 && d < max) {
    d *= 2;
    failures--;
  }
  return d < max ? d : max;
}

Monitor::Monitor(std::shared_ptr<Pinger> hub, std::function<void(const hubstatus::Status&)> onChange, Options opts)
    : hub_(std::move(hub)), onChange_(std::move(onChange)), opts_(opts) {
  if (!opts_.clock) opts_.clock = &base::SystemClock();
  status_.State = HubState::Checking;
  status_.URL = hub_->BaseURL();
}

std::unique_ptr<Monitor> New(std::shared_ptr<Pinger> hub, std::function<void(const hubstatus::Status&)> onChange,
                             Options opts) {
  return std::make_unique<Monitor>(std::move(hub), std::move(onChange), opts);
}

hubstatus::Status Monitor::Status() const {
  std::lock_guard<std::mutex> l(mu_);
  return status_;
}

// The callback may call Status() but not Check() on the same monitor: checkMu_ is still held and
// is not recursive.
hubstatus::Status Monitor::Check(const base::Context& ctx) {
  std::lock_guard<std::mutex> check(checkMu_);
  auto [cctx, cancel] = base::WithTimeout(ctx, opts_.checkLimit);
  apitypes::Ping ping;
  base::Duration latency{};
  base::Error err = hub_->Ping(cctx, &ping, &latency);
  cancel();

  hubstatus::Status s;
  s.URL = hub_->BaseURL();
  base::Time end = base::Time::FromWall(opts_.clock->Now()).UTC();
  s.CheckedAt = base::FormatRFC3339(base::Time::FromUnix(end.Unix()));
  if (err) {
    s.State = HubState::Offline;
    std::tie(s.Reason, s.HTTPStatus) = classify(err);
  } else {
    s.State = HubState::Online;
    s.LatencyMs = std::chrono::duration_cast<std::chrono::milliseconds>(latency).count();
    s.HubVersion = ping.Version;
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    status_ = s;
  }
  if (onChange_) onChange_(s);
  return s;
}

void Monitor::Run(const base::Context& ctx) {
  int failures = 0;
  for (;;) {
    hubstatus::Status s = Check(ctx);
    // A context that ends during the check still has that check stored and reported before the
    // loop leaves.
    if (ctx.Done()) return;
    base::Duration pause;
    if (s.State == HubState::Online) {
      failures = 0;
      pause = opts_.onlinePause;
    } else {
      pause = offlineWait(failures);
      failures++;
    }
    if (opts_.clock->Sleep(ctx, pause)) return;
    if (ctx.Done()) return;
  }
}

}  // namespace hubstatus
