// The hub status monitor: whether the hub is reachable.
//
// The monitor pings the hub, turns the outcome into a Status, keeps the last
// one and hands every check's result to its change callback. Run checks at
// once, then every 30 s while the hub is online and after 3, 6, 12, 24 and
// then every 30 s while it is not; each check is limited to 8 s. Check can
// also be called at any time (the page's "check now"); checks never overlap.
//
//   auto mon = hubstatus::New(hubstatus::PingerFor(client), [](const hubstatus::Status& s) { ... });
//   std::thread([&] { mon->Run(runCtx); });
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "client/hubclient/hubclient.h"
#include "pkg/apitypes/common.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/jsonx/record.h"

namespace hubstatus {

// What the monitor needs of the hub; the hub Client meets it (PingerFor).
class Pinger {
 public:
  virtual ~Pinger() = default;
  virtual std::string BaseURL() const = 0;
  virtual base::Error Ping(const base::Context& ctx, apitypes::Ping* out, base::Duration* latency) = 0;
};

// The hub Client as a Pinger.
std::shared_ptr<Pinger> PingerFor(std::shared_ptr<hubclient::Client> client);

// Whether the hub answers. None is only a record not filled in (written as
// ""); a monitor starts at Checking.
enum class HubState { None, Checking, Online, Offline };
JSONX_ENUM(HubState, {HubState::None, ""}, {HubState::Checking, "checking"}, {HubState::Online, "online"},
           {HubState::Offline, "offline"});

// The page record of "hub:status".
struct Status {
  HubState State = HubState::None;
  std::string Reason;      // offline: "http", "not_hub", "dns", "timeout" or "network"
  int64_t HTTPStatus = 0;  // offline with reason "http": the answer's status
  int64_t LatencyMs = 0;   // online: the ping's duration in whole milliseconds
  std::string HubVersion;  // online: the hub's version
  std::string CheckedAt;   // end of the check, RFC 3339 UTC whole seconds; "" before the first
  std::string URL;         // the hub's base address

  // The log form: "online 12ms hub=1.4.0", "offline reason=http_503", "offline reason=dns".
  std::string String() const;
};
JSONX_RECORD(Status, JSONX_F(State, "state"), JSONX_F(Reason, "reason"), JSONX_F(HTTPStatus, "httpStatus"),
             JSONX_F(LatencyMs, "latencyMs"), JSONX_F(HubVersion, "hubVersion"), JSONX_F(CheckedAt, "checkedAt"),
             JSONX_F(URL, "url"));

struct Options {
  base::Clock* clock = nullptr;                              // the system clock when null
  base::Duration checkLimit = std::chrono::seconds(8);       // limit of one check
  base::Duration onlinePause = std::chrono::seconds(30);     // pause after an online check
};

class Monitor {
 public:
  Monitor(std::shared_ptr<Pinger> hub, std::function<void(const hubstatus::Status&)> onChange, Options opts);

  // A copy of the last status; never waits for a running check.
  hubstatus::Status Status() const;
  // One check: stores the result, calls the change callback, returns it.
  hubstatus::Status Check(const base::Context& ctx);
  // The checking loop; returns when the context ends.
  void Run(const base::Context& ctx);

 private:
  std::shared_ptr<Pinger> hub_;
  std::function<void(const hubstatus::Status&)> onChange_;
  Options opts_;
  mutable std::mutex mu_;  // over status_
  hubstatus::Status status_;
  std::mutex checkMu_;  // serialises checks; held while the callback runs
};

// Status "checking" with the pinger's address; starts nothing.
std::unique_ptr<Monitor> New(std::shared_ptr<Pinger> hub, std::function<void(const Status&)> onChange,
                             Options opts = {});

// The reason of a failed ping and, for "http", the answer's status.
std::pair<std::string, int64_t> classify(const base::Error& err);

// The pause after `failures` failed checks in a row (0 for the first): 3 s
// doubled per failure, at most 30 s.
base::Duration offlineWait(int failures);

}  // namespace hubstatus
