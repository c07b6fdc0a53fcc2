// The publish job: turns a game-client folder (or one file, for a package of
// kind "file") into a new version of a package on the hub and puts the blobs
// the hub lacks onto the storage nodes, in steps the owner drives from the
// page. One Job per process; the application's service holds it and binds its
// page methods one to one:
//
//   PickPackageSource(kind) → path        PackageSource(packageID) → path
//   StartPublish(project, package, path)  ContinuePublish()
//   CancelPublish()                       PublishState() → PublishState
//
// Every change of the job goes to the page as "publish:state" with the
// PublishState record, through one ordered sending path: a state change is
// queued under the job's lock and the queue is sent in order outside it, so a
// snapshot taken before a cancel never reaches the page after the cancel's.
// Tasks (the scan, the upload, the notifications) run on background threads
// of their own; Wait joins them.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/publish/publisher.h"
#include "client/scan/index.h"
#include "client/scan/scan.h"
#include "client/workdirs/workdirs.h"
#include "pkg/apitypes/projects.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/base/sync.h"
#include "pkg/jsonx/record.h"

namespace publish {

// ---- what the page sees ----

struct SkippedFile {
  std::string Path;
  int64_t Size = 0;
  std::string Reason;
  std::string Kind;  // scan::Skipped's: "file" (the only one with a size), "folder", "other"
  bool operator==(const SkippedFile&) const = default;
};
JSONX_RECORD(SkippedFile, JSONX_F(Path, "path"), JSONX_F(Size, "size"), JSONX_F(Reason, "reason"),
             JSONX_F(Kind, "kind"));

struct ScanSummary {
  int64_t Files = 0;
  int64_t Bytes = 0;
  int64_t UniqueBytes = 0;   // stored sizes of the manifest's distinct blobs
  int64_t ContentBytes = 0;  // sizes of the distinct raw contents
  int64_t Hashed = 0;
  int64_t Reused = 0;
  std::vector<SkippedFile> Skipped;
  int64_t SkippedTotal = 0;
  std::map<std::string, int64_t> SkippedCount;
  int64_t SkippedBytes = 0;
  // Folders not looked into, too deep: apart from the files above.
  std::vector<std::string> TooDeep;
  int64_t TooDeepTotal = 0;
};
JSONX_RECORD(ScanSummary, JSONX_F(Files, "files"), JSONX_F(Bytes, "bytes"), JSONX_F(UniqueBytes, "uniqueBytes"),
             JSONX_F(ContentBytes, "contentBytes"), JSONX_F(Hashed, "hashed"), JSONX_F(Reused, "reused"),
             JSONX_F(Skipped, "skipped"), JSONX_F(SkippedTotal, "skippedTotal"),
             JSONX_F(SkippedCount, "skippedCount"), JSONX_F(SkippedBytes, "skippedBytes"),
             JSONX_F(TooDeep, "tooDeep"), JSONX_F(TooDeepTotal, "tooDeepTotal"));

struct UploadState {
  int64_t FilesTotal = 0;
  int64_t FilesDone = 0;
  int64_t BytesTotal = 0;
  int64_t BytesDone = 0;
  int64_t Speed = 0;
  std::string Current;
  bool Waiting = false;
  std::vector<std::string> Detour;
};
JSONX_RECORD(UploadState, JSONX_F(FilesTotal, "filesTotal"), JSONX_F(FilesDone, "filesDone"),
             JSONX_F(BytesTotal, "bytesTotal"), JSONX_F(BytesDone, "bytesDone"), JSONX_F(Speed, "speed"),
             JSONX_F(Current, "current"), JSONX_F(Waiting, "waiting"), JSONX_F(Detour, "detour"));

// Where the job stands. Scanning, Preparing and Uploading are the busy
// phases; Scanned waits for the owner to continue, Ready has every blob on
// the nodes.
enum class PublishPhase { Idle, Scanning, Preparing, Scanned, Uploading, Ready, Failed };
JSONX_ENUM(PublishPhase, {PublishPhase::Idle, "idle"}, {PublishPhase::Scanning, "scanning"},
           {PublishPhase::Preparing, "preparing"}, {PublishPhase::Scanned, "scanned"},
           {PublishPhase::Uploading, "uploading"}, {PublishPhase::Ready, "ready"}, {PublishPhase::Failed, "failed"});

struct PublishState {
  PublishPhase Phase = PublishPhase::Idle;
  int64_t ProjectID = 0;
  int64_t PackageID = 0;
  std::string Path;
  scan::Progress Scan;  // the scan's last report
  std::optional<ScanSummary> Summary;
  std::optional<apitypes::Version> Version;
  UploadState Upload;
  std::string Error;
  std::string ErrorDetail;
  bool CanResume = false;
};
JSONX_RECORD(PublishState, JSONX_F(Phase, "phase"), JSONX_F(ProjectID, "projectId"), JSONX_F(PackageID, "packageId"),
             JSONX_F(Path, "path"), JSONX_F(Scan, "scan"), JSONX_F(Summary, "summary"), JSONX_F(Version, "version"),
             JSONX_F(Upload, "upload"), JSONX_F(Error, "error"), JSONX_F(ErrorDetail, "errorDetail"),
             JSONX_F(CanResume, "canResume"));

// The event name of the job's state.
inline constexpr const char* kStateEvent = "publish:state";

// ---- what the job is given ----

struct JobDeps {
  std::shared_ptr<publish::Hub> Hub;            // the hub client (ClientHub)
  std::shared_ptr<publish::Projects> Projects;  // the hub client (ClientHub)
  std::shared_ptr<publish::Nodes> Nodes;        // the node client (ClientNodes)
  publish::Session Session;                     // the account manager's Do
  std::shared_ptr<workdirs::Store> Folders;     // remembered package folders
  std::string DataDir;                          // the hash caches live in its folder "scan"
  base::Logger Log;                             // the application log
  base::Context RunCtx = base::Context::Background();  // ends at shutdown
  // Sends one page event; the service passes it on when the window shell's
  // application exists. Called from one thread at a time, in order; it must
  // not call StartPublish, ContinuePublish or CancelPublish itself.
  std::function<void(const std::string& event, const std::string& json)> Emit;
  // The tray notification with the phase's text ("scanned", "ready",
  // "failed"); called on a thread of its own.
  std::function<void(const std::string& stage)> Notify;
  // The native picker on the main window: a file dialog when true, else a
  // folder dialog; "" when cancelled or failed.
  std::function<std::string(bool file)> PickPath;
  // Uploader settings (tests only; the service leaves them zero so that the
  // uploader's defaults apply). Hub, Nodes, Session and Log are ignored.
  Publisher Tuning;
};

// The page code and detail of a failure.
std::pair<std::string, std::string> publishError(const base::Error& err);

class Job {
 public:
  explicit Job(JobDeps deps);
  // Cancels the running task and waits for every background thread.
  ~Job();
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // ---- page methods ----
  std::string PickPackageSource(const std::string& kind);
  std::string PackageSource(int64_t packageID);
  // Errors "publish_busy", "invalid".
  base::Error StartPublish(int64_t projectID, int64_t packageID, const std::string& path);
  // Error "publish_nothing".
  base::Error ContinuePublish();
  void CancelPublish();
  PublishState State();

