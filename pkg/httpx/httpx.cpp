#include "pkg/httpx/httpx.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "pkg/base/format.h"
#include "pkg/base/timefmt.h"
#include "pkg/base/unicode.h"
#include "pkg/syslib/curl.h"
#include "pkg/urlx/urlx.h"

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

// libcurl's functions. libcurl is loaded by a pool's first request, which
// stops there when it cannot be; nothing reaches this before.
const syslib::CurlFunctions& cu() { return *syslib::Curl(); }

// The pool key of a URL: scheme, host and port, lower-cased, with the
// scheme's own port when none is written and an IPv6 literal in its shortest
// form, so that every spelling of one server shares its connections. An
// address that does not parse is its own key.
std::string hostKey(const std::string& url) {
  urlx::URL u;
  if (!urlx::Parse(url, &u) || u.host.empty()) return url;
  std::string host = u.Hostname();
  if (host.find(':') != std::string::npos) {
    in6_addr a;
    char text[INET6_ADDRSTRLEN];
    if (inet_pton(AF_INET6, host.c_str(), &a) == 1 && inet_ntop(AF_INET6, &a, text, sizeof text)) host = text;
    host = "[" + host + "]";
  }
  std::string port = u.Port();
  size_t zeros = port.find_first_not_of('0');
  if (zeros == std::string::npos)
    port = port.empty() ? "" : "0";
  else
    port.erase(0, zeros);
  if (port.empty()) {
    if (u.scheme == "http") port = "80";
    if (u.scheme == "https") port = "443";
  }
  return base::ToLower(u.scheme + "://" + host + ":" + port);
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
// removes the context's callback before it takes its handle off the multi
// handle: RemoveCallback returns only once a running callback has ended and
// none runs after it, so the waker lives on the request's stack.
struct waker {
  CURLM* multi = nullptr;
  std::atomic<bool> fired{false};
  void fire() {
    fired = true;
    cu().multi_wakeup(multi);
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
  curl_socket_t sock = CURL_SOCKET_BAD;  // the socket being connected, for the connect phase's end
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

// Keeps the socket libcurl connects, so that the loop sees when its TCP
// connect is done (libcurl tells that only once TLS is done too).
int onSocket(void* user, curl_socket_t fd, curlsocktype) {
  static_cast<exchange*>(user)->sock = fd;
  return CURL_SOCKOPT_OK;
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
    multi = cu().multi_init();
    easy = cu().easy_init();
    if (multi) cu().multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~conn() {
    if (easy) cu().easy_cleanup(easy);
    if (multi) cu().multi_cleanup(multi);
  }
};

struct Pool::impl {
  Limits limits;
  Env env;
  shared caches;
  std::once_flag shareOnce;
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::vector<std::unique_ptr<conn>>> idle;
  bool quit = false;
  std::thread reaper;

  // The caches are made with the pool's first request, when libcurl is there.
  void shareCaches() {
    std::call_once(shareOnce, [this] {
      CURLSH* sh = cu().share_init();
      caches.share = sh;
      cu().share_setopt(sh, CURLSHOPT_LOCKFUNC, &shared::lock);
      cu().share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &shared::unlock);
      cu().share_setopt(sh, CURLSHOPT_USERDATA, &caches);
      cu().share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      cu().share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    });
  }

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

Pool::Pool(Limits limits, Env env) : p_(std::make_unique<impl>()) {
  p_->limits = limits;
  p_->env = std::move(env);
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
  if (p_->caches.share) cu().share_cleanup(p_->caches.share);
}

int Pool::IdleCount() {
  std::lock_guard<std::mutex> l(p_->mu);
  int n = 0;
  for (auto& [k, v] : p_->idle) n += static_cast<int>(v.size());
  return n;
}

namespace {

// What a request sets on its handle that must outlive the transfer: the
// header and connect-to lists, the error text and the time limit it was given.
struct setup {
  curl_slist* headers = nullptr;
  curl_slist* connectTo = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};
  long timeoutMs = 0;  // the context's time limit as libcurl enforces it; 0: none
  setup() = default;
  setup(const setup&) = delete;
  setup& operator=(const setup&) = delete;
  ~setup() {
    cu().slist_free_all(headers);
    cu().slist_free_all(connectTo);
  }
};

// The rules every request gets and the pool's time limits.
void setTransportOptions(CURL* h, const Limits& lim, const Env& env, CURLSH* share, const Request& req,
                         setup& s) {
  for (const std::string& e : env.connectTo) s.connectTo = cu().slist_append(s.connectTo, e.c_str());
  cu().easy_setopt(h, CURLOPT_URL, req.url.c_str());
  cu().easy_setopt(h, CURLOPT_PROTOCOLS_STR, req.protocols.c_str());
  cu().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  cu().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  cu().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  cu().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  cu().easy_setopt(h, CURLOPT_SHARE, share);
  if (req.http11) cu().easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (req.proxy == Proxy::None)
    cu().easy_setopt(h, CURLOPT_PROXY, "");
  else if (!req.noProxy.empty())
    cu().easy_setopt(h, CURLOPT_NOPROXY, req.noProxy.c_str());
  if (!isZero(lim.connect) || !isZero(lim.tlsHandshake))
    cu().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, millis(lim.connect + lim.tlsHandshake));
  if (!isZero(lim.keepAlive)) {
    cu().easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    cu().easy_setopt(h, CURLOPT_TCP_KEEPIDLE, seconds(lim.keepAlive));
    cu().easy_setopt(h, CURLOPT_TCP_KEEPINTVL, seconds(lim.keepAlive));
  }
  if (!isZero(lim.idle)) cu().easy_setopt(h, CURLOPT_MAXAGE_CONN, seconds(lim.idle));
  if (req.bufferSize > 0) {
    cu().easy_setopt(h, CURLOPT_BUFFERSIZE, req.bufferSize);
    cu().easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, req.bufferSize);
  }
  if (!req.userAgent.empty()) cu().easy_setopt(h, CURLOPT_USERAGENT, req.userAgent.c_str());
  if (!env.caFile.empty()) cu().easy_setopt(h, CURLOPT_CAINFO, env.caFile.c_str());
  if (s.connectTo) cu().easy_setopt(h, CURLOPT_CONNECT_TO, s.connectTo);
  cu().easy_setopt(h, CURLOPT_ERRORBUFFER, s.errbuf);
}

// The callbacks that feed the exchange, the method, the headers and the body.
void setMessageOptions(CURL* h, const Request& req, exchange& x, setup& s) {
  bool hasContentType = false;
  for (const auto& hd : req.headers) {
    if (base::EqualFold(hd.name, "Content-Type")) hasContentType = true;
    s.headers = cu().slist_append(s.headers, (hd.name + ": " + hd.value).c_str());
  }
  s.headers = cu().slist_append(s.headers, "Expect:");  // never wait for 100 Continue
  cu().easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  cu().easy_setopt(h, CURLOPT_HEADERDATA, &x);
  cu().easy_setopt(h, CURLOPT_WRITEFUNCTION, onWrite);
  cu().easy_setopt(h, CURLOPT_WRITEDATA, &x);
  cu().easy_setopt(h, CURLOPT_PREREQFUNCTION, onPrereq);
  cu().easy_setopt(h, CURLOPT_PREREQDATA, &x);
  cu().easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, onSocket);
  cu().easy_setopt(h, CURLOPT_SOCKOPTDATA, &x);
  if (req.body) {
    x.bodyLeft = req.body->length();
    cu().easy_setopt(h, CURLOPT_UPLOAD, 1L);
    cu().easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(x.bodyLeft));
    cu().easy_setopt(h, CURLOPT_READFUNCTION, onRead);
    cu().easy_setopt(h, CURLOPT_READDATA, &x);
    cu().easy_setopt(h, CURLOPT_SEEKFUNCTION, onSeek);
    cu().easy_setopt(h, CURLOPT_SEEKDATA, &x);
    if (req.method != "PUT") cu().easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.data) {
    cu().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.data->size()));
    cu().easy_setopt(h, CURLOPT_POSTFIELDS, req.data->data());
    // libcurl would call the body a form otherwise.
    if (!hasContentType) s.headers = cu().slist_append(s.headers, "Content-Type:");
    if (req.method != "POST") cu().easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else {
    cu().easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (req.method != "GET") cu().easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  cu().easy_setopt(h, CURLOPT_HTTPHEADER, s.headers);
}

