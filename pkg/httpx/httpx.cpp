#include "pkg/httpx/httpx.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "pkg/base/format.h"
#include "pkg/base/timefmt.h"
#include "pkg/base/unicode.h"

namespace httpx {

bool NetError::Matches(const base::Error& target) const {
  return kind_ == NetKind::Timeout && target == base::ErrDeadlineExceeded;
}

std::string HeaderValue(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers)
    if (base::EqualFold(h.name, name)) return h.value;
  return {};
}

namespace {

using Clock = std::chrono::steady_clock;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The pool key of a URL: scheme, host and port, lower-cased.
std::string hostKey(const std::string& url) {
  CURLU* u = curl_url();
  std::string key = url;
  if (u && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
    key = base::ToLower(std::string(scheme ? scheme : "") + "://" + (host ? host : "") + ":" +
                        (port ? port : ""));
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  if (u) curl_url_cleanup(u);
  return key;
}

long millis(base::Duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

long seconds(base::Duration d) {
  return std::max<long>(1, static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
}

bool isZero(base::Duration d) { return d <= base::Duration::zero(); }

// HTTP's optional white space around a header value.
std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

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

base::Error netError(NetKind kind, std::string text) { return base::MakeError<NetError>(kind, 0, std::move(text)); }

// Wakes a transfer loop when the request's context ends. The request
// detaches it from its multi handle before it removes the context's
// callback: a callback that fires in between wakes nothing, and
// RemoveCallback returns only once it has ended.
struct waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  std::atomic<bool> fired{false};
  void fire() {
    std::lock_guard<std::mutex> l(mu);
    fired = true;
    if (multi) curl_multi_wakeup(multi);
  }
  void detach() {
    std::lock_guard<std::mutex> l(mu);
    multi = nullptr;
  }
};

// The state of one request, seen by libcurl's callbacks.
struct exchange {
  const Request* req = nullptr;
  Sink* sink = nullptr;
  int status = 0;
  std::vector<Header> hdrs;
  size_t headerBytes = 0;  // of the answer being read
  bool headersDone = false;
  base::Error sinkErr;    // the sink's failure
  base::Error headerErr;  // the answer's headers are not acceptable
  base::Error bodyErr;    // the request body's failure
  bool stopped = false;   // the sink wanted no more of the body
  int64_t bodyLeft = 0;
  bool sent = false;  // the whole request has been handed to the connection
  Clock::time_point sentAt{};
  bool ready = false;  // connected (and TLS done); the request is being sent
  Clock::time_point readyAt{};
};

// True when the Content-Length headers (or the items of one) disagree.
bool conflictingLengths(const std::vector<Header>& hdrs) {
  std::string_view first;
  bool seen = false;
  for (const Header& h : hdrs) {
    if (!base::EqualFold(h.name, "Content-Length")) continue;
    std::string_view rest = h.value;
    for (;;) {
      size_t comma = rest.find(',');
      std::string_view item = base::TrimSpace(rest.substr(0, comma));
      if (seen && item != first) return true;
      first = item;
      seen = true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<exchange*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {  // a new answer (after 100 Continue, say)
    x->status = 0;
    x->hdrs.clear();
    x->headerBytes = len;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int code = 0;
      for (size_t i = sp + 1; i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9'; ++i)
        code = code * 10 + (line[i] - '0');
      x->status = code;
    }
    return len;
  }
  if (x->headersDone) return len;  // trailers
  x->headerBytes += len;
  if (x->headerBytes > kMaxHeaderBytes) {
    x->headerErr = netError(NetKind::Network, base::Sprintf("заголовки ответа длиннее %d байт", kMaxHeaderBytes));
    return 0;
  }
  if (line == "\r\n" || line == "\n") {
    if (x->status >= 200) {
      x->headersDone = true;
      // Two lengths leave the end of the body open to whichever is believed.
      if (conflictingLengths(x->hdrs)) {
        x->headerErr = netError(NetKind::Network, "в ответе разные заголовки Content-Length");
        return 0;
      }
      if (base::Error e = x->sink->headers(x->status, x->hdrs)) {
        x->sinkErr = e;
        return 0;
      }
    }
    return len;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos)
    x->hdrs.push_back(Header{std::string(trimOWS(line.substr(0, colon))), std::string(trimOWS(line.substr(colon + 1)))});
  return len;
}

size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<exchange*>(user);
  size_t len = size * n;
  if (len == 0) return 0;
  bool stop = false;
  if (base::Error e = x->sink->body(data, len, &stop)) {
    x->sinkErr = e;
    return 0;
  }
  if (stop) {
    x->stopped = true;
    return 0;
  }
  return len;
}

void markSent(exchange* x) {
  if (!x->sent) {
    x->sent = true;
    x->sentAt = Clock::now();
  }
}

size_t onRead(char* buf, size_t size, size_t n, void* user) {
  auto* x = static_cast<exchange*>(user);
  size_t want = size * n;
  if (x->bodyLeft <= 0) {
    markSent(x);
    return 0;
  }
  want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), x->bodyLeft));
  size_t got = 0;
  base::Error e = x->req->body->read(buf, want, &got);
  if (got > want) got = want;
  if (e || got == 0) {
    x->bodyErr = e ? e : base::NewError("тело запроса кончилось раньше объявленной длины");
    return CURL_READFUNC_ABORT;
  }
  x->bodyLeft -= static_cast<int64_t>(got);
  if (x->bodyLeft == 0) markSent(x);
  return got;
}

// libcurl resends a request whose reused connection turned out dead.
int onSeek(void* user, curl_off_t offset, int origin) {
  auto* x = static_cast<exchange*>(user);
  if (origin != SEEK_SET || offset != 0 || !x->req->body || !x->req->body->rewind()) return CURL_SEEKFUNC_CANTSEEK;
  x->bodyLeft = x->req->body->length();
  x->sent = false;
  return CURL_SEEKFUNC_OK;
}

int onPrereq(void* user, char*, char*, int, int) {
  auto* x = static_cast<exchange*>(user);
  if (!x->ready) {
    x->ready = true;
    x->readyAt = Clock::now();
    // A request without streamed body bytes (none, an empty one or one held
    // whole) counts as sent once the connection is ready.
    if (!x->req->body || x->bodyLeft <= 0) {
      x->sent = true;
      x->sentAt = x->readyAt;
    }
  }
  return CURL_PREREQFUNC_OK;
}

// The DNS and TLS-session caches shared by the connections of a pool.
struct shared {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<shared*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<shared*>(user)->locks[data].unlock(); }
};

}  // namespace

