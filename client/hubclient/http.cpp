#include "client/hubclient/http.h"

#include <cstdlib>

#include "pkg/base/format.h"
#include "pkg/base/unicode.h"

namespace hubclient {

std::string HTTPResponse::Get(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (base::EqualFold(k, name)) return v;
  return {};
}

namespace {

// Go's method names in error texts: "Get", "Post", ...
std::string methodWord(const std::string& m) {
  if (m.empty()) return m;
  std::string w = base::ToLower(m);
  w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
  return w;
}

// Idle connections kept to the hub; they are not closed on a timer.
httpx::Limits hubLimits() {
  httpx::Limits l;
  l.maxIdlePerHost = 8;
  return l;
}

// Hands the answer to the response and the hub's body sink.
class answerSink : public httpx::Sink {
 public:
  answerSink(HTTPResponse* resp, BodySink* body) : resp_(resp), body_(body) {}
  base::Error headers(int status, const std::vector<httpx::Header>& hdrs) override {
    status_ = status;
    resp_->headers.clear();
    for (const auto& h : hdrs) resp_->headers.emplace_back(h.name, h.value);
    return {};
  }
  base::Error body(const char* data, size_t n, bool* stop) override {
    if (!body_->Write(status_, std::string_view(data, n))) *stop = true;
    return {};
  }

 private:
  HTTPResponse* resp_;
  BodySink* body_;
  long status_ = 0;
};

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

HTTP::HTTP(httpx::Env env) : pool_(hubLimits(), std::move(env)) {}
HTTP::~HTTP() = default;

base::Error HTTP::Do(const base::Context& ctx, const HTTPRequest& req, HTTPResponse* resp, BodySink& sink) {
  std::string prefix = base::Sprintf("%s %q: ", methodWord(req.method), req.url);
  *resp = HTTPResponse{};

  httpx::Request r;
  r.method = req.method;
  r.url = req.url;
  for (const auto& [k, v] : req.headers) r.headers.push_back({k, v});
  // A POST, PUT or PATCH without a body still states its length (zero).
  static const std::string empty;
  r.data = req.body;
  if (!r.data && (req.method == "POST" || req.method == "PUT" || req.method == "PATCH")) r.data = &empty;
  r.userAgent = req.userAgent;
  // The environment's proxy applies to the hub, but never to a loopback
  // address nor to the hosts the user excluded.
  r.proxy = httpx::Proxy::Environment;
  r.noProxy = noProxyList();

  answerSink answer(resp, &sink);
  httpx::Result res = pool_.Do(ctx, r, answer);
  resp->status = res.status;
  if (res.stopped) {
    resp->stopped = true;
    return {};
  }
  if (!res.err) return {};
  if (const auto* n = base::As<NetError>(res.err))
    return base::MakeError<NetError>(n->kind(), n->curlCode(), prefix + n->Message());
  return base::Errorf("%s%w", prefix, res.err);
}

}  // namespace hubclient
