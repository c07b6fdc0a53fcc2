/*
 * Turns a hub address and an API path into one HTTP exchange and sorts the outcome into success, a
 * transport error, an APIError or ErrNotHub. The address is checked and split into parts before
 * New builds a Client, and the parts are joined again for each request. A JSON call runs from
 * doWithin through send to exchange: exchange paces the request and streams the answer into a
 * sink, send judges size and status, doWithin decodes. Calls with other kinds of body enter lower
 * down, at send or exchange. The pacer, HTTP object and clock are set up in the constructor and
 * shared by the client's calls.
 */
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include "client/hubclient/calls.h"
#include "client/hubclient/hubclient.h"
#include "pkg/base/target.h"
#include "pkg/apitypes/common.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/base/unicode.h"
#include "pkg/jsonx/codec.h"
#include "pkg/urlx/urlx.h"

#ifndef TAVRIN_HUB_URL
#define TAVRIN_HUB_URL "https://hub.tavrin.app"
#endif

namespace hubclient {

const base::Error ErrNotHub = base::NewError("по адресу hub отвечает другая служба");
const char* const kDefaultHubURL = TAVRIN_HUB_URL;

// Falls back on the status, so an answer without a readable error record still has a text: status
// 502 with an empty message gives "hub ответил кодом 502".
std::string APIError::Message() const {
  if (!HubMessage.empty()) return HubMessage;
  return base::Sprintf("hub ответил кодом %d", Status);
}

// Goes by the hub's error code and not by status 401: a 401 whose body held no readable code gives
// false here.
bool IsUnauthorized(const base::Error& err) {
  const APIError* a = base::As<APIError>(err);
  return a && (a->Code == "unauthorized" || a->Code == "banned");
}

std::string ErrorCode(const base::Error& err) {
  const APIError* a = base::As<APIError>(err);
  return a ? a->Code : std::string();
}

// Zero stands for "no usable hint": either err holds no APIError or parseRetryAfter turned the
// header down.
Duration RetryAfter(const base::Error& err) {
  const APIError* a = base::As<APIError>(err);
  return a ? a->RetryAfter : Duration::zero();
}

// ---- addresses ----------------------------------------------------------------

std::string HubURL::String() const {
  std::string s = scheme + "://" + host;
  if (!port.empty()) s += ":" + port;
  return s + path;
}

namespace {

// The cast comes first because isalnum is undefined for negative values, which a plain char may
// hold. Bytes from 0x80 up are let through, so a host name in UTF-8 passes.
bool validHostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Takes an address apart with the hub's own rules on top of urlx: a scheme and
// a host are required, a host is a name of plain characters or a bracketed
// IPv6 literal, the path has no blank. False when it does not hold; *extras
// tells of user information, a query or a fragment.
bool parseURL(std::string_view s, HubURL* u, bool* extras) {
  urlx::URL p;
  if (!urlx::Parse(s, &p) || p.scheme.empty() || !p.opaque.empty()) return false;
  *extras = p.userInfo || p.hasQuery || p.fragment;
  std::string host = p.Hostname();
  if (host.empty()) return false;
  // The brackets are off for inet_pton and put back for the stored host: "[::1]:8080" is checked
  // as "::1" and kept as host "[::1]" with port "8080", so that String and urlFor can append
  // ":port" without ambiguity.
  if (p.host.starts_with("[")) {
    unsigned char buf[16];
    if (inet_pton(AF_INET6, host.c_str(), buf) != 1) return false;
    host = "[" + host + "]";
  } else {
    for (char c : host)
      if (!validHostChar(c)) return false;
  }
  for (char c : p.rawPath)
    if (c == ' ') return false;
  // *u is written last, so a refused address leaves it untouched; *extras may already be set by
  // then.
  u->scheme = std::move(p.scheme);
  u->host = std::move(host);
  u->port = p.Port();
  u->path = std::move(p.rawPath);
  return true;
}

}  // namespace

base::Error CheckURL(std::string_view text, HubURL* out) {
  std::string_view s = base::TrimSpace(text);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);

