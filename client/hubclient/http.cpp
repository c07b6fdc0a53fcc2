#include "client/hubclient/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "pkg/base/format.h"
#include "pkg/base/unicode.h"

namespace hubclient {

bool NetError::Matches(const base::Error& target) const {
  return kind_ == NetKind::Timeout && target == base::ErrDeadlineExceeded;
}

std::string HTTPResponse::Get(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (base::EqualFold(k, name)) return v;
  return {};
}

bool LimitSink::Write(long, std::string_view chunk) {
  size_t room = limit_ - data_.size();
  if (chunk.size() > room) {
    data_.append(chunk.substr(0, room));
    over_ = true;
    return false;
  }
  data_.append(chunk);
  return true;
}

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Go's method names in error texts: "Get", "Post", ...
std::string methodWord(const std::string& m) {
  if (m.empty()) return m;
  std::string w = base::ToLower(m);
  w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
  return w;
}

}  // namespace

// The DNS and TLS-session caches shared by every handle, with their locks.
struct HTTP::Shared {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[data].unlock();
  }
};

// One transfer handle with its own multi handle, which keeps its connections
// alive between requests.
struct HTTP::Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  ~Slot() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

HTTP::HTTP() : shared_(std::make_unique<Shared>()) {
  globalInit();
  shared_->share = curl_share_init();
  curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
  curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get());
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HTTP::~HTTP() {
  idle_.clear();
  all_.clear();  // handles first: they hold the share
  curl_share_cleanup(shared_->share);
}

HTTP::Slot* HTTP::acquire() {
  {
    std::lock_guard<std::mutex> l(poolMu_);
    if (!idle_.empty()) {
      Slot* s = idle_.back();
      idle_.pop_back();
      return s;
    }
  }
  auto s = std::make_unique<Slot>();
  s->multi = curl_multi_init();
  s->easy = curl_easy_init();
  if (!s->multi || !s->easy) return nullptr;
  Slot* p = s.get();
  std::lock_guard<std::mutex> l(poolMu_);
  all_.push_back(std::move(s));
  return p;
}

void HTTP::release(Slot* s) {
  std::lock_guard<std::mutex> l(poolMu_);
  idle_.push_back(s);
}

namespace {

struct Transfer {
  HTTPResponse* resp;
  BodySink* sink;
  CURL* easy;
  bool stopped = false;
  bool badLength = false;  // the answer states two different lengths
};

// Adds the items of one Content-Length header to `seen`; false when one
// differs from what came before.
bool sameLength(std::string_view value, std::string* seen) {
  for (;;) {
    size_t comma = value.find(',');
    std::string_view item = base::TrimSpace(value.substr(0, comma));
    if (seen->empty())
      *seen = std::string(item.empty() ? " " : item);
    else if (*seen != (item.empty() ? " " : item))
      return false;
    if (comma == std::string_view::npos) return true;
    value.remove_prefix(comma + 1);
  }
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->resp->headers.clear();  // a new answer (after 100 Continue)
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->resp->headers.emplace_back(std::string(name), std::string(value));
  if (base::EqualFold(name, "Content-Length")) {
    // Two lengths leave the end of the body open to whichever is believed.
    std::string seen;
    for (const auto& [k, v] : t->resp->headers)
      if (base::EqualFold(k, "Content-Length") && !sameLength(v, &seen)) {
        t->badLength = true;
        return 0;  // stops the transfer
      }
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  if (!t->sink->Write(status, std::string_view(data, size * n))) {
    t->stopped = true;
    return 0;  // stops the transfer
  }
  return size * n;
}

// Wakes a transfer's poll from the context's cancellation callback; the
// pointer is cleared before the slot goes back to the pool.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
};

NetKind kindOf(CURLcode c) {
  switch (c) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return NetKind::DNS;
    case CURLE_OPERATION_TIMEDOUT:
      return NetKind::Timeout;
    default:
      return NetKind::Network;
  }
}

}  // namespace