// The context's deadline as the transfer's time limit.
void setTimeLimit(CURL* h, const base::Context& ctx, setup& s) {
  if (auto rem = ctx.Remaining()) {
    s.timeoutMs = std::max(millis(*rem), 1L);
    cu().easy_setopt(h, CURLOPT_TIMEOUT_MS, s.timeoutMs);
  }
}

// How the transfer loop ended.
struct loopEnd {
  bool finished = false;    // libcurl finished the transfer, with res
  CURLcode res = CURLE_OK;
  base::Error failure;      // the loop gave up: cancellation or a time limit of a phase
  Clock::time_point start;  // when the transfer began
};

// The time limit of the phase the transfer is in (connecting, the TLS
// handshake, waiting for the answer's headers) as a failure once it has
// passed; otherwise *due is moved up to it.
base::Error phaseTimeout(CURL* h, const exchange& x, const Limits& lim, Clock::time_point start,
                         Clock::time_point now, Clock::time_point* connectedAt, Clock::time_point* due) {
  auto check = [&](Clock::time_point limit, base::Error (*fail)(const Limits&)) -> base::Error {
    if (now >= limit) return fail(lim);
    *due = std::min(*due, limit);
    return {};
  };
  if (!x.ready) {
    if (*connectedAt == Clock::time_point{}) {
      curl_off_t connectUs = 0;
      cu().easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connectUs);
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      if (connectUs > 0)
        *connectedAt = start + std::chrono::microseconds(connectUs);
      else if (x.sock != CURL_SOCKET_BAD && getpeername(x.sock, reinterpret_cast<sockaddr*>(&peer), &len) == 0)
        *connectedAt = now;
    }
    if (*connectedAt == Clock::time_point{}) {
      if (isZero(lim.connect)) return {};
      return check(start + lim.connect, [](const Limits& l) {
        return netError(NetKind::Timeout, base::Sprintf("не удалось подключиться за %s", base::FormatDuration(l.connect)));
      });
    }
    if (isZero(lim.tlsHandshake)) return {};
    return check(*connectedAt + lim.tlsHandshake, [](const Limits& l) {
      return netError(NetKind::Timeout,
                      base::Sprintf("TLS-рукопожатие не завершилось за %s", base::FormatDuration(l.tlsHandshake)));
    });
  }
  if (!x.sent || x.headersDone || isZero(lim.responseHeader)) return {};
  return check(x.sentAt + lim.responseHeader, [](const Limits& l) {
    return netError(NetKind::Timeout,
                    base::Sprintf("заголовки ответа не пришли за %s", base::FormatDuration(l.responseHeader)));
  });
}

