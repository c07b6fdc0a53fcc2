// A storage node for tests and benchmarks, on 127.0.0.1.
//
// It serves blobs from files on disk with real Range / If-Range semantics
// (the entity tag of a blob is its quoted hash), keeps upload state per hash
// in files of its own, counts the body bytes it serves, and records every
// request (method, path, headers). Each node can be scripted: the next blob,
// status or upload answers can be made to cut, stall, ignore a range, answer
// 416, send too much or wrong content, refuse the grant, redirect, answer
// any status with an error body, or read an upload slowly.
//
//   auto n = devhub::node::New(dir);
//   std::string hash = n->AddBlob(bytes);
//   n->PushBlob({.act = devhub::node::Act::Cut, .after = 1000});
//   client.Download(ctx, {n->Addr(1, "a")}, "grant", hash, bytes.size(), dest, {}, &res);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/apitypes/common.h"
#include "pkg/base/error.h"

namespace httplib {
class Server;
}

namespace devhub::node {

// What the node does with one blob request (GET .../v1/blobs/<hash>).
enum class Act {
  Serve,         // the blob, honouring Range and If-Range
  Cut,           // like Serve, but the connection is dropped after `after` body bytes
  Stall,         // like Serve, but after `after` body bytes nothing more is sent for `stall` (or until Release)
  IgnoreRange,   // the whole blob with 200, whatever the request asks
  Unsatisfiable, // 416
  Overlong,      // like Serve, with `extra` bytes more than the blob
  WrongContent,  // like Serve, with every byte inverted
  PartialAlways, // 206 with the whole blob, even to a request without a range
  Status,        // `status` with an error body {"error": code, "message": message} (none when both are empty)
  Redirect,      // 302 to `location`
  Hold,          // nothing at all for `stall` (or until Release), then Serve
};

struct Answer {
  Act act = Act::Serve;
  int64_t after = 0;
  int64_t extra = 4096;
  std::chrono::milliseconds stall{60000};
  int status = 0;
  std::string code{};
  std::string message{};
  std::string location{};
};

// What the node does with one upload status query (GET .../v1/uploads/<hash>).
enum class StatusAct {
  Report,  // the held state: {"offset": bytes held, "complete": ...}
  Status,  // `status` with an error body (none when code and message are empty)
  Body,    // 200 with `body` as it is
};

struct StatusAnswer {
  StatusAct act = StatusAct::Report;
  int status = 0;
  std::string code{};
  std::string message{};
  std::string body{};
};

// What the node does with one upload (PUT .../v1/blobs/<hash>).
enum class UploadAct {
  Accept,  // appends the body at "Upload-Offset" (409 when it is not the held size);
           // 201 and complete once the held bytes hash to the name, 422 when
           // they reach the expected size without matching, else 202
  Cut,     // keeps `after` body bytes, then gives up reading and answers 503
  Slow,    // like Accept, reading the body in small pieces with `pause` after each
  Status,  // reads and drops the body, then answers `status` with an error body
};

struct UploadAnswer {
  UploadAct act = UploadAct::Accept;
  int64_t after = 0;
  std::chrono::milliseconds pause{20};
  int status = 0;
  std::string code{};
  std::string message{};
};

// One request as the node saw it.
struct Request {
  int64_t seq = 0;  // the order of arrival over every node of the process
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  int64_t served = 0;  // body bytes of a blob answer sent so far
  // The value of the first header called name (without regard to case), or "".
  std::string Header(std::string_view name) const;
  bool Has(std::string_view name) const;
};

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "http://127.0.0.1:<port>".
  std::string URL() const;
  // The node as a grant lists it, with URL() (plus an optional path prefix).
  apitypes::NodeAddr Addr(int64_t id, const std::string& name, const std::string& prefix = "") const;

  // Stores data as a blob file in the node's folder; returns its hash.
  std::string AddBlob(std::string_view data);
  // Serves an existing file as the blob `hash` (not checked).
  void AddBlobFile(const std::string& hash, const std::string& path);
  // Whether the node serves the blob `hash` (added with AddBlob or AddBlobFile).
  bool Serves(const std::string& hash);

  // One-shot answers, used in order; once they are used up, the default
  // (SetBlob, SetStatus, SetUpload; Serve, Report and Accept at first).
  void PushBlob(const Answer& a);
  void SetBlob(const Answer& a);
  void PushStatus(const StatusAnswer& a);
  void SetStatus(const StatusAnswer& a);
  void PushUpload(const UploadAnswer& a);
  void SetUpload(const UploadAnswer& a);

  // Upload state: the bytes held for a hash and whether it is complete.
  void SetUploadState(const std::string& hash, std::string_view held, bool complete = false);
  // The size the node expects for an upload (a blob that reaches it without
  // matching its hash is refused with 422).
  void ExpectUpload(const std::string& hash, int64_t size);
  int64_t UploadHeld(const std::string& hash);
  bool UploadComplete(const std::string& hash);
  std::string UploadData(const std::string& hash);

  // Body bytes served to blob requests so far.
  int64_t BytesServed() const;
  // Body bytes taken from uploads so far.
  int64_t BytesReceived() const;
  // Uploads whose body the node is still reading.
  int UploadsOpen() const;
  std::vector<Request> Requests();
  // The requests whose method and path (without a prefix) match.
  std::vector<Request> Requests(const std::string& method, const std::string& kind);
  void ClearRequests();

  // Ends every stall and slow read at once.
  void Release();

  struct impl;
  explicit Server(std::unique_ptr<impl> p);

 private:
  std::unique_ptr<impl> p_;
};

// How a node serves.
struct Config {
  int threads = 32;       // requests served at once
  int recvBuffer = 0;     // the sockets' receive buffer in bytes (0: the system's); small
                          // to make a slow upload reader felt by the sender at once
  int keepAliveSec = 2;   // an idle connection is closed after this; a node that stops
                          // waits for its idle connections to end
};

// Starts a node on 127.0.0.1 at a free port, keeping its files in folder
// (created if missing).
base::Error New(const std::string& folder, std::unique_ptr<Server>* out, const Config& config = {});

}  // namespace devhub::node
