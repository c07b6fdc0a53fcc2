#include "client/transfer/http.h"

#include "pkg/base/format.h"

namespace transfer {

namespace {

// Receive and send buffers of a node transfer.
constexpr long kBufferSize = 256 * 1024;

}  // namespace

httpPool::httpPool(httpLimits limits) : pool_(std::make_unique<httpx::Pool>(limits)) {}

httpPool::~httpPool() = default;

base::Error httpPool::roundTrip(const base::Context& ctx, const httpRequest& req, httpSink& sink) {
  httpx::Request r;
  r.method = req.method;
  r.url = req.url;
  r.headers = req.headers;
  r.body = req.body;
  r.proxy = httpx::Proxy::None;  // nodes are reached directly, whatever the environment says
  r.http11 = true;
  r.bufferSize = kBufferSize;
  httpx::Result res = pool_->Do(ctx, r, sink);
  if (!res.err || res.fromSink) return res.err;
  return base::Errorf("%s %q: %w", req.method, req.url, res.err);
}

}  // namespace transfer
