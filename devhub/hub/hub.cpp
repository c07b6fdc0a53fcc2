#include "devhub/hub/hub.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <nlohmann/json.hpp>

namespace devhub::hub {

namespace {

// Compares ASCII header names without regard to case. The casts matter because std::tolower is
// undefined for negative char values.
bool foldEq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Drops one leading slash and keeps empty segments, so "/a/b" gives {"a", "b"}, "/a/" gives {"a",
// ""} and "/" gives {""}. A trailing slash therefore makes a different path when routes are
// matched.
std::vector<std::string> splitPath(std::string_view p) {
  std::vector<std::string> out;
  size_t i = 0;
  if (p.starts_with("/")) i = 1;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    out.emplace_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

// The first of several equal names wins. An absent header and an empty one both give an empty
// string; HasHeader tells them apart.
std::string Recorded::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (foldEq(k, name)) return v;
  return {};
}

bool Recorded::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (foldEq(k, name)) return true;
  return false;
}

std::string Request::Param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

// The whole value must be a decimal number that fits: "42" gives 42, while "42x", an absent
// parameter and an overflow all give 0, the same as a real "0".
int64_t Request::ParamInt(const std::string& name) const {
  std::string v = Param(name);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size()) return 0;
  return n;
}

Reply Reply::JSON(int status, std::string body) {
  struct Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply Reply::Text(int status, std::string body, std::string contentType) {
  struct Reply r;
  r.status = status;
  r.body = std::move(body);
  r.contentType = std::move(contentType);
  return r;
}

Reply Reply::Error(int status, const std::string& code, const std::string& message) {
  return JSON(status, nlohmann::json{{"error", code}, {"message", message}}.dump());
}

Reply Reply::Bytes(std::string body, std::string contentType) {
  struct Reply r;
  r.body = std::move(body);
  r.contentType = std::move(contentType);
  return r;
}

// Appends rather than replaces, so a name may be given twice, and returns the same object for
// chaining.
Reply& Reply::With(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Server::Server() : Server(0) {}

Server::Server(int port) : svr_(std::make_unique<httplib::Server>()) {
  svr_->set_keep_alive_timeout(1);
  svr_->set_tcp_nodelay(true);
  svr_->set_read_timeout(5);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    Recorded rec;
    rec.method = req.method;
    rec.target = req.target;
    // Splits at the first '?'. With "/a?" hasQuery is true and query is empty, which differs from
    // "/a"; without a '?', substr takes the whole target.
    size_t q = rec.target.find('?');
    rec.path = rec.target.substr(0, q);
    if (q != std::string::npos) {
      rec.hasQuery = true;
      rec.query = rec.target.substr(q + 1);
    }
    for (const auto& [k, v] : req.headers) {
      // httplib adds these itself; they were not sent.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      rec.headers.emplace_back(k, v);
    }
    rec.body = req.body;
    {
      // The lock must end before dispatch and sleepFor, which take the same non-recursive mutex.
      std::lock_guard<std::mutex> l(mu_);
      requests_.push_back(rec);
    }
    // Inside Server the method Reply hides the type of that name, hence the "struct".
    struct Reply r = dispatch(rec);
    if (r.delay.count() > 0) sleepFor(r.delay);
    res.status = r.status;
    for (const auto& [k, v] : r.headers) res.set_header(k, v);
    // An oversize reply ignores the body and is streamed in pieces of at most 64 KiB: 100000 bytes
    // go out as 65536 and then 34464.
    if (r.oversize > 0) {
      size_t total = r.oversize;
      std::string ct = r.contentType;
      res.set_content_provider(total, ct, [total](size_t offset, size_t, httplib::DataSink& sink) {
        static const std::string filler(64 * 1024, 'x');
        size_t n = std::min(filler.size(), total - offset);
        return sink.write(filler.data(), n);
      });
    } else if (r.cut) {
      auto body = std::make_shared<std::string>(r.body);
      // Promises 1024 bytes more than exist: a 10-byte body is announced as 1034, and the second
      // call, at offset 10, breaks the transfer off.
      size_t promised = body->size() + 1024;
      res.set_content_provider(promised, r.contentType, [body](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset < body->size()) return sink.write(body->data() + offset, body->size() - offset);
        return false;  // close the connection with the body unfinished
      });
    } else if (!r.body.empty() || r.status != 204) {
      res.set_content(r.body, r.contentType);
    }
  };
  const std::string any = R"([\s\S]*)";
  svr_->Get(any, handler);
  svr_->Post(any, handler);
  svr_->Put(any, handler);
  svr_->Patch(any, handler);
  svr_->Delete(any, handler);
  svr_->Options(any, handler);
  // Port 0 takes any free port. If binding fails, port_ is not positive and no thread is started.
  if (port == 0)
    port_ = svr_->bind_to_any_port("127.0.0.1");
  else
    port_ = svr_->bind_to_port("127.0.0.1", port) ? port : -1;
  if (port_ > 0) {
    thread_ = std::thread([this] { svr_->listen_after_bind(); });
    // The listener starts at once; the bound only ends a hang (a busy
    // machine can take seconds to schedule a new thread).
    for (auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
         !svr_->is_running() && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Handle("GET", "/api/v1/ping", [](const Request&) {
    return Reply::JSON(200, R"({"ok":true,"service":"tavrin-hub","version":"dev","time":"2026-01-01T00:00:00Z"})");
  });
}

Server::~Server() { Stop(); }

// The flag is set and the waiters woken before the join, because a handler still in a delayed
// reply would otherwise hold up the shutdown. A second call finds no joinable thread and does no
// harm.
void Server::Stop() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  if (svr_) svr_->stop();
  if (thread_.joinable()) thread_.join();
}

void Server::sleepFor(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> l(mu_);
  // The wait releases mu_, so other requests go on meanwhile, and it returns at once when
  // stopping_ is already set.
  stopCv_.wait_for(l, d, [this] { return stopping_; });
}

std::string Server::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void Server::Handle(const std::string& method, const std::string& pattern, Handler h) {
  Route r;
  r.method = method;
  r.segs = splitPath(pattern);
  if (!r.segs.empty() && r.segs.back() == "*") {
    r.rest = true;
    r.segs.pop_back();
  }
  r.h = std::move(h);
  std::lock_guard<std::mutex> l(mu_);
  routes_.push_back(std::move(r));
}

void Server::Reply(const std::string& method, const std::string& pattern, struct Reply r) {
  Handle(method, pattern, [r](const Request&) { return r; });
}

// Fills `out` only on a full match, so a failed try leaves nothing behind for the next route.
// "/p/{id}" against "/p/7" gives params id = "7"; an empty segment never fills a placeholder. What
// a rest route matched beyond its segments is not put in params.
bool Server::match(const Route& r, const Recorded& req, Request* out) const {
  if (r.method != "*" && r.method != req.method) return false;
  std::vector<std::string> segs = splitPath(req.path);
  if (r.rest ? segs.size() < r.segs.size() : segs.size() != r.segs.size()) return false;
  std::map<std::string, std::string> params;
  for (size_t i = 0; i < r.segs.size(); i++) {
    const std::string& p = r.segs[i];
    if (p.size() >= 2 && p.front() == '{' && p.back() == '}') {
      if (segs[i].empty()) return false;
      params[p.substr(1, p.size() - 2)] = segs[i];
    } else if (p != segs[i]) {
      return false;
    }
  }
  static_cast<Recorded&>(*out) = req;
  out->params = std::move(params);
  return true;
}

Reply Server::dispatch(const Recorded& rec) {
  Handler h;
  Request req;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Searched from the back so that a later route overrides an earlier one for the same path, the
    // built-in ping included.
    for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
      if (match(*it, rec, &req)) {
        // Copied so it can be called after the lock is gone; a handler may then add routes or read
        // the recorded requests without deadlock.
        h = it->h;
        break;
      }
    }
  }
  if (!h) return Reply::Error(404, "not_found", "нет такого пути: " + rec.path);
  return h(req);
}

std::vector<Recorded> Server::Requests() const {
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}

size_t Server::Count() const {
  std::lock_guard<std::mutex> l(mu_);
  return requests_.size();
}

Recorded Server::Last() const {
  std::lock_guard<std::mutex> l(mu_);
  // Gives an empty Recorded when nothing has been received since the start or the last
  // ClearRequests.
  return requests_.empty() ? Recorded{} : requests_.back();
}

void Server::ClearRequests() {
  std::lock_guard<std::mutex> l(mu_);
  requests_.clear();
}

}  // namespace devhub::hub