  HubURL u;
  bool extras = false;
  base::Error badForm =
      base::Errorf("адрес hub %q: нужен адрес вида %s", std::string(text), std::string(kDefaultHubURL));
  if (!parseURL(s, &u, &extras)) return badForm;
  if (extras) return base::Errorf("адрес hub %q: в адресе не должно быть логина, параметров и якоря", std::string(text));
  if (u.scheme == "https") {
  } else if (u.scheme == "http") {
    // Plain http is accepted for a loopback host alone, since requests can carry the session token
    // in a header.
    if (!urlx::IsLoopback(u.host)) return base::Errorf("адрес hub %q: %w", std::string(text), urlx::ErrPlainRemote);
  } else {
    return badForm;
  }
  if (out) *out = std::move(u);
  return {};
}

// ---- escaping ---------------------------------------------------------------------

std::string QueryEscape(std::string_view s) { return base::PercentEncode(s, {}, base::Blank::Plus); }

// A slash is not among the characters kept, so a value stays one path segment: "a/b" becomes
// "a%2Fb".
std::string PathEscape(std::string_view s) { return base::PercentEncode(s, "$&+:=@"); }

std::string EncodeQuery(const std::vector<std::pair<std::string, std::string>>& members) {
  auto sorted = members;
  // Sorting by key makes the text independent of the caller's order, and the stable sort keeps
  // repeated keys in the order given. {"os","linux"}, {"arch","x64"} gives "arch=x64&os=linux".
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string o;
  for (const auto& [k, v] : sorted) {
    if (!o.empty()) o += '&';
    o += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return o;
}

// ---- client ------------------------------------------------------------------------

base::Error New(std::string_view baseURL, std::string_view version, std::shared_ptr<Client>* out, Options opts) {
  HubURL u;
  if (base::Error e = CheckURL(baseURL, &u)) return e;
  *out = std::make_shared<Client>(std::move(u), base::UserAgent(version), std::move(opts));
  return {};
}

// The initializers of http_ read base_ and opts_, so both members must be declared before http_ in
// the class. caFile is passed on for a loopback hub and left empty for a remote one.
Client::Client(HubURL base, std::string userAgent, Options opts)
    : base_(std::move(base)), userAgent_(std::move(userAgent)), opts_(std::move(opts)),
      http_(std::make_unique<HTTP>(httpx::Env{urlx::IsLoopback(base_.host) ? opts_.caFile : "", {}})) {
  baseText_ = base_.String();
  // The default clock must be in place before the next step, because the pacer is built on
  // *opts_.clock. A null pace_ means that exchange does not wait.
  if (!opts_.clock) opts_.clock = &base::SystemClock();
  if (!urlx::IsLoopback(base_.host) || opts_.paceLoopback) pace_ = std::make_unique<pacer>(*opts_.clock);
}

namespace {

// Takes whole seconds from 1 to 86400 and gives zero for the rest: "120" is 120 s, while "0",
// "86401" and the date form of the header are all zero.
Duration parseRetryAfter(std::string v) {
  std::string_view s = v;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  if (s.starts_with("+")) s.remove_prefix(1);
  // At most 18 digits are read, a number that fits into int64_t.
  if (s.empty() || s.size() > 18) return {};
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size()) return {};
  if (n < 1 || n > 86400) return {};
  return std::chrono::seconds(n);
}

}  // namespace

std::string Client::urlFor(const std::string& path) const {
  // The query is split off before the path is cleaned and put back as it was, so cleaning cannot
  // alter an escaped value in it.
  size_t q = path.find('?');
  std::string p = path.substr(0, q);
  std::string url = base_.scheme + "://" + base_.host + (base_.port.empty() ? "" : ":" + base_.port) +
                    base::CleanPath(base_.path + "/" + p);
  if (q != std::string::npos) url += path.substr(q);
  return url;
}