// Drives the transfer on the calling thread until libcurl finishes it, the
// context ends or a phase runs out of time. The handle is on multi.
loopEnd runTransfer(const base::Context& ctx, CURLM* multi, CURL* h, const exchange& x, const Limits& lim) {
  waker wake;
  wake.multi = multi;
  uint64_t cbID = ctx.OnDone([&wake] { wake.fire(); });
  loopEnd end;
  end.start = Clock::now();
  Clock::time_point connectedAt{};  // when the TCP connect was seen done
  for (;;) {
    int running = 0;
    CURLMcode mc = cu().multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      end.failure = netError(NetKind::Network, cu().multi_strerror(mc));
      break;
    }
    int left = 0;
    while (CURLMsg* m = cu().multi_info_read(multi, &left)) {
      if (m->msg == CURLMSG_DONE) {
        end.finished = true;
        end.res = m->data.result;
      }
    }
    if (end.finished) break;
    if (wake.fired || ctx.Done()) {
      end.failure = ctx.Err();
      if (!end.failure) end.failure = base::ErrCanceled;
      break;
    }
    auto now = Clock::now();
    Clock::time_point due = now + std::chrono::seconds(1);
    if (base::Error e = phaseTimeout(h, x, lim, end.start, now, &connectedAt, &due)) {
      end.failure = e;
      break;
    }
    int waitMs = static_cast<int>(std::max<int64_t>(
        1, std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count() + 1));
    cu().multi_poll(multi, nullptr, 0, waitMs, nullptr);
  }
  ctx.RemoveCallback(cbID);
  return end;
}

