// The HTTP exchange on libcurl, shared by every client of the program.
//
// A Pool keeps idle connections per scheme, host and port for any number of
// threads. A request takes an idle connection of its host (or opens one),
// runs on the calling thread and hands the connection back when its answer
// has been read whole; a failed or abandoned transfer closes its connection.
// The pool keeps at most Limits::maxIdlePerHost idle connections per host and
// closes those idle for longer than Limits::idle. The DNS and TLS-session
// caches are shared by all connections of a pool.
//
// What every request gets, whoever sends it:
//   - TLS certificates and host names are always verified; redirects are never
//     followed (a 3xx answer comes back like any other);
//   - the context bounds the exchange: its deadline is the transfer's time
//     limit and its end aborts the transfer at once;
//   - the time limits of the pool for connecting, the TLS handshake and the
//     answer's headers (each zero: none);
//   - the answer's headers are parsed once for the sink: an answer that states
//     two different Content-Length values, or whose headers pass
//     kMaxHeaderBytes, is a failed read the sink never sees;
//   - libcurl's failures come back as NetError values that tell name
//     resolution, time-outs and other network failures apart.
//
// What stays with the caller: the proxy rule, the protocols, the HTTP
// version, what the body sink keeps (its caps) and what the answer means.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace httpx {

// What kind of transport failure a NetError is.
enum class NetKind {
  DNS,      // the host name did not resolve
  Timeout,  // a time limit of the transport passed
  Network,  // anything else: refused, reset, TLS failure, broken answer
};

// A transport failure.
class NetError : public base::ErrorNode {
 public:
  NetError(NetKind kind, int curlCode, std::string message)
      : kind_(kind), code_(curlCode), message_(std::move(message)) {}
  NetKind kind() const { return kind_; }
  int curlCode() const { return code_; }
  bool Timeout() const { return kind_ == NetKind::Timeout; }
  std::string Message() const override { return message_; }
  // A time-out counts as base::ErrDeadlineExceeded.
  bool Matches(const base::Error& target) const override;

 private:
  NetKind kind_;
  int code_;
  std::string message_;
};

// The most header bytes one answer may carry (status line included).
inline constexpr size_t kMaxHeaderBytes = 1 << 20;

struct Header {
  std::string name;
  std::string value;
};

// The value of the first header called name (without regard to case), or "".
std::string HeaderValue(const std::vector<Header>& headers, std::string_view name);

// The time limits and idle rules of a pool; a zero duration sets no limit.
struct Limits {
  base::Duration connect{};         // TCP connection set-up
  base::Duration tlsHandshake{};    // TLS handshake after connecting
  base::Duration responseHeader{};  // end of sending → answer headers
  base::Duration keepAlive{};       // TCP keep-alive probe interval
  base::Duration idle{};            // an idle connection is closed after this
  int maxIdlePerHost = 8;
};

// The body of a request, read while it is sent.
class Body {
 public:
  virtual ~Body() = default;
  // The exact number of bytes the body holds (sent as Content-Length).
  virtual int64_t length() const = 0;
  // Fills buf with up to n bytes; *got = 0 only at the end. A failure aborts
  // the request with it.
  virtual base::Error read(char* buf, size_t n, size_t* got) = 0;
  // Starts the body again from its beginning, for a request that libcurl
  // resends on a fresh connection; false when it cannot.
  virtual bool rewind() { return false; }
};

// Receives the answer of a request, on the calling thread.
class Sink {
 public:
  virtual ~Sink() = default;
  // Called once with the final answer's status and headers (names as sent).
  // A failure ends the request with it.
  virtual base::Error headers(int status, const std::vector<Header>& headers) = 0;
  // Called with each piece of the body, in order. A failure ends the request
  // with it; *stop = true ends it without failure (the rest is not read).
  virtual base::Error body(const char* data, size_t n, bool* stop) = 0;
};

enum class Proxy {
  Environment,  // the environment's proxy variables, as libcurl reads them
  None,         // never a proxy, whatever the environment says
};

struct Request {
  std::string method;  // "GET", "PUT", ...
  std::string url;     // absolute, already escaped
  std::vector<Header> headers;
  // The body, if any: streamed from `body`, or held whole in `data`. Without
  // either a GET (or any other method) goes out without a body.
  Body* body = nullptr;
  const std::string* data = nullptr;
  std::string userAgent;
  std::string protocols = "http,https";
  Proxy proxy = Proxy::Environment;
  // With Proxy::Environment and not empty: the hosts that bypass the proxy,
  // in place of the list libcurl would take from the environment.
  std::string noProxy;
  bool http11 = false;  // HTTP/1.1 only
  long bufferSize = 0;  // receive and send buffers; 0: libcurl's own
};

// What the connections of a pool run on, given to the Pool once: the CA file
// the servers are checked against (empty: the system's), and curl
// "HOST:PORT:ADDR:PORT" entries that send connections elsewhere (none: each
// host at its own address). The empty one is the real network.
struct Env {
  std::string caFile;
  std::vector<std::string> connectTo;
};

// How an exchange ended.
struct Result {
  // The failure, if any. It is the sink's own failure as it returned it when
  // `fromSink` is set; otherwise a failure of the exchange: a NetError, the
  // context's error, or the request body's failure.
  base::Error err;
  bool fromSink = false;
  bool stopped = false;  // the sink ended the transfer on purpose
  int status = 0;        // the last status received, 0 for none
};

class Pool {
 public:
  explicit Pool(Limits limits = {}, Env env = {});
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Sends the request and hands its answer to sink. Safe for concurrent use.
  Result Do(const base::Context& ctx, const Request& req, Sink& sink);

  // Idle connections kept right now (for tests).
  int IdleCount();

 private:
  struct conn;
  struct impl;
  std::unique_ptr<impl> p_;
};

}  // namespace httpx