base::Error Client::exchange(const base::Context& ctx, const std::string& method, const std::string& path,
                             const std::string& token, const std::string* body, const std::string& contentType,
                             Duration limit, size_t maxAnswer, BodySink& sink, HTTPResponse* resp) {
  // The limit runs from here, so time spent waiting in the pacer is taken from the same allowance
  // as the request itself.
  auto [rctx, cancel] = base::WithTimeout(ctx, limit);
  HTTPRequest req;
  req.method = method;
  req.url = urlFor(path);
  req.userAgent = userAgent_;
  req.body = body;
  req.headers.emplace_back("Accept", "application/json");
  if (body && !contentType.empty()) req.headers.emplace_back("Content-Type", contentType);
  // An empty token means a request without an Authorization header, as the public endpoints use
  // it.
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  if (opts_.onRequest) opts_.onRequest(RequestInfo{method, path, limit, maxAnswer, ctx.Remaining()});
  if (pace_) {
    if (base::Error e = pace_->wait(rctx)) {
      cancel();
      return e;
    }
  }
  // The test below takes a non-zero status as proof that the answer had begun, so callers pass a
  // fresh HTTPResponse.
  base::Error e = http_->Do(rctx, req, resp, sink);
  cancel();
  // The answer had begun (its status line arrived): the body broke off.
  if (e && resp->status != 0) return base::Errorf("чтение ответа hub: %w", e);
  return e;
}

namespace detail {

base::Error tooLarge() { return base::Errorf("%w: ответ неожиданно большой", ErrNotHub); }

base::Error apiErrorOf(const HTTPResponse& resp, std::string_view body) {
  apitypes::Error rec;
  std::string code, msg;
  // The fields are copied after a successful decode only; a body that is not an error record
  // leaves code and message empty, and the status alone describes the failure.
  if (!jsonx::Decode(body, rec, answerOptions())) {
    code = rec.Code;
    msg = rec.Message;
  }
  return base::MakeError<APIError>(resp.status, std::move(code), std::move(msg),
                                   parseRetryAfter(resp.Get("Retry-After")));
}

}  // namespace detail

base::Error Client::send(const base::Context& ctx, const std::string& method, const std::string& path,
                         const std::string& token, const std::string* body, const std::string& contentType,
                         Duration limit, size_t maxAnswer, std::string* answer, int64_t* status) {
  LimitSink sink(maxAnswer);
  HTTPResponse resp;
  if (base::Error e = exchange(ctx, method, path, token, body, contentType, limit, maxAnswer, sink, &resp)) return e;
  // Size is judged before status: an oversized error page comes back as ErrNotHub, with *status
  // left unset.
  if (sink.over()) return detail::tooLarge();
  if (status) *status = resp.status;
  if (resp.status < 200 || resp.status > 299) return detail::apiErrorOf(resp, sink.data());
  if (answer) *answer = std::move(sink.data());
  return {};
}

base::Error Client::doWithin(const base::Context& ctx, Duration limit, const std::string& method,
                             const std::string& path, const std::string& token,
                             const std::optional<std::string>& reqJSON,
                             const std::function<base::Error(std::string_view)>& decodeAns) {
  std::string answer;
  int64_t status = 0;
  const std::string* body = reqJSON ? &*reqJSON : nullptr;
  if (base::Error e = send(ctx, method, path, token, body, body ? "application/json" : "", limit, kMaxJSONAnswer,
                           &answer, &status))
    return e;
  // A 204 has no body to decode, so the caller's record keeps its initial values. Where call then
  // runs a check such as ID == 0, that answer is refused with ErrNotHub.
  if (decodeAns && status != 204) {
    if (base::Error e = decodeAns(answer)) return base::Errorf("%w: ответ не разобран: %v", ErrNotHub, e);
  }
  return {};
}

base::Error Client::Ping(const base::Context& ctx, apitypes::Ping* out, Duration* latency) {
  base::Clock& clock = *opts_.clock;
  base::MonoTime start = clock.Mono();
  apitypes::Ping rec;
  if (latency) *latency = Duration::zero();
  base::Error e = doWithin(ctx, kDefaultLimit, "GET", "/api/v1/ping", "", std::nullopt,
                           [&](std::string_view b) { return jsonx::Decode(b, rec, detail::answerOptions()); });
  if (e) return e;
  // The span covers the pacer's wait and the decoding as well as the network. On a failed call
  // *latency stays zero; a record that is not a hub's still gets its latency and *out, along with
  // ErrNotHub.
  if (latency) *latency = clock.Mono() - start;
  if (out) *out = rec;
  if (!rec.OK || rec.Service.empty()) return ErrNotHub;
  return {};
}

}  // namespace hubclient