// One transfer handle with its own multi handle, which keeps its one
// connection alive between requests.
struct Pool::conn {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string key;
  Clock::time_point idleSince{};

  conn() {
    multi = curl_multi_init();
    easy = curl_easy_init();
    if (multi) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~conn() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

struct Pool::impl {
  Limits limits;
  shared caches;
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::vector<std::unique_ptr<conn>>> idle;
  bool quit = false;
  std::thread reaper;

  std::unique_ptr<conn> acquire(const std::string& key) {
    {
      std::lock_guard<std::mutex> l(mu);
      auto it = idle.find(key);
      if (it != idle.end() && !it->second.empty()) {
        auto c = std::move(it->second.back());
        it->second.pop_back();
        if (it->second.empty()) idle.erase(it);
        return c;
      }
    }
    auto c = std::make_unique<conn>();
    c->key = key;
    return c;
  }

  void release(std::unique_ptr<conn> c) {
    {
      std::lock_guard<std::mutex> l(mu);
      auto& list = idle[c->key];
      if (static_cast<int>(list.size()) < limits.maxIdlePerHost && !quit) {
        c->idleSince = Clock::now();
        list.push_back(std::move(c));
        return;
      }
      if (list.empty()) idle.erase(c->key);
    }
    c.reset();  // closes its connection
  }

  void reap() {
    std::unique_lock<std::mutex> l(mu);
    auto tick = std::clamp<base::Duration>(limits.idle / 4, std::chrono::milliseconds(10), std::chrono::seconds(5));
    while (!quit) {
      cv.wait_for(l, tick);
      std::vector<std::unique_ptr<conn>> old;
      auto now = Clock::now();
      for (auto it = idle.begin(); it != idle.end();) {
        auto& list = it->second;
        for (auto c = list.begin(); c != list.end();) {
          if (now - (*c)->idleSince >= limits.idle) {
            old.push_back(std::move(*c));
            c = list.erase(c);
          } else {
            ++c;
          }
        }
        it = list.empty() ? idle.erase(it) : std::next(it);
      }
      l.unlock();
      old.clear();
      l.lock();
    }
  }
};

Pool::Pool(Limits limits) : p_(std::make_unique<impl>()) {
  globalInit();
  p_->limits = limits;
  CURLSH* sh = curl_share_init();
  p_->caches.share = sh;
  curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &shared::lock);
  curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &shared::unlock);
  curl_share_setopt(sh, CURLSHOPT_USERDATA, &p_->caches);
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  if (!isZero(limits.idle)) p_->reaper = std::thread([this] { p_->reap(); });
}

