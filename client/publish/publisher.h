// The uploader: brings a scanned build onto the hub and the storage nodes.
//
//   publish::Publisher p{.Hub = hub, .Nodes = nodes, .Session = session};
//   apitypes::VersionCreated vc;
//   if (base::Error e = p.Prepare(ctx, packageID, result, &vc)) ...
//   apitypes::Version last;
//   if (base::Error e = p.Upload(ctx, vc.Version.ID, result, onProgress, &last)) ...
//
// Prepare sends the manifest, and the hub creates the version (or finds the
// one with the same manifest) and says how many blobs it lacks. Upload walks
// the hub's upload plan page by page, sends the blobs in parallel to the
// nodes the plan names, re-reads the version until the hub has taken them in
// and repeats until nothing is missing. Too-slow nodes are avoided for a
// while, idle passes wait with growing pauses, and a local file that changed
// stops everything at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/scan/scan.h"
#include "client/transfer/transfer.h"
#include "pkg/apitypes/publish.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/log.h"

namespace hubclient {
class Client;
}

namespace publish {

// "ответ сервера не соответствует папке сборки"
extern const base::Error ErrServerMismatch;
// "серверы хранения сейчас не принимают файлы"
extern const base::Error ErrNodesBusy;

// The hub calls of the uploader.
class Hub {
 public:
  virtual ~Hub() = default;
  virtual base::Error CreateVersion(const base::Context& ctx, const std::string& token, int64_t packageID,
                                    const std::string& manifest, apitypes::VersionCreated* out) = 0;
  virtual base::Error Version(const base::Context& ctx, const std::string& token, int64_t versionID,
                              apitypes::Version* out) = 0;
  virtual base::Error VersionUploads(const base::Context& ctx, const std::string& token, int64_t versionID,
                                     const std::string& after, const std::vector<int64_t>& avoid,
                                     apitypes::VersionUploadPlan* out) = 0;
};

// The node uploads of the uploader.
class Nodes {
 public:
  virtual ~Nodes() = default;
  virtual base::Error UploadPaced(const base::Context& ctx, const std::string& nodeURL, const std::string& grant,
                                  const std::string& sha256, int64_t size, base::ReaderAt& src,
                                  std::function<void(int64_t)> progress, const transfer::Pace& pace,
                                  int64_t* sent) = 0;
};

// The project read of the publish job (the package's rules and the project's limits).
class Projects {
 public:
  virtual ~Projects() = default;
  virtual base::Error ManagedProject(const base::Context& ctx, const std::string& token, int64_t projectID,
                                     apitypes::ProjectDetails* out) = 0;
};

// Runs a hub call with the session token (the account manager's Do).
using TokenFunc = std::function<base::Error(const std::string& token)>;
using Session = std::function<base::Error(const TokenFunc&)>;

// One upload progress report; "files" count blobs.
struct Progress {
  int64_t FilesTotal = 0;
  int64_t FilesDone = 0;
  int64_t BytesTotal = 0;
  int64_t BytesDone = 0;
  int64_t Speed = 0;  // bytes per second over the last 5 s
  std::string Current;
  bool Waiting = false;
  std::vector<std::string> Detour;  // names of the nodes avoided now
};

struct Publisher {
  std::shared_ptr<publish::Hub> Hub;
  std::shared_ptr<publish::Nodes> Nodes;
  publish::Session Session;
  const base::Logger* Log = nullptr;  // none: nowhere
  int Workers = 0;                    // 4
  int64_t Floor = 0;                  // 24576 bytes per second
  base::Duration Window{};            // 20 s
  base::Duration Bypass{};            // 10 min
  base::Duration Settle{};            // 700 ms
  base::Duration Retry{};             // 2 s
  base::Duration RetryMax{};          // 30 s
  int MaxIdle = 0;                    // 24
  base::Clock* Clock = nullptr;       // the system clock

  // A copy with every field that is 0 or less replaced by its default.
  Publisher defaults() const;

  // Creates (or finds) the version of the scanned build. *out holds whatever
  // record came back, also on failure.
  base::Error Prepare(const base::Context& ctx, int64_t packageID, const scan::Result& res,
                      apitypes::VersionCreated* out) const;
  // Uploads what the version lacks. *out is the last version record read.
  base::Error Upload(const base::Context& ctx, int64_t versionID, const scan::Result& res,
                     std::function<void(const Progress&)> progress, apitypes::Version* out) const;
};

// True for the errors that stop an upload at once: a changed or unreadable
// local file.
bool stops(const base::Error& err);

// The hub client and the node client as the uploader's interfaces.
class ClientHub : public Hub, public Projects {
 public:
  explicit ClientHub(std::shared_ptr<hubclient::Client> c) : c_(std::move(c)) {}
  base::Error CreateVersion(const base::Context& ctx, const std::string& token, int64_t packageID,
                            const std::string& manifest, apitypes::VersionCreated* out) override;
  base::Error Version(const base::Context& ctx, const std::string& token, int64_t versionID,
                      apitypes::Version* out) override;
  base::Error VersionUploads(const base::Context& ctx, const std::string& token, int64_t versionID,
                             const std::string& after, const std::vector<int64_t>& avoid,
                             apitypes::VersionUploadPlan* out) override;
  base::Error ManagedProject(const base::Context& ctx, const std::string& token, int64_t projectID,
                             apitypes::ProjectDetails* out) override;

 private:
  std::shared_ptr<hubclient::Client> c_;
};

class ClientNodes : public Nodes {
 public:
  explicit ClientNodes(transfer::Client c) : c_(std::move(c)) {}
  base::Error UploadPaced(const base::Context& ctx, const std::string& nodeURL, const std::string& grant,
                          const std::string& sha256, int64_t size, base::ReaderAt& src,
                          std::function<void(int64_t)> progress, const transfer::Pace& pace,
                          int64_t* sent) override {
    return c_.UploadPaced(ctx, nodeURL, grant, sha256, size, src, std::move(progress), pace, sent);
  }

 private:
  transfer::Client c_;
};

}  // namespace publish
