/*
 * Builds the client that downloads blobs from nodes, and holds what its transfers share: error
 * values, the blob name check, the address policy, request headers and the reading of error
 * answers. A transfer checks the blob, turns a node's address into a URL with nodeURL, sends a
 * request carrying the grant, and passes a refused answer to nodeError, which tells a grant that
 * needs renewal from a node's failure. The watchdog at the end runs a callback once if alive is
 * not called for a whole period. Its entry is shared with a timer callback, so the fields changed
 * after arming are atomic.
 */
#include <vector>

#include "client/transfer/internal.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/base/target.h"
#include "pkg/base/timer.h"
#include "pkg/base/unicode.h"
#include "pkg/jsonx/codec.h"
#include "pkg/urlx/urlx.h"

namespace transfer {

// fetch looks for this value with base::Is, so code that adds detail has to wrap it with %w; a new
// error with the same text would not match.
const base::Error ErrGrantExpired = base::NewError("пропуск истёк, нужен новый");
const base::Error ErrBadHash = base::NewError("узел не принял файл: содержимое не совпало с хешем");
const base::Error ErrNoNode = base::NewError("блоб не удалось получить ни с одного узла");
const base::Error ErrHashMismatch = base::NewError("скачанный файл не совпал с хешем");
const base::Error ErrNodeSlow = base::NewError("узел принимает файл слишком медленно или не отвечает");
const base::Error ErrStalled = base::NewError("передача стояла без движения и оборвана");

std::string NodeError::Message() const {
  if (!NodeMessage.empty()) return base::Sprintf("узел ответил %d: %s", Status, NodeMessage);
  return base::Sprintf("узел ответил кодом %d", Status);
}

Client New(const std::string& version) { return NewWithOptions(version, Options{}); }

Client NewWithOptions(const std::string& version, const Options& opts) {
  auto p = std::make_shared<Client::impl>();
  p->userAgent = base::UserAgent(version);
  p->opts = opts;
  p->clock = opts.Clock ? opts.Clock : &base::SystemClock();
  httpLimits lim;
  lim.connect = opts.Connect;
  lim.tlsHandshake = opts.TLSHandshake;
  lim.responseHeader = opts.ResponseHeader;
  lim.idle = opts.IdleConn;
  p->pool = std::make_unique<httpPool>(lim);
  return Client(std::move(p));
}

const std::string& Client::UserAgent() const { return p_->userAgent; }

base::Error checkBlob(const std::string& sha256, int64_t size) {
  if (!cas::ValidHash(sha256) || size < 0)
    return base::Errorf("блоб назван неверно: %q, %d байт", sha256, size);
  return {};
}

// ---- address policy ----------------------------------------------------------

base::Error nodeURL(const std::string& address, std::initializer_list<std::string_view> segments,
                    std::string* out) {
  auto unparsed = [&] { return base::Errorf("адрес узла %q не разобран", address); };
  urlx::URL u;
  if (!urlx::Parse(address, &u) || !u.opaque.empty() || u.Hostname().empty() || u.userInfo) return unparsed();
  if (u.scheme == "http") {
    if (!urlx::IsLoopback(u.Hostname())) return base::Errorf("адрес узла %q: %w", address, urlx::ErrPlainRemote);
  } else if (u.scheme != "https") {
    return unparsed();
  }
  std::string path = u.rawPath;
  for (auto seg : segments) {
    path += "/";
    path += seg;
  }
  // Cleaned after the join, so doubled slashes and dot segments in the address vanish: "//store//"
  // becomes "/store/v1/blobs/" plus the hash.
  u.rawPath = base::CleanPath(path);
  *out = u.String();
  return {};
}

// ---- requests and error answers ----------------------------------------------

httpRequest Client::impl::request(const std::string& method, const std::string& url, const std::string& grant,
                                  httpBody* body) const {
  httpRequest r;
  r.method = method;
  r.url = url;
  // The grant travels in this header, so url should come from nodeURL, which lets plain http
  // through only to a loopback host.
  r.headers.push_back({"Authorization", "Bearer " + grant});
  r.headers.push_back({"User-Agent", userAgent});
  r.body = body;
  return r;
}

base::Error nodeError(int status, std::string_view body) {
  if (body.size() > kErrorBodyLimit) body = body.substr(0, kErrorBodyLimit);
  apitypes::Error e;
  // A failed decode may leave e half filled; resetting it makes the error carry the status alone.
  if (jsonx::Decode(body, e)) e = apitypes::Error{};
  // The code in the body decides, whatever the status: grant_expired under 403 and grant_invalid
  // under 200 both end here.
  if (e.Code == "grant_expired" || e.Code == "grant_invalid")
    return base::Errorf("%w: %s", ErrGrantExpired, e.Message);
  return base::MakeError<NodeError>(status, e.Code, e.Message);
}

// ---- watchdog ----------------------------------------------------------------

struct watchdog::entry {
  std::atomic<int64_t> due;  // steady-clock nanoseconds
  std::atomic<bool> stopped{false};
  std::atomic<uint64_t> timer{0};  // the pending timer, taken back by stop
  base::Duration period;
  std::function<void()> fire;
};

namespace {

// Steady time, so a change of the system clock neither fires nor delays a watchdog.
int64_t monoNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::chrono::steady_clock::time_point monoAt(int64_t nanos) {
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(nanos)));
}

// Re-arming only moves an entry's due time forward; when the old due time
// comes the check finds that out and sets the timer again for the new one.
void armWatchdog(const std::shared_ptr<watchdog::entry>& e) {
  // A weak reference, so a pending timer does not keep the entry alive; once it is gone the
  // callback does nothing.
  std::weak_ptr<watchdog::entry> w = e;
  e->timer = base::RunAt(monoAt(e->due.load()), [w] {
    auto e = w.lock();
    if (!e || e->stopped) return;
    // With a 2 s period, alive at 1.5 s moves the due time to 3.5 s; the timer that runs at 2 s
    // sees this and is set again for 3.5 s.
    if (e->due.load() > monoNanos()) {
      armWatchdog(e);
      return;
    }
    e->stopped = true;
    e->fire();
  });
  // Stopped while the timer was being set: take it back.
  if (e->stopped) base::CancelTimer(e->timer.exchange(0));
}

}  // namespace

watchdog::watchdog(base::Duration period, std::function<void()> fire) : e_(std::make_shared<entry>()) {
  e_->period = period;
  e_->fire = std::move(fire);
  e_->due = monoNanos() + period.count();
  armWatchdog(e_);
}

void watchdog::alive() { e_->due = monoNanos() + e_->period.count(); }

void watchdog::stop() {
  // The flag goes first: an armWatchdog running at this moment then sees it and takes its new
  // timer back itself.
  e_->stopped = true;
  base::CancelTimer(e_->timer.exchange(0));
}

}  // namespace transfer
