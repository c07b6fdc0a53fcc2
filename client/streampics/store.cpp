/*
 * Downloads pictures over HTTPS from a fixed set of hosts, keeps them in memory and serves them
 * under ids made from their addresses. Ref checks an address and registers it; Get then answers by
 * id from the cache, from a remembered failure, or through a download that concurrent callers
 * share. A worker thread runs load, which calls fetch, records the outcome under the store's mu
 * and then wakes the callers waiting on the flight. ServeHTTP puts Get behind an HTTP route, and
 * WithStreamPics hooks that route into a handler chain. Get knows an id only after Ref, and
 * registrations are forgotten again when too many pile up.
 */
#include <algorithm>
#include <mutex>

#include "client/streampics/streampics.h"
#include "pkg/base/format.h"
#include "pkg/base/sync.h"
#include "pkg/base/unicode.h"
#include "pkg/cas/cas.h"
#include "pkg/httpx/capped.h"
#include "pkg/httpx/httpx.h"

#ifndef TAVRIN_PICTURE_HOSTS
#define TAVRIN_PICTURE_HOSTS "jtvnw.net,ytimg.com,ggpht.com,googleusercontent.com,kick.com"
#endif

namespace streampics {

const base::Error ErrUnknownPicture = base::NewError("картинка неизвестна");
const base::Error ErrNotPicture = base::NewError("по адресу не картинка");

namespace {
const base::Error errTooManyRedirects = base::NewError("слишком много перенаправлений");
const base::Error errForeignRedirect = base::NewError("перенаправление на посторонний сервер");
}  // namespace

// Pieces are trimmed and lower-cased and empty ones dropped: "a.com, ,B.com," gives a.com and
// b.com.
std::vector<std::string> BuiltinHosts() {
  std::vector<std::string> out;
  std::string_view s = TAVRIN_PICTURE_HOSTS;
  while (!s.empty()) {
    size_t comma = s.find(',');
    std::string_view h = base::TrimSpace(s.substr(0, comma));
    if (!h.empty()) out.push_back(base::ToLower(h));
    s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
  }
  return out;
}

// Hashing the trimmed address gives the same id however it was padded. ServeHTTP takes nothing but
// 32 lower-case hex digits, so ids must keep that form.
std::string PictureID(std::string_view address) {
  return cas::HashBytes(base::TrimSpace(address)).substr(0, 32);
}

std::string SniffImage(std::string_view d) {
  auto starts = [&](std::string_view p) { return d.substr(0, p.size()) == p; };
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  // Bytes 4 to 7 hold the RIFF size and are skipped. The length test must come first, because
  // substr throws when its start lies past the end.
  if (d.size() >= 14 && starts("RIFF") && d.substr(8, 6) == "WEBPVP") return "image/webp";
  if (starts(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (starts("\xff\xd8\xff")) return "image/jpeg";
  return "";
}

// ---- the store's state -----------------------------------------------------------

namespace {

// Each Ref renews seen, which decides who is forgotten first; ttl is how long a cached picture
// counts as fresh.
struct source {
  std::string url;
  base::Duration ttl;
  base::WallTime seen;
};
struct cachedPic {
  Picture pic;
  base::WallTime at;
};
struct failure {
  base::Error err;
  base::WallTime at;
};
// One download and the callers waiting for it. It is held by shared_ptr because load takes it out
// of the map before those callers have read the result.
struct flight {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu; pic and err are written before it is set
  // Neither is written again once done is set, so Get reads both without the lock after its wait.
  Picture pic;
  base::Error err;
  int waiters = 0;  // guarded by the store's mu
};
}  // namespace

// Queued downloads hold a shared_ptr to this state, so it can outlive the Store itself.
struct Store::core {
  std::vector<std::string> hosts;
  std::string userAgent;
  base::Clock* clock;
  Options opts;
  base::Context life = base::Context::Background();
  base::CancelFunc endLife;

  // Guards the maps and bytes below. It is never held together with a flight's mu, so the two have
  // no lock order to keep.
  std::mutex mu;
  std::map<std::string, source> sources;
  std::map<std::string, cachedPic> cache;
  // The sum of the Data sizes in cache; whoever adds, replaces or erases an entry must adjust it
  // too.
  int64_t bytes = 0;
  std::map<std::string, std::shared_ptr<flight>> flights;
  std::map<std::string, failure> failed;

  // Idle connections to the picture hosts, closed after a minute; the
  // options' test settings go to every request.
  httpx::Pool http;

  explicit core(const Options& o)
      : http(
            [] {
              httpx::Limits l;
              l.idle = std::chrono::seconds(60);
              l.maxIdlePerHost = kMaxFetches;
              return l;
            }(),
            httpx::Env{o.caFile, o.connectTo}) {}

  // The downloads: at most kMaxFetches at once, on threads started as needed.
  base::WorkerPool fetchers{kMaxFetches};
  std::atomic<int> fetching{0};

  bool allowed(std::string_view address, urlx::URL* out) const;
  void drop(const std::string& id);
  void forgetOldest();
  void shrink(const std::string& keep);
  void load(const std::string& id, const std::string& url, const std::shared_ptr<flight>& f);
  base::Error fetch(const std::string& address, Picture* out);
  void stop();
};

// Applied to the address given to Ref and again to every redirect target. out may be null and is
// written only on success.
bool Store::core::allowed(std::string_view address, urlx::URL* out) const {
  if (address.size() > kMaxAddress) return false;
  urlx::URL u;
  if (!urlx::Parse(address, &u)) return false;
  if (u.scheme != "https" || u.userInfo || u.Hostname().empty()) return false;
  if (!u.Port().empty() && u.Port() != "443") return false;
  std::string host = base::ToLower(u.Hostname());
  bool ok = false;
  // The dot test keeps a suffix match on a label boundary: for kick.com, files.kick.com passes,
  // while notkick.com has a "t" before the suffix and fails.
  for (const std::string& d : hosts)
    if (host == d || (host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.'))
      ok = true;
  if (!ok) return false;
  if (out) *out = std::move(u);
  return true;
}

// Needs mu held. A running flight is left alone: load later finds the source gone and stores
// nothing.
void Store::core::drop(const std::string& id) {
  sources.erase(id);
  failed.erase(id);
  if (auto c = cache.find(id); c != cache.end()) {
    bytes -= static_cast<int64_t>(c->second.pic.Data.size());
    cache.erase(c);
  }
}

// Needs mu held. Forgets the quarter seen longest ago, rounded down: 4001 sources lose 1000. The
// ids are copied into order first because drop erases the map entries they come from.
void Store::core::forgetOldest() {
  std::vector<std::pair<base::WallTime, std::string>> order;
  order.reserve(sources.size());
  for (const auto& [id, s] : sources) order.emplace_back(s.seen, id);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  size_t n = order.size() / 4;
  for (size_t i = 0; i < n; ++i) drop(order[i].second);
}

// Needs mu held. Evicts the pictures stored longest ago until the rest fit, but spares keep even
// if it is over the limit by itself. The sources stay, so an evicted picture can be downloaded
// again.
void Store::core::shrink(const std::string& keep) {
  if (bytes <= opts.maxCacheBytes) return;
  std::vector<std::pair<base::WallTime, std::string>> order;
  for (const auto& [id, c] : cache)
    if (id != keep) order.emplace_back(c.at, id);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [at, id] : order) {
    if (bytes <= opts.maxCacheBytes) break;
    auto c = cache.find(id);
    bytes -= static_cast<int64_t>(c->second.pic.Data.size());
    cache.erase(c);
  }
}

void Store::core::stop() {
  // Must come before Stop, or the downloads still in the pool would run to their normal end.
  endLife();
  // Queued downloads still run: they end at once on the ended life context
  // and wake their waiters.
  fetchers.Stop(base::WorkerPool::Queued::Run);
}

// Removing the flight and recording its outcome happen under one hold of mu, so a new Get either
// joins this flight or sees what it left.
void Store::core::load(const std::string& id, const std::string& url, const std::shared_ptr<flight>& f) {
  Picture pic;
  ++fetching;
  base::Error err = fetch(url, &pic);
  --fetching;
  {
    std::lock_guard<std::mutex> l(mu);
    if (auto it = flights.find(id); it != flights.end() && it->second == f) flights.erase(it);
    // A source forgotten during the download takes its picture with it:
    // stored now, it would count against the cache and never be reached.
    if (sources.count(id)) {
      base::WallTime now = clock->Now();
      if (err) {
        // An older cached picture stays in place, and Get serves it while the failure is
        // remembered.
        failed[id] = failure{err, now};
      } else {
        failed.erase(id);
        // A refresh replaces a picture, so the old size comes off first; otherwise it would be
        // counted twice.
        if (auto c = cache.find(id); c != cache.end()) bytes -= static_cast<int64_t>(c->second.pic.Data.size());
        bytes += static_cast<int64_t>(pic.Data.size());
        // Copies pic, since the flight takes the original below.
        cache[id] = cachedPic{pic, now};
        shrink(id);
      }
    }
  }
  {
    std::lock_guard<std::mutex> l(f->mu);
    f->pic = std::move(pic);
    f->err = err;
    // Set under the flight's mu, so a waiter that has just tested its condition cannot miss the
    // wake-up.
    f->done = true;
  }
  f->cv.notify_all();
}

// ---- one download ------------------------------------------------------------------

namespace {

struct hopResult {
  long status = 0;
  std::string location;
  std::string body;
  bool over = false;     // more than the cap arrived
  bool stopped = false;  // the writer ended the transfer on purpose
};

// Keeps the status and Location of an answer and at most kMaxPicture bytes of
// the body of a 200 answer.
class hopSink : public httpx::CappedSink {
 public:
  explicit hopSink(hopResult* r) : CappedSink(kMaxPicture), r_(r) {}
  base::Error headers(int status, const std::vector<httpx::Header>& hdrs) override {
    r_->location = std::string(base::TrimSpace(httpx::HeaderValue(hdrs, "Location")));
    return CappedSink::headers(status, hdrs);
  }
  base::Error body(const char* data, size_t len, bool* stop) override {
    if (status() != 200) {  // only the status matters
      *stop = true;
      return {};
    }
    return CappedSink::body(data, len, stop);
  }

 private:
  hopResult* r_;
};

// One request without following redirects. The error is set when no answer
// (or not a whole one) arrived; r->status tells how far it got.
base::Error hop(httpx::Pool& http, const base::Context& ctx, const std::string& url, const std::string& userAgent,
                const Options& o, hopResult* r) {
  httpx::Request req;
  req.method = "GET";
  req.url = url;
  req.headers.push_back({"Accept", "image/webp,image/png,image/jpeg,image/gif"});
  req.userAgent = userAgent;
  req.protocols = "https";
  if (!o.connectTo.empty()) req.proxy = httpx::Proxy::None;
  hopSink sink(r);
  httpx::Result res = http.Do(ctx, req, sink);
  r->status = res.status;
  r->stopped = res.stopped;
  r->body = std::move(sink.data());
  r->over = sink.over();
  return res.err;
}

// Other 3xx answers, such as 304, end in fetch as plain status errors.
bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// Follows redirects itself so that each target passes allowed before it is requested. Messages
// name the first host, even when a later one failed.
base::Error Store::core::fetch(const std::string& address, Picture* out) {
  urlx::URL u;
  if (!allowed(address, &u)) return ErrNotPicture;
  const std::string host = u.Hostname();
  auto noAnswer = [&](const base::Error& cause) { return base::Wrap(cause, base::Sprintf("нет связи с %s", host)); };

  // One time limit covers the whole redirect chain, and ending life cuts it short as well.
  auto [ctx, cancel] = base::WithTimeout(life, kFetchLimit);
  urlx::URL cur = u;
  hopResult r;
  for (int requests = 1;; ++requests) {
    r = hopResult{};
    base::Error err = hop(http, ctx, cur.String(), userAgent, opts, &r);
    // An error with a status means the answer had begun; it is handled below, where a 200 is
    // reported as broken off.
    if (err && r.status == 0) {
      cancel();
      return noAnswer(err);
    }
    if (!err && isRedirect(r.status) && !r.location.empty()) {
      // requests counts those already sent. With a limit of 2, the third request may bring the
      // picture but not another redirect.
      if (requests > kMaxRedirects) {
        cancel();
        return noAnswer(errTooManyRedirects);
      }
      urlx::URL next;
      // Location may be relative, so it is resolved against the current address before the check.
      if (!allowed(urlx::Resolve(cur, r.location), &next)) {
        cancel();
        return noAnswer(errForeignRedirect);
      }
      cur = std::move(next);
      continue;
    }
    cancel();
    if (r.status != 200) return base::Errorf("%s ответил %d", host, r.status);
    if (err) return base::Wrap(err, base::Sprintf("ответ %s оборвался", host));
    break;
  }
  // A body over the cap was cut, so it is refused whole; one of exactly kMaxPicture bytes passes.
  if (r.body.empty() || r.over) return ErrNotPicture;
  std::string type = SniffImage(r.body);
  if (type.empty()) return ErrNotPicture;
  out->Data = std::move(r.body);
  out->ContentType = std::move(type);
  return {};
}

// ---- the store ---------------------------------------------------------------------

Store::Store(std::vector<std::string> hosts, std::string_view version, Options opts)
    : c_(std::make_shared<core>(opts)) {
  for (auto& h : hosts) h = base::ToLower(h);
  c_->hosts = std::move(hosts);
  c_->userAgent = "TavrinDesktop/" + std::string(version);
  // Kept as a pointer: a clock given by the caller must outlive the store.
  c_->clock = opts.clock ? opts.clock : &base::SystemClock();
  c_->opts = std::move(opts);
  std::tie(c_->life, c_->endLife) = base::WithCancel(base::Context::Background());
}

Store::~Store() { c_->stop(); }

bool Store::allowed(std::string_view address, urlx::URL* out) const { return c_->allowed(address, out); }

// Returns "" for a refused address. Repeating a known one renews its ttl and seen but keeps its
// picture and failure. No download starts here.
std::string Store::Ref(std::string_view address, base::Duration ttl) {
  std::string_view a = base::TrimSpace(address);
  if (!c_->allowed(a, nullptr)) return "";
  std::string id = PictureID(a);
  base::WallTime now = c_->clock->Now();
  std::lock_guard<std::mutex> l(c_->mu);
  c_->sources[id] = source{std::string(a), ttl, now};
  if (c_->sources.size() > kMaxSources) c_->forgetOldest();
  return id;
}

// ctx ends this caller's wait, not the download. On an error, out is left untouched.
base::Error Store::Get(const base::Context& ctx, const std::string& id, Picture* out) {
  std::shared_ptr<flight> f;
  bool hadCached = false;
  Picture stale;
  {
    std::lock_guard<std::mutex> l(c_->mu);
    auto s = c_->sources.find(id);
    if (s == c_->sources.end()) return ErrUnknownPicture;
    base::WallTime now = c_->clock->Now();
    auto c = c_->cache.find(id);
    if (c != c_->cache.end() && now - c->second.at < s->second.ttl) {
      *out = c->second.pic;
      return {};
    }
    // No new download starts within kFailureMemory of a failure; a stale picture, if there is one,
    // hides the error.
    if (auto fl = c_->failed.find(id); fl != c_->failed.end() && now - fl->second.at < kFailureMemory) {
      if (c != c_->cache.end()) {
        *out = c->second.pic;
        return {};
      }
      return fl->second.err;
    }
    if (c != c_->cache.end()) {
      hadCached = true;
      // Copied now because the cache entry may be evicted while this call waits.
      stale = c->second.pic;
    }
    auto& slot = c_->flights[id];
    if (!slot) {
      slot = std::make_shared<flight>();
      // A pool that stops (the store is going) runs no new fetch: nobody
      // would finish this one.
      if (!c_->fetchers.Post([core = c_, id, url = s->second.url, fl = slot] { core->load(id, url, fl); })) {
        // The lookup above already made an entry; left behind, later callers would wait on a
        // flight nobody finishes.
        c_->flights.erase(id);
        return base::ErrCanceled;
      }
    }
    f = slot;
    f->waiters++;
  }
  // Taking the flight's mu before notifying keeps a cancel from slipping in between the waiter's
  // test and its sleep.
  uint64_t cb = ctx.OnDone([f] {
    std::lock_guard<std::mutex> l(f->mu);
    f->cv.notify_all();
  });
  bool done;
  {
    std::unique_lock<std::mutex> l(f->mu);
    f->cv.wait(l, [&] { return f->done || ctx.Done(); });
    done = f->done;
  }
  ctx.RemoveCallback(cb);
  {
    std::lock_guard<std::mutex> l(c_->mu);
    f->waiters--;
  }
  // A finished download wins over a ctx that ended at the same time.
  if (!done) return ctx.Err();
  if (!f->err) {
    *out = f->pic;
    return {};
  }
  if (hadCached) {
    *out = std::move(stale);
    return {};
  }
  return f->err;
}

namespace {

platform::shell::Response plain(int status, std::string body) {
  platform::shell::Response r;
  r.status = status;
  r.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  r.headers.push_back({"X-Content-Type-Options", "nosniff"});
  r.body = std::move(body);
  return r;
}

bool validID(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

// Every failure of Get becomes the same 404. The call can block until the download or the
// request's context ends.
platform::shell::Response Store::ServeHTTP(const platform::shell::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") return plain(405, "method not allowed");
  std::string_view id = r.path;
  if (size_t slash = id.rfind('/'); slash != std::string_view::npos) id = id.substr(slash + 1);
  if (!validID(id)) return plain(404, "404 page not found");
  Picture pic;
  if (Get(r.ctx, std::string(id), &pic)) return plain(404, "404 page not found");
  platform::shell::Response resp;
  resp.status = 200;
  resp.headers.push_back({"Content-Type", pic.ContentType});
  resp.headers.push_back({"X-Content-Type-Options", "nosniff"});
  resp.headers.push_back({"Cache-Control", "private, max-age=60"});
  // HEAD takes the same path, download included, and leaves out just the body.
  if (r.method == "GET") resp.body = std::move(pic.Data);
  return resp;
}

Store::Stats Store::stats() {
  std::lock_guard<std::mutex> l(c_->mu);
  return Stats{c_->sources.size(), c_->cache.size(), c_->failed.size(), c_->flights.size(), c_->bytes,
               c_->fetching.load()};
}

bool Store::isCached(const std::string& id) {
  std::lock_guard<std::mutex> l(c_->mu);
  return c_->cache.count(id) > 0;
}

// Drops to 0 as soon as the flight leaves the map, even if its callers have not woken yet.
int Store::waiters(const std::string& id) {
  std::lock_guard<std::mutex> l(c_->mu);
  auto f = c_->flights.find(id);
  return f == c_->flights.end() ? 0 : f->second->waiters;
}

// The handler keeps the raw pointer, so the store must outlive it. The closing slash in the prefix
// lets "/streampics/" through to next.
platform::shell::Middleware WithStreamPics(Store* store) {
  return [store](platform::shell::Handler next) -> platform::shell::Handler {
    return [store, next = std::move(next)](const platform::shell::Request& r) {
      if (r.path.starts_with("/streampic/")) return store->ServeHTTP(r);
      return next(r);
    };
  };
}

}  // namespace streampics