std::string noProxyList() {
  static constexpr const char* kLoopback = "localhost,127.0.0.0/8,::1";
  // Setting the list replaces the one libcurl would take from the
  // environment, so the user's entries (no_proxy first, as libcurl reads
  // them) are carried over.
  const char* user = std::getenv("no_proxy");
  if (!user || !*user) user = std::getenv("NO_PROXY");
  std::string_view list = user ? base::TrimSpace(user) : std::string_view();
  if (list.empty()) return kLoopback;
  if (list == "*") return "*";
  std::string out(list);
  if (out.back() != ',') out += ',';
  return out + kLoopback;
}

base::Error HTTP::Do(const base::Context& ctx, const HTTPRequest& req, HTTPResponse* resp, BodySink& sink) {
  std::string prefix = base::Sprintf("%s %q: ", methodWord(req.method), req.url);
  if (ctx.Done()) return base::Errorf("%s%w", prefix, ctx.Err());

  Slot* slot = acquire();
  if (!slot) return base::Errorf("%sне удалось подготовить запрос", prefix);
  CURL* e = slot->easy;
  curl_easy_reset(e);

  *resp = HTTPResponse{};
  Transfer t{resp, &sink, e};
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // The environment's proxy applies to the hub, but never to a loopback address
  // nor to the hosts the user excluded.
  const std::string noProxy = noProxyList();
  curl_easy_setopt(e, CURLOPT_NOPROXY, noProxy.c_str());
  curl_easy_setopt(e, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  if (!req.userAgent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, req.userAgent.c_str());
  if (!req.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, req.caFile.c_str());
  if (auto rem = ctx.Remaining()) {
    long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(*rem).count());
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, std::max(ms, 1L));
  }

  struct curl_slist* hdrs = nullptr;
  bool hasContentType = false;
  for (const auto& [k, v] : req.headers) {
    if (base::EqualFold(k, "Content-Type")) hasContentType = true;
    hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  }
  hdrs = curl_slist_append(hdrs, "Expect:");  // never wait for 100 Continue
  if (req.body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body->data());
    if (!hasContentType) hdrs = curl_slist_append(hdrs, "Content-Type:");
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    // A request without a body still states its length (zero).
    static const char empty[1] = {0};
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, empty);
    if (!hasContentType) hdrs = curl_slist_append(hdrs, "Content-Type:");
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, hdrs);

  CURLM* m = slot->multi;
  curl_multi_add_handle(m, e);
  auto waker = std::make_shared<Waker>();
  waker->multi = m;
  uint64_t cb = ctx.OnDone([waker] {
    std::lock_guard<std::mutex> l(waker->mu);
    if (waker->multi) curl_multi_wakeup(waker->multi);
  });

  bool ctxStopped = false;
  CURLMcode mc = CURLM_OK;
  for (;;) {
    int running = 0;
    mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK || running == 0) break;
    if (ctx.Done()) {
      ctxStopped = true;
      break;
    }
    mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) break;
  }
  ctx.RemoveCallback(cb);
  {
    std::lock_guard<std::mutex> l(waker->mu);
    waker->multi = nullptr;
  }

  CURLcode rc = CURLE_OK;
  bool finished = false;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
      rc = msg->data.result;
      finished = true;
    }
  }
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &resp->status);
  curl_multi_remove_handle(m, e);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(hdrs);
  std::string detail = errbuf[0] ? std::string(errbuf) : std::string();
  release(slot);

  if (ctxStopped || (!t.stopped && ctx.Done() && (rc != CURLE_OK || !finished)))
    return base::Errorf("%s%w", prefix, ctx.Err());
  if (mc != CURLM_OK) return base::MakeError<NetError>(NetKind::Network, 0, prefix + curl_multi_strerror(mc));
  if (t.badLength)
    return base::MakeError<NetError>(NetKind::Network, 0, prefix + "в ответе разные заголовки Content-Length");
  if (t.stopped) {
    resp->stopped = true;
    return {};
  }
  if (!finished) return base::MakeError<NetError>(NetKind::Network, 0, prefix + "обмен прерван");
  if (rc != CURLE_OK) {
    if (rc == CURLE_OPERATION_TIMEDOUT && ctx.Deadline())
      return base::Errorf("%s%w", prefix, base::ErrDeadlineExceeded);
    if (detail.empty()) detail = curl_easy_strerror(rc);
    return base::MakeError<NetError>(kindOf(rc), static_cast<int>(rc), prefix + detail);
  }
  return {};
}

}  // namespace hubclient
