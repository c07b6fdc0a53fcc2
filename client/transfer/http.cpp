#include "client/transfer/http.h"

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

namespace transfer {

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kBufferSize = 256 * 1024;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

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

// Wakes a transfer loop when the request's context ends. It outlives the
// request, since a context may run its callbacks after they were removed.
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
  const httpRequest* req = nullptr;
  httpSink* sink = nullptr;
  int status = 0;
  std::vector<httpHeader> hdrs;
  bool headersDone = false;
  base::Error sinkErr;  // the sink's failure
  base::Error headerErr;  // the answer's headers are not acceptable
  base::Error bodyErr;  // the request body's failure
  bool stopped = false;  // the sink wanted no more of the body
  int64_t bodyLeft = 0;
  bool sent = false;  // the whole request has been handed to the connection
  Clock::time_point sentAt{};
  bool ready = false;  // connected (and TLS done); the request is being sent
  Clock::time_point readyAt{};
};

// True when the Content-Length headers (or the items of one) disagree.
bool conflictingLengths(const std::vector<httpHeader>& hdrs) {
  std::string_view first;
  bool seen = false;
  for (const httpHeader& h : hdrs) {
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
  if (line.starts_with("HTTP/")) {
    x->status = 0;
    x->hdrs.clear();
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int code = 0;
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        code = code * 10 + (line[i] - '0');
      x->status = code;
    }
    return len;
  }
  if (x->headersDone) return len;  // trailers
  if (line == "\r\n" || line == "\n") {
    if (x->status >= 200) {
      x->headersDone = true;
      // Two lengths leave the end of the body open to whichever is believed.
      if (conflictingLengths(x->hdrs)) {
        x->headerErr = base::NewError("в ответе разные заголовки Content-Length");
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
    x->hdrs.push_back(httpHeader{trim(line.substr(0, colon)), trim(line.substr(colon + 1))});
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

size_t onRead(char* buf, size_t size, size_t n, void* user) {
  auto* x = static_cast<exchange*>(user);
  size_t want = size * n;
  if (x->bodyLeft <= 0) {
    if (!x->sent) {
      x->sent = true;
      x->sentAt = Clock::now();
    }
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
  if (x->bodyLeft == 0 && !x->sent) {
    x->sent = true;
    x->sentAt = Clock::now();
  }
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
    // A request without body bytes (no body, or an empty one) is sent
    // once the connection is ready; libcurl asks the body for nothing.
    if (!x->req->body || x->bodyLeft <= 0) {
      x->sent = true;
      x->sentAt = x->readyAt;
    }
  }
  return CURL_PREREQFUNC_OK;
}

}  // namespace

std::string headerValue(const std::vector<httpHeader>& headers, std::string_view name) {
  for (const auto& h : headers)
    if (base::EqualFold(h.name, name)) return h.value;
  return {};
}

struct httpPool::conn {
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

struct httpPool::impl {
  httpLimits limits;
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

httpPool::httpPool(httpLimits limits) : p_(std::make_unique<impl>()) {
  globalInit();
  p_->limits = limits;
  p_->reaper = std::thread([this] { p_->reap(); });
}

httpPool::~httpPool() {
  {
    std::lock_guard<std::mutex> l(p_->mu);
    p_->quit = true;
  }
  p_->cv.notify_all();
  p_->reaper.join();
  p_->idle.clear();
}

int httpPool::idleCount() {
  std::lock_guard<std::mutex> l(p_->mu);
  int n = 0;
  for (auto& [k, v] : p_->idle) n += static_cast<int>(v.size());
  return n;
}

base::Error httpPool::roundTrip(const base::Context& ctx, const httpRequest& req, httpSink& sink) {
  auto transportErr = [&](const base::Error& e) {
    return base::Errorf("%s %q: %w", req.method, req.url, e);
  };
  if (base::Error e = ctx.Err()) return transportErr(e);

  auto c = p_->acquire(hostKey(req.url));
  if (!c->multi || !c->easy) return transportErr(base::NewError("не удалось подготовить HTTP-запрос"));
  const httpLimits& lim = p_->limits;
  CURL* h = c->easy;
  curl_easy_reset(h);

  exchange x;
  x.req = &req;
  x.sink = &sink;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_slist* hdrs = nullptr;
  for (const auto& hd : req.headers) hdrs = curl_slist_append(hdrs, (hd.name + ": " + hd.value).c_str());
  if (req.body) hdrs = curl_slist_append(hdrs, "Expect:");  // no 100-continue round trip

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // never a proxy, whatever the environment says
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, millis(lim.connect + lim.tlsHandshake));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, seconds(lim.keepAlive));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, seconds(lim.keepAlive));
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, seconds(lim.idle));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kBufferSize);
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kBufferSize);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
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
  } else if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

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
      failure = base::NewError(curl_multi_strerror(mc));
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
    if (wake->fired) {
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
        auto limit = start + lim.connect;
        if (now >= limit) {
          failure = base::Errorf("не удалось подключиться за %s", base::FormatDuration(lim.connect));
          break;
        }
        due = std::min(due, limit);
      } else {
        auto limit = start + std::chrono::microseconds(connectUs) + lim.tlsHandshake;
        if (now >= limit) {
          failure = base::Errorf("TLS-рукопожатие не завершилось за %s", base::FormatDuration(lim.tlsHandshake));
          break;
        }
        due = std::min(due, limit);
      }
    } else if (x.sent && !x.headersDone) {
      auto limit = x.sentAt + lim.responseHeader;
      if (now >= limit) {
        failure = base::Errorf("заголовки ответа не пришли за %s", base::FormatDuration(lim.responseHeader));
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
  curl_multi_remove_handle(c->multi, h);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(hdrs);

  bool clean = finished && res == CURLE_OK && !failure;
  if (clean) {
    p_->release(std::move(c));
  } else {
    c.reset();  // an abandoned or failed transfer: its connection is not reused
  }

  if (failure) return transportErr(failure);
  if (x.headerErr) return transportErr(x.headerErr);
  if (x.sinkErr) return x.sinkErr;
  if (x.bodyErr) return transportErr(x.bodyErr);
  if (res == CURLE_WRITE_ERROR && x.stopped) return {};
  if (res != CURLE_OK) {
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(res));
    return transportErr(base::NewError(text));
  }
  if (!x.headersDone) return transportErr(base::NewError("ответ без заголовков"));
  return {};
}

}  // namespace transfer
