// The HTTP client of the storage nodes.
//
// Storage nodes hold content-addressed blobs (named by the lower-case
// hexadecimal SHA-256 of their bytes) and serve and accept them under a
// short-lived grant, a bearer token that the hub issues together with the
// nodes to use. One Client serves the whole process: the library's download
// workers, the self-updater and the publisher's uploads, all at once.
//
// Downloads resume: the bytes received so far sit in the destination path
// with ".tvnpart" appended, and the next request (to the same node, another
// node or in a later call) asks only for the rest with "Range"/"If-Range".
// Uploads resume from the offset the node reports. Nothing of a blob is ever
// held in memory: downloads stream to the partial file, uploads read their
// source in place.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/apitypes/common.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/io.h"
#include "pkg/jsonx/record.h"

namespace transfer {

// A node refused the grant (codes grant_expired, grant_invalid): a new grant is needed.
extern const base::Error ErrGrantExpired;
// A node answered an upload with 422: the content did not match the hash.
extern const base::Error ErrBadHash;
// No node delivered the blob (or the node list was empty).
extern const base::Error ErrNoNode;
// Every cycle of a download delivered content with the wrong digest or size.
extern const base::Error ErrHashMismatch;
// A paced upload fell below its minimum speed.
extern const base::Error ErrNodeSlow;
// An upload request was cut by the stall watchdog.
extern const base::Error ErrStalled;

// An error answer of a node: its HTTP status and the "error" and "message"
// members of its JSON body (empty when there were none). The text names the
// status and the message, never the code; callers match the code.
class NodeError : public base::ErrorNode {
 public:
  NodeError(int status, std::string code, std::string message)
      : Status(status), Code(std::move(code)), NodeMessage(std::move(message)) {}
  std::string Message() const override;

  int Status = 0;
  std::string Code;
  std::string NodeMessage;
};

// The callbacks of one download, called on the downloading thread, in the
// order of the body; either may be empty.
struct Watch {
  // Every chunk of body data read from a node, with its size (always > 0).
  std::function<void(int)> Received;
  // Once for every node answer whose body is about to be written to the
  // partial file.
  std::function<void(const apitypes::NodeAddr&)> Node;
};

// What one download did; filled in on failure too.
struct Downloaded {
  apitypes::NodeAddr Node;  // the last node that delivered at least one byte
  int64_t Received = 0;     // body bytes read over all requests, discarded ones included
  int Tried = 0;            // node requests made
};

// The minimum-speed rule of an upload: at least Floor bytes per second over
// every Window of sending time. Off unless both are above 0.
struct Pace {
  int64_t Floor = 0;
  base::Duration Window{};
  bool on() const { return Floor > 0 && Window > base::Duration::zero(); }
};

// A node's answer about one blob upload.
struct UploadStatus {
  int64_t Offset = 0;     // bytes of the blob the node holds: where the next upload continues
  bool Complete = false;  // the node holds the whole blob
};
JSONX_RECORD(UploadStatus, JSONX_F(Offset, "offset"), JSONX_F(Complete, "complete"));

// Settings that only tests change; New uses these defaults.
struct Options {
  // A request whose body does not move for this long is cut.
  base::Duration Stall = std::chrono::seconds(45);
  // The clock of the waits between upload attempts and of the pace meter;
  // none means the system clock.
  base::Clock* Clock = nullptr;
  // The time limit of one upload status query.
  base::Duration StatusTimeout = std::chrono::seconds(30);
  // Time limits of the transport.
  base::Duration Connect = std::chrono::seconds(10);
  base::Duration TLSHandshake = std::chrono::seconds(10);
  base::Duration ResponseHeader = std::chrono::seconds(30);
  base::Duration IdleConn = std::chrono::seconds(60);
};

// The node client. Copies share one connection pool; safe for concurrent use.
class Client {
 public:
  // Fetches one blob from the nodes (in the caller's order of preference)
  // into dest, resuming dest + ".tvnpart", failing over between the nodes
  // and checking the SHA-256. *out (may be null) is filled in also on failure.
  base::Error DownloadWatched(const base::Context& ctx, const std::vector<apitypes::NodeAddr>& nodes,
                              const std::string& grant, const std::string& sha256, int64_t size,
                              const std::string& dest, const Watch& watch, Downloaded* out) const;

  // DownloadWatched with only a progress function (the byte count of every chunk).
  base::Error Download(const base::Context& ctx, const std::vector<apitypes::NodeAddr>& nodes,
                       const std::string& grant, const std::string& sha256, int64_t size,
                       const std::string& dest, std::function<void(int)> progress, Downloaded* out) const;

  // Uploads one blob to the node at nodeURL, from the offset the node
  // reports, reading src in place; at most 6 attempts. progress (may be
  // empty) gets the byte count of every chunk read for sending, possibly on
  // another thread. With pace on, an upload slower than the floor is given
  // up with ErrNodeSlow. *sent (may be null) counts the bytes read into
  // request bodies over all attempts.
  base::Error UploadPaced(const base::Context& ctx, const std::string& nodeURL, const std::string& grant,
                          const std::string& sha256, int64_t size, base::ReaderAt& src,
                          std::function<void(int64_t)> progress, const Pace& pace, int64_t* sent) const;

  // UploadPaced without a pace rule.
  base::Error Upload(const base::Context& ctx, const std::string& nodeURL, const std::string& grant,
                     const std::string& sha256, int64_t size, base::ReaderAt& src,
                     std::function<void(int64_t)> progress, int64_t* sent) const;

  // "TavrinDesktop/<version> (<system>; <processor>)".
  const std::string& UserAgent() const;

  struct impl;
  explicit Client(std::shared_ptr<impl> p) : p_(std::move(p)) {}

 private:
  std::shared_ptr<impl> p_;
};

// The node client for the application's version. It cannot fail.
Client New(const std::string& version);
// The same with settings of its own (tests shorten the limits).
Client NewWithOptions(const std::string& version, const Options& opts);


}  // namespace transfer
