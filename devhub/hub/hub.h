// A fake hub for tests: a real HTTP server on 127.0.0.1 (a free port) with a
// route table, a recorder of every request and scriptable answers.
//
//   devhub::hub::Server hub;                          // listening at once
//   hub.Reply("GET", "/api/v1/me", Reply::JSON(200, R"({"user":{"id":7}})"));
//   hub.Handle("POST", "/api/v1/manage/projects/{project}/submit",
//              [&](const Request& r) { return Reply::JSON(200, details(r.Param("project"))); });
//   std::shared_ptr<hubclient::Client> c;
//   hubclient::New(hub.URL(), "1.0.0", &c);
//   ...
//   Recorded last = hub.Last();                       // method, raw target, headers, body
//
// Routes: a method ("*" for any) and a path pattern over the raw (still
// escaped) path: literal segments, "{name}" for one segment (Param gives it
// raw, ParamInt as a number) and a final "*" for any rest. Routes added later
// win over earlier ones, so a test can override a default. Unmatched requests
// get 404 with the hub's error body {"error":"not_found",...}. A ping route
// (GET /api/v1/ping) is installed by default.
//
// Answers: status, headers, body, a delay before answering, an oversize body
// of filler bytes streamed out, or a cut connection (headers promise a body
// that never fully arrives). Later work adds its own routes and keeps its
// state in the handlers' captures (guard it with its own mutex: handlers run
// on the server's threads).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace devhub::hub {

using Header = std::pair<std::string, std::string>;

// One request as it arrived.
struct Recorded {
  std::string method;
  std::string target;  // raw path and query, exactly as sent
  std::string path;    // raw path (before "?")
  std::string query;   // raw query (after "?"), empty when none
  bool hasQuery = false;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First value of a header (case-insensitive name), "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// A request handed to a route's handler.
struct Request : Recorded {
  std::map<std::string, std::string> params;  // "{name}" segments, raw
  std::string Param(const std::string& name) const;
  int64_t ParamInt(const std::string& name) const;  // 0 when not a number
};

struct Reply {
  int status = 200;
  std::vector<Header> headers;
  std::string body;
  std::string contentType = "application/json";
  std::chrono::milliseconds delay{0};  // wait before answering
  size_t oversize = 0;                 // > 0: answer this many filler bytes instead of body
  bool cut = false;                    // send the headers and part of the body, then close

  static Reply JSON(int status, std::string body);
  static Reply Text(int status, std::string body, std::string contentType = "text/html");
  // The hub's error body: {"error":code,"message":message}.
  static Reply Error(int status, const std::string& code, const std::string& message);
  static Reply Bytes(std::string body, std::string contentType = "application/octet-stream");
  Reply& With(std::string name, std::string value);
};

using Handler = std::function<Reply(const Request&)>;

class Server {
 public:
  Server();
  // Listens on that loopback port (0: a free one); Port() is below 1 when
  // the port could not be had.
  explicit Server(int port);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "http://127.0.0.1:<port>".
  std::string URL() const;
  int Port() const { return port_; }

  void Handle(const std::string& method, const std::string& pattern, Handler h);
  // A fixed answer for every request on the route.
  void Reply(const std::string& method, const std::string& pattern, struct Reply r);

  std::vector<Recorded> Requests() const;
  size_t Count() const;
  // The last request; an empty record when none arrived.
  Recorded Last() const;
  void ClearRequests();

  // Stops listening and ends pending delays; the destructor does it too.
  void Stop();

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segs;
    bool rest = false;
    Handler h;
  };
  bool match(const Route& r, const Recorded& req, Request* out) const;
  struct Reply dispatch(const Recorded& rec);
  void sleepFor(std::chrono::milliseconds d);

  std::unique_ptr<httplib::Server> svr_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<Route> routes_;
  std::vector<Recorded> requests_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
};

}  // namespace devhub::hub
