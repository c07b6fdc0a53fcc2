// The HTTP layer of the node client, on libcurl.
//
// One httpPool keeps the idle connections of every thread that talks to
// nodes. A request takes a connection of the same host from the pool (or
// opens one), runs on the calling thread, and hands the connection back
// when the answer has been read; the pool keeps at most 8 idle connections
// per host and closes those idle for longer than a minute.
//
// A request is cancelled at once when its context ends: the transfer loop
// is woken, the transfer abandoned and its connection closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace transfer {

// Transport limits of the node client.
struct httpLimits {
  base::Duration connect = std::chrono::seconds(10);         // TCP connection set-up
  base::Duration tlsHandshake = std::chrono::seconds(10);    // TLS handshake after connecting
  base::Duration responseHeader = std::chrono::seconds(30);  // end of sending → answer headers
  base::Duration keepAlive = std::chrono::seconds(30);       // TCP keep-alive probe interval
  base::Duration idle = std::chrono::seconds(60);            // an idle connection is closed after this
  int maxIdlePerHost = 8;
};

struct httpHeader {
  std::string name;
  std::string value;
};

// The body of a request, read while it is sent.
class httpBody {
 public:
  virtual ~httpBody() = default;
  // The exact number of bytes the body holds (sent as Content-Length).
  virtual int64_t length() const = 0;
  // Fills buf with up to n bytes; *got = 0 only at the end. A failure aborts
  // the request with it.
  virtual base::Error read(char* buf, size_t n, size_t* got) = 0;
  // Starts the body again from its beginning, for a request that the HTTP
  // layer resends on a fresh connection; false when it cannot.
  virtual bool rewind() { return false; }
};

// Receives the answer of a request, on the calling thread.
class httpSink {
 public:
  virtual ~httpSink() = default;
  // Called once with the final answer's status and headers. A failure ends
  // the request with it.
  virtual base::Error headers(int status, const std::vector<httpHeader>& headers) = 0;
  // Called with each piece of the body, in order. A failure ends the request
  // with it; *stop = true ends it without failure (the rest is not read).
  virtual base::Error body(const char* data, size_t n, bool* stop) = 0;
};

struct httpRequest {
  std::string method;
  std::string url;
  std::vector<httpHeader> headers;
  httpBody* body = nullptr;  // none: a request without a body
};

// The value of the first header called name (without regard to case), or "".
std::string headerValue(const std::vector<httpHeader>& headers, std::string_view name);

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

  // Idle connections kept right now (for tests).
  int idleCount();

 private:
  struct conn;
  struct impl;
  std::unique_ptr<impl> p_;
};

}  // namespace transfer