  // Scanning, preparing or uploading: the window hides instead of closing
  // and an application update waits.
  bool Busy();
  // Waits until every background task has ended.
  void Wait();

 private:
  struct runData;
  bool busyLocked() const;
  PublishState snapshotLocked() const;
  void queueLocked();
  void flush();
  bool setPublish(int64_t r, const std::function<void(PublishState&)>& change);
  void failPublish(const base::Context& ctx, int64_t r, const base::Error& err, bool resumable);
  void scanAndPrepare(base::Context ctx, int64_t r, int64_t projectID, int64_t packageID, std::string path);
  void uploadTask(base::Context ctx, int64_t r, int64_t versionID, std::shared_ptr<const scan::Result> res,
                  std::shared_ptr<scan::FileIndex> index);
  Publisher publisher() const;
  void spawn(std::function<void()> f);
  void notify(PublishPhase stage);

  JobDeps d_;

  std::mutex mu_;
  PublishState state_;
  base::CancelFunc cancel_;
  int64_t run_ = 0;
  std::shared_ptr<const scan::Result> res_;
  std::shared_ptr<scan::FileIndex> index_;
  std::string picked_;
  std::deque<std::string> outbox_;  // snapshots not yet sent, in order

  std::mutex sendMu_;  // the one sending path

  base::TaskSet tasks_;
};

}  // namespace publish
