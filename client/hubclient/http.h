// The hub client's use of the shared HTTP layer (pkg/httpx).
//
// One HTTP object serves any number of threads; successive requests to the
// hub reuse kept-alive connections and the DNS and TLS-session caches. TLS
// certificates and host names are always verified and redirects are never
// followed: a 3xx answer comes back like any other. What is the hub's own:
// the environment's proxy applies, except to loopback addresses and the
// hosts the user excluded.
//
// Each exchange is bounded by its context: its deadline becomes the transfer's
// time limit and cancelling it aborts the transfer at once.
//
// Failures of the transport are NetError values that tell name resolution,
// time-outs and other network failures apart; a transfer stopped by its
// context returns the context's error (wrapped, so base::Is finds
// base::ErrDeadlineExceeded or base::ErrCanceled).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/httpx/capped.h"
#include "pkg/httpx/httpx.h"

namespace hubclient {

// Transport failures: "Get \"https://hub/api/v1/ping\": <what happened>".
using NetKind = httpx::NetKind;
using NetError = httpx::NetError;

using Header = std::pair<std::string, std::string>;

struct HTTPRequest {
  std::string method;  // "GET", "POST", ...
  std::string url;     // absolute, already escaped
  std::vector<Header> headers;
  const std::string* body = nullptr;  // nullptr: no body at all
  std::string userAgent;
};

struct HTTPResponse {
  long status = 0;
  std::vector<Header> headers;  // names as sent
  bool stopped = false;         // the body sink asked to stop reading

  // The first value of a header, matched without regard to case.
  std::string Get(std::string_view name) const;
};

// Receives the answer's body as it arrives. Returning false stops the
// transfer (the exchange then ends without error, with `stopped` set).
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual bool Write(long status, std::string_view chunk) = 0;
};

// Collects at most `limit` bytes and stops the transfer when more arrive
// (`over` tells so); used for answers read whole with a cap.
class LimitSink : public BodySink {
 public:
  explicit LimitSink(size_t limit) : body_(limit) {}
  bool Write(long, std::string_view chunk) override { return body_.Append(chunk.data(), chunk.size()); }
  std::string& data() { return body_.data(); }
  bool over() const { return body_.over(); }

 private:
  httpx::CappedBody body_;
};

// The hosts that never go through the environment's proxy: the user's
// no_proxy (or NO_PROXY) entries and the loopback addresses.
std::string noProxyList();

class HTTP {
 public:
  // `env`: the connections' environment (a CA file for a loopback test hub).
  explicit HTTP(httpx::Env env = {});
  ~HTTP();
  HTTP(const HTTP&) = delete;
  HTTP& operator=(const HTTP&) = delete;

  // One exchange. The answer's status and headers go to `resp`, its body to
  // `sink`. The error is a NetError, the context's error (wrapped) or a
  // failure to set up the request.
  base::Error Do(const base::Context& ctx, const HTTPRequest& req, HTTPResponse* resp, BodySink& sink);

 private:
  httpx::Pool pool_;
};

}  // namespace hubclient