// Takes the handle off its multi handle and drops what points into the
// request's own memory; returns the last status received.
int detachHandle(CURLM* multi, CURL* h) {
  long status = 0;
  cu().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  cu().multi_remove_handle(multi, h);
  cu().easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  cu().easy_setopt(h, CURLOPT_CONNECT_TO, nullptr);
  cu().easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  cu().easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, nullptr);
  cu().easy_setopt(h, CURLOPT_SOCKOPTDATA, nullptr);
  return static_cast<int>(status);
}

// The answer's failure, if any, from how the loop ended and what the
// callbacks saw. The first that applies wins: the loop's own failure, the
// context's end or deadline behind a libcurl failure, the answer's headers,
// the sink, the request body, the sink's stop, libcurl's failure, an answer
// without headers.
void outcome(const base::Context& ctx, const loopEnd& end, const exchange& x, const setup& s, Result* out) {
  base::Error failure = end.failure;
  CURLcode res = end.res;
  if (!failure && res != CURLE_OK && !x.stopped && !x.sinkErr && !x.headerErr && !x.bodyErr) {
    // The context's own time limit, as libcurl enforced it, or its end.
    bool deadline = res == CURLE_OPERATION_TIMEDOUT && s.timeoutMs > 0 &&
                    Clock::now() - end.start >= std::chrono::milliseconds(s.timeoutMs);
    if (ctx.Done())
      failure = ctx.Err();
    else if (deadline)
      failure = base::ErrDeadlineExceeded;
  }
  if (failure) {
    out->err = failure;
  } else if (x.headerErr) {
    out->err = x.headerErr;
  } else if (x.sinkErr) {
    out->err = x.sinkErr;
    out->fromSink = true;
  } else if (x.bodyErr) {
    out->err = x.bodyErr;
  } else if (res == CURLE_WRITE_ERROR && x.stopped) {
    out->stopped = true;
  } else if (res != CURLE_OK) {
    std::string text = s.errbuf[0] ? std::string(s.errbuf) : std::string(cu().easy_strerror(res));
    out->err = base::MakeError<NetError>(kindOf(res), static_cast<int>(res), text);
  } else if (!x.headersDone) {
    out->err = netError(NetKind::Network, "ответ без заголовков");
  }
}

}  // namespace

Result Pool::Do(const base::Context& ctx, const Request& req, Sink& sink) {
  Result out;
  if (base::Error e = ctx.Err()) {
    out.err = e;
    return out;
  }
  std::string why;
  if (!syslib::Curl(&why)) {
    out.err = base::NewError("HTTP недоступен: " + why);
    return out;
  }
  p_->shareCaches();
  auto c = p_->acquire(hostKey(req.url));
  if (!c->multi || !c->easy) {
    out.err = base::NewError("не удалось подготовить HTTP-запрос");
    return out;
  }
  CURL* h = c->easy;
  cu().easy_reset(h);
  exchange x;
  x.req = &req;
  x.sink = &sink;
  setup s;
  setTransportOptions(h, p_->limits, p_->env, p_->caches.share, req, s);
  setMessageOptions(h, req, x, s);
  setTimeLimit(h, ctx, s);

  cu().multi_add_handle(c->multi, h);
  loopEnd end = runTransfer(ctx, c->multi, h, x, p_->limits);
  out.status = detachHandle(c->multi, h);
  // Only a connection whose answer was read whole is used again.
  if (end.finished && end.res == CURLE_OK && !end.failure)
    p_->release(std::move(c));
  else
    c.reset();
  outcome(ctx, end, x, s, &out);
  return out;
}

}  // namespace httpx