Pool::~Pool() {
  {
    std::lock_guard<std::mutex> l(p_->mu);
    p_->quit = true;
  }
  p_->cv.notify_all();
  if (p_->reaper.joinable()) p_->reaper.join();
  p_->idle.clear();  // handles first: they hold the share
  curl_share_cleanup(p_->caches.share);
}

int Pool::IdleCount() {
  std::lock_guard<std::mutex> l(p_->mu);
  int n = 0;
  for (auto& [k, v] : p_->idle) n += static_cast<int>(v.size());
  return n;
}

Result Pool::Do(const base::Context& ctx, const Request& req, Sink& sink) {
  Result out;
  if (base::Error e = ctx.Err()) {
    out.err = e;
    return out;
  }

  auto c = p_->acquire(hostKey(req.url));
  if (!c->multi || !c->easy) {
    out.err = base::NewError("не удалось подготовить HTTP-запрос");
    return out;
  }
  const Limits& lim = p_->limits;
  CURL* h = c->easy;
  curl_easy_reset(h);

  exchange x;
  x.req = &req;
  x.sink = &sink;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_slist* hdrs = nullptr;
  bool hasContentType = false;
  for (const auto& hd : req.headers) {
    if (base::EqualFold(hd.name, "Content-Type")) hasContentType = true;
    hdrs = curl_slist_append(hdrs, (hd.name + ": " + hd.value).c_str());
  }
  hdrs = curl_slist_append(hdrs, "Expect:");  // never wait for 100 Continue
  curl_slist* connectTo = nullptr;
  for (const std::string& e : req.connectTo) connectTo = curl_slist_append(connectTo, e.c_str());

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, req.protocols.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SHARE, p_->caches.share);
  if (req.http11) curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (req.proxy == Proxy::None)
    curl_easy_setopt(h, CURLOPT_PROXY, "");
  else if (!req.noProxy.empty())
    curl_easy_setopt(h, CURLOPT_NOPROXY, req.noProxy.c_str());
  if (!isZero(lim.connect) || !isZero(lim.tlsHandshake))
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, millis(lim.connect + lim.tlsHandshake));
  if (!isZero(lim.keepAlive)) {
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, seconds(lim.keepAlive));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, seconds(lim.keepAlive));
  }
  if (!isZero(lim.idle)) curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, seconds(lim.idle));
  if (req.bufferSize > 0) {
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, req.bufferSize);
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, req.bufferSize);
  }
  if (!req.userAgent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, req.userAgent.c_str());
  if (!req.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, req.caFile.c_str());
  if (connectTo) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo);
  long timeoutMs = 0;
  if (auto rem = ctx.Remaining()) {
    timeoutMs = std::max(millis(*rem), 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
  }
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, onPrereq);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &x);
  if (req.body) {
    x.bodyLeft = req.body->length();
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(x.bodyLeft));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &x);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, onSeek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &x);
    if (req.method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.data) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.data->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.data->data());
    // libcurl would call the body a form otherwise.
    if (!hasContentType) hdrs = curl_slist_append(hdrs, "Content-Type:");
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (req.method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);

  auto wake = std::make_shared<waker>();
  wake->multi = c->multi;
  curl_multi_add_handle(c->multi, h);
  uint64_t cbID = ctx.OnDone([wake] { wake->fire(); });

  auto start = Clock::now();
  bool finished = false;
  CURLcode res = CURLE_OK;
  base::Error failure;  // a failure of the loop itself (cancellation, a time limit)
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(c->multi, &running);
    if (mc != CURLM_OK) {
      failure = netError(NetKind::Network, curl_multi_strerror(mc));
      break;
    }
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(c->multi, &left)) {
      if (m->msg == CURLMSG_DONE) {
        finished = true;
        res = m->data.result;
      }
    }
    if (finished) break;
    if (wake->fired || ctx.Done()) {
      failure = ctx.Err();
      if (!failure) failure = base::ErrCanceled;
      break;
    }
    // Time limits of the phases before the answer's headers.
    auto now = Clock::now();
    Clock::time_point due = now + std::chrono::seconds(1);
    if (!x.ready) {
      curl_off_t connectUs = 0;
      curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connectUs);
      if (connectUs <= 0) {
        if (!isZero(lim.connect)) {
          auto limit = start + lim.connect;
          if (now >= limit) {
            failure = netError(NetKind::Timeout,
                               base::Sprintf("не удалось подключиться за %s", base::FormatDuration(lim.connect)));
            break;
          }
          due = std::min(due, limit);
        }
      } else if (!isZero(lim.tlsHandshake)) {
        auto limit = start + std::chrono::microseconds(connectUs) + lim.tlsHandshake;
        if (now >= limit) {
          failure = netError(NetKind::Timeout, base::Sprintf("TLS-рукопожатие не завершилось за %s",
                                                             base::FormatDuration(lim.tlsHandshake)));
          break;
        }
        due = std::min(due, limit);
      }
    } else if (x.sent && !x.headersDone && !isZero(lim.responseHeader)) {
      auto limit = x.sentAt + lim.responseHeader;
      if (now >= limit) {
        failure = netError(NetKind::Timeout, base::Sprintf("заголовки ответа не пришли за %s",
                                                           base::FormatDuration(lim.responseHeader)));
        break;
      }
      due = std::min(due, limit);
    }
    int waitMs = static_cast<int>(std::max<int64_t>(
        1, std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count() + 1));
    curl_multi_poll(c->multi, nullptr, 0, waitMs, nullptr);
  }

  wake->detach();
  ctx.RemoveCallback(cbID);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  out.status = static_cast<int>(status);
  curl_multi_remove_handle(c->multi, h);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_CONNECT_TO, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(hdrs);
  curl_slist_free_all(connectTo);

  bool clean = finished && res == CURLE_OK && !failure;
  if (clean) {
    p_->release(std::move(c));
  } else {
    c.reset();  // an abandoned or failed transfer: its connection is not reused
  }

  if (!failure && res != CURLE_OK && !x.stopped && !x.sinkErr && !x.headerErr && !x.bodyErr) {
    // The context's own time limit, as libcurl enforced it, or its end.
    bool deadline = res == CURLE_OPERATION_TIMEDOUT && timeoutMs > 0 &&
                    Clock::now() - start >= std::chrono::milliseconds(timeoutMs);
    if (ctx.Done())
      failure = ctx.Err();
    else if (deadline)
      failure = base::ErrDeadlineExceeded;
  }
  if (failure) {
    out.err = failure;
  } else if (x.headerErr) {
    out.err = x.headerErr;
  } else if (x.sinkErr) {
    out.err = x.sinkErr;
    out.fromSink = true;
  } else if (x.bodyErr) {
    out.err = x.bodyErr;
  } else if (res == CURLE_WRITE_ERROR && x.stopped) {
    out.stopped = true;
  } else if (res != CURLE_OK) {
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(res));
    out.err = base::MakeError<NetError>(kindOf(res), static_cast<int>(res), text);
  } else if (!x.headersDone) {
    out.err = netError(NetKind::Network, "ответ без заголовков");
  }
  return out;
}

}  // namespace httpx
