// The node client's use of the shared HTTP layer (pkg/httpx): its transport
// limits, HTTP/1.1 only and never a proxy.
//
// One httpPool keeps the idle connections of every thread that talks to
// nodes: at most 8 idle connections per host, closed when idle for longer
// than a minute. A request is cancelled at once when its context ends: the
// transfer is abandoned and its connection closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/httpx/httpx.h"

namespace transfer {

// Transport limits of the node client.
struct httpLimits : httpx::Limits {
  httpLimits() {
    connect = std::chrono::seconds(10);         // TCP connection set-up
    tlsHandshake = std::chrono::seconds(10);    // TLS handshake after connecting
    responseHeader = std::chrono::seconds(30);  // end of sending → answer headers
    keepAlive = std::chrono::seconds(30);       // TCP keep-alive probe interval
    idle = std::chrono::seconds(60);            // an idle connection is closed after this
  }
};

using httpHeader = httpx::Header;
using httpBody = httpx::Body;
using httpSink = httpx::Sink;

struct httpRequest {
  std::string method;
  std::string url;
  std::vector<httpHeader> headers;
  httpBody* body = nullptr;  // none: a request without a body
};

class httpPool {
 public:
  explicit httpPool(httpLimits limits);
  ~httpPool();
  httpPool(const httpPool&) = delete;
  httpPool& operator=(const httpPool&) = delete;

  // Sends the request and hands its answer to sink. Returns the sink's or
  // the body's failure, or a transport failure (one that wraps the context's
  // error when the context ended the request). Safe for concurrent use.
  base::Error roundTrip(const base::Context& ctx, const httpRequest& req, httpSink& sink);

 private:
  std::unique_ptr<httpx::Pool> pool_;
};

}  // namespace transfer
