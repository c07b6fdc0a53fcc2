/*
 * Publishes a folder or a single file in two background steps: scanning it and preparing a
 * version, then uploading the missing blobs when the page continues. StartPublish and
 * ContinuePublish raise run_ and give the new number to their task; setPublish drops changes that
 * carry an older number, so a cancelled task cannot alter a later run's state. Changes are encoded
 * into outbox_ under mu_ and sent by flush after mu_ is released. The scan result and index kept
 * by the first step are what the second one uploads from.
 */
#include "client/publish/job.h"

#include <sys/stat.h>

#include "client/account/account.h"
#include "client/hubclient/pageerror.h"
#include "pkg/base/files.h"
#include "pkg/base/format.h"
#include "pkg/jsonx/codec.h"
#include "pkg/manifest/pattern.h"

namespace publish {

namespace {

base::Error code(const char* c) { return base::NewError(c); }

// A package of one file is picked and scanned as that file; any other kind,
// one this program does not know included, as a folder.
bool oneFile(std::string_view kind) {
  return jsonx::TextAs<apitypes::PackageKind>(kind) == apitypes::PackageKind::File;
}

}  // namespace

// Turns an error into a code and a detail for the page. Errors that carry a path are tested first
// so the path becomes the detail. Other text is split at its first ": ", so "a: b: c" gives "a"
// and "b: c", and text without a separator is all code.
std::pair<std::string, std::string> publishError(const base::Error& err) {
  if (const auto* ce = base::As<scan::ChangedError>(err)) return {"file_changed", ce->Path};
  if (const auto* fe = base::As<scan::FileError>(err)) return {"file_unreadable", fe->Path};
  if (base::Is(err, scan::ErrNotFolder)) return {"not_folder", ""};
  if (base::Is(err, scan::ErrNotFile)) return {"not_file", ""};
  if (base::Is(err, scan::ErrFolderEmpty)) return {"folder_empty", ""};
  if (base::Is(err, scan::ErrTooManyFiles)) return {"too_many_files", ""};
  if (base::Is(err, scan::ErrBadName)) return {"bad_file_name", ""};
  if (base::Is(err, ErrNodesBusy)) return {"nodes_busy", ""};
  if (base::Is(err, ErrServerMismatch) || base::Is(err, manifest::ErrPattern)) return {"internal", ""};
  if (err.Message() == "not_found") return {"not_found", ""};
  std::string text = hubclient::LibError(err, account::Code(err)).Message();
  size_t sep = text.find(": ");
  if (sep == std::string::npos) return {text, ""};
  return {text.substr(0, sep), text.substr(sep + 2)};
}

Job::Job(JobDeps deps) : d_(std::move(deps)) {}

// Raising run_ makes late state changes of the cancelled tasks fall away. The wait must come after
// mu_ is released, because the tasks take it before they end.
Job::~Job() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (cancel_) cancel_();
    run_++;
  }
  Wait();
}

// ---- state ----

bool Job::busyLocked() const {
  return state_.Phase == PublishPhase::Scanning || state_.Phase == PublishPhase::Preparing ||
         state_.Phase == PublishPhase::Uploading;
}

PublishState Job::snapshotLocked() const { return state_; }

// Needs mu_ held. Encoding at the moment of change keeps the queue in the order the states
// occurred.
void Job::queueLocked() { outbox_.push_back(jsonx::Encode(snapshotLocked())); }

// sendMu_ covers both taking and emitting, so two threads cannot send states in the wrong order.
// mu_ is free during Emit, so a handler may read State, but it must not call a method that
// flushes, which would wait for sendMu_ again. Call this without mu_.
void Job::flush() {
  std::lock_guard<std::mutex> send(sendMu_);
  for (;;) {
    std::string next;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (outbox_.empty()) return;
      next = std::move(outbox_.front());
      outbox_.pop_front();
    }
    if (d_.Emit) d_.Emit(kStateEvent, next);
  }
}

// Returns false, with nothing changed or sent, when r is no longer the current run. The change
// function runs under mu_ and must not call Job methods that lock it.
bool Job::setPublish(int64_t r, const std::function<void(PublishState&)>& change) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (r != run_) return false;
    change(state_);
    queueLocked();
  }
  flush();
  return true;
}

bool Job::Busy() {
  std::lock_guard<std::mutex> l(mu_);
  return busyLocked();
}

PublishState Job::State() {
  std::lock_guard<std::mutex> l(mu_);
  return snapshotLocked();
}

// ---- tasks ----

void Job::spawn(std::function<void()> f) { tasks_.Spawn(std::move(f)); }

void Job::Wait() { tasks_.Wait(); }

// Runs as a task of its own with copies of the callback and text, so a slow notification does not
// hold up the caller; Wait covers it too.
void Job::notify(PublishPhase stage) {
  if (!d_.Notify) return;
  spawn([n = d_.Notify, text = std::string(jsonx::TextOf(stage))] { n(text); });
}

Publisher Job::publisher() const {
  Publisher p = d_.Tuning;
  p.Hub = d_.Hub;
  p.Nodes = d_.Nodes;
  p.Session = d_.Session;
  // The publisher borrows this logger and so must not outlive the Job.
  p.Log = &d_.Log;
  return p;
}

// ---- page methods ----

std::string Job::PickPackageSource(const std::string& kind) {
  // The picker runs without mu_, so state can still be read and changed while it is open. An empty
  // answer leaves the earlier choice in place.
  std::string path = d_.PickPath ? d_.PickPath(oneFile(kind)) : std::string();
  if (path.empty()) return "";
  std::lock_guard<std::mutex> l(mu_);
  picked_ = path;
  return path;
}

// Gives the remembered path only while something still exists there.
std::string Job::PackageSource(int64_t packageID) {
  std::string p = d_.Folders ? d_.Folders->Get(packageID) : std::string();
  struct stat st;
  if (p.empty() || ::stat(p.c_str(), &st) != 0) return "";
  return p;
}

base::Error Job::StartPublish(int64_t projectID, int64_t packageID, const std::string& path) {
  base::Context ctx = base::Context::Background();
  int64_t r = 0;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (busyLocked()) return code("publish_busy");
    // The page may only name a path that was just picked or is remembered for this package. The
    // empty path is ruled out first, because it would equal a picked_ that was never set.
    bool ok = !path.empty() && (path == picked_ || (d_.Folders && path == d_.Folders->Get(packageID)));
    if (!ok) return code("invalid");
    // Derived from RunCtx, so ending that context stops the run as well.
    auto [c, cancel] = base::WithCancel(d_.RunCtx);
    ctx = c;
    r = ++run_;
    cancel_ = cancel;
    // The previous scan is dropped here, so ContinuePublish cannot upload it under the new run.
    res_.reset();
    index_.reset();
    state_ = PublishState{};
    state_.Phase = PublishPhase::Scanning;
    state_.ProjectID = projectID;
    state_.PackageID = packageID;
    state_.Path = path;
    state_.Scan.Listing = true;
    queueLocked();
  }
  flush();
  spawn([this, ctx, r, projectID, packageID, path] { scanAndPrepare(ctx, r, projectID, packageID, path); });
  return {};
}

base::Error Job::ContinuePublish() {
  base::Context ctx = base::Context::Background();
  int64_t r = 0, versionID = 0;
  std::shared_ptr<const scan::Result> res;
  std::shared_ptr<scan::FileIndex> index;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Continuing is possible after a finished scan or a failure marked resumable, and needs both
    // the kept result and a version.
    bool phaseOK =
        state_.Phase == PublishPhase::Scanned || (state_.Phase == PublishPhase::Failed && state_.CanResume);
    if (!phaseOK || !res_ || !state_.Version) return code("publish_nothing");
    auto [c, cancel] = base::WithCancel(d_.RunCtx);
    ctx = c;
    r = ++run_;
    cancel_ = cancel;
    state_.Phase = PublishPhase::Uploading;
    state_.Error.clear();
    state_.ErrorDetail.clear();
    state_.CanResume = false;
    versionID = state_.Version->ID;
    // These copies keep the result and index alive for the task even if CancelPublish resets the
    // members meanwhile.
    res = res_;
    index = index_;
    queueLocked();
  }
  flush();
  spawn([this, ctx, r, versionID, res, index] { uploadTask(ctx, r, versionID, res, index); });
  return {};
}

// Does not wait for the task: it cancels the context and raises run_, so whatever the task still
// reports is ignored. The reset state is sent even when nothing was running.
void Job::CancelPublish() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (cancel_) cancel_();
    run_++;
    cancel_ = nullptr;
    res_.reset();
    index_.reset();
    state_ = PublishState{};
    queueLocked();
  }
  flush();
}

// ---- tasks' work ----

void Job::failPublish(const base::Context& ctx, int64_t r, const base::Error& err, bool resumable) {
  // A cancelled task reports nothing, also when its last call failed otherwise
  // as the cancel came.
  if (base::Is(err, base::ErrCanceled) || ctx.Done()) return;
  auto [c, detail] = publishError(err);
  d_.Log.Warn("выкладка остановилась", {{"reason", c}, {"detail", detail}, {"err", err}});
  bool applied = setPublish(r, [&](PublishState& s) {
    s.Phase = PublishPhase::Failed;
    s.Error = c;
    s.ErrorDetail = detail;
    // A changed or unreadable file needs a fresh scan, since the kept result no longer fits the
    // disk, so even an upload failure passed as resumable is not offered for continuing.
    s.CanResume = resumable && c != "file_changed" && c != "file_unreadable";
    s.Upload.Speed = 0;
    s.Upload.Waiting = false;
    s.Upload.Detour.clear();
  });
  // A run that has been replaced meanwhile gives no notification.
  if (applied) notify(PublishPhase::Failed);
}

void Job::scanAndPrepare(base::Context ctx, int64_t r, int64_t projectID, int64_t packageID, std::string path) {
  apitypes::ProjectDetails project;
  if (base::Error e = d_.Session([&](const std::string& tok) {
        return d_.Projects->ManagedProject(ctx, tok, projectID, &project);
      }))
    return failPublish(ctx, r, e, false);
  // Points into project, which therefore has to stay alive while pkg is used.
  const apitypes::Package* pkg = nullptr;
  for (const apitypes::Package& p : project.Packages)
    if (p.ID == packageID) pkg = &p;
  if (!pkg) return failPublish(ctx, r, code("not_found"), false);
  manifest::Matcher ignore, keep;
  if (base::Error e = manifest::NewMatcher(pkg->IgnorePatterns, &ignore)) return failPublish(ctx, r, e, false);
  if (base::Error e = manifest::NewMatcher(pkg->KeepPatterns, &keep)) return failPublish(ctx, r, e, false);
  const bool single = oneFile(pkg->Kind);
  // The index is kept per folder, so a single file uses that of the folder it lies in.
  std::string cacheRoot = single ? base::DirName(path) : path;
  std::shared_ptr<scan::FileIndex> index = scan::OpenIndex(base::JoinPath(d_.DataDir, "scan"), cacheRoot);

  scan::Options opts;
  // Ignore patterns apply to folders only, while the keep patterns go to both kinds of scan.
  opts.Ignore = single ? nullptr : &ignore;
  opts.Keep = &keep;
  opts.Index = index.get();
  opts.MaxFiles = project.Limits.MaxFiles;
  opts.Pack = true;
  opts.Workers = 0;
  opts.Progress = [this, r](const scan::Progress& p) {
    setPublish(r, [&](PublishState& s) {
      s.Scan = p;
    });
  };
  auto res = std::make_shared<scan::Result>();
  base::Error err = single ? scan::SingleFile(ctx, path, opts, res.get()) : scan::Folder(ctx, path, opts, res.get());
  if (err) return failPublish(ctx, r, err, false);
  // A run cancelled as its last files were hashed keeps nothing of them.
  if (ctx.Done()) return;
  if (base::Error e = index->Save()) d_.Log.Warn("индекс папки не сохранён", {{"err", e}});

  ScanSummary sum;
  sum.Files = static_cast<int64_t>(res->Files.size());
  sum.Bytes = res->TotalBytes();
  // UniqueBytes adds up the manifest's blob sizes, while ContentBytes comes from the result's own
  // UniqueBytes; the two are separate figures despite the names.
  for (const manifest::Blob& b : res->Manifest.Blobs()) sum.UniqueBytes += b.Size;
  sum.ContentBytes = res->UniqueBytes().first;
  sum.Hashed = res->Hashed;
  sum.Reused = res->Reused;
  for (const scan::Skipped& s : res->Skipped) sum.Skipped.push_back({s.Path, s.Size, s.Reason, s.Kind});
  sum.SkippedCount = res->SkippedCount;
  for (const auto& [reason, n] : res->SkippedCount) sum.SkippedTotal += n;
  sum.SkippedBytes = res->SkippedBytes;
  sum.TooDeep = res->TooDeep;
  sum.TooDeepTotal = res->TooDeepCount;
  // A run cancelled by now stops here, before Prepare is called.
  if (!setPublish(r, [&](PublishState& s) {
        s.Phase = PublishPhase::Preparing;
        s.Summary = sum;
      }))
    return;

  apitypes::VersionCreated vc;
  if (base::Error e = publisher().Prepare(ctx, packageID, *res, &vc)) return failPublish(ctx, r, e, false);
  // The path is remembered only once Prepare has succeeded. Failing to save it costs a warning,
  // not the publish.
  if (d_.Folders)
    if (base::Error e = d_.Folders->Set(packageID, path))
      d_.Log.Warn("папка сборки не запомнена", {{"package", packageID}, {"err", e}});
  {
    std::lock_guard<std::mutex> l(mu_);
    // The result is stored before the phase becomes Scanned, because the page may continue as soon
    // as it sees that phase and would get "publish_nothing" without it. The run check keeps a
    // cancelled scan from being stored.
    if (r == run_) {
      res_ = res;
      index_ = index;
    }
  }
  const bool taken = apitypes::StateOf(vc.Version) != apitypes::VersionState::Uploading;
  // Nothing missing is not enough for Ready: with 0 missing blobs and the version still Uploading
  // the phase is Scanned, and continuing then waits for the hub.
  const PublishPhase phase = vc.Version.MissingBlobs == 0 && taken ? PublishPhase::Ready : PublishPhase::Scanned;
  bool applied = setPublish(r, [&](PublishState& s) {
    s.Version = vc.Version;
    s.Upload = UploadState{};
    s.Upload.FilesTotal = vc.Version.MissingBlobs;
    s.Upload.BytesTotal = vc.Version.MissingBytes;
    s.Phase = phase;
  });
  if (!applied) return;
  d_.Log.Info("папка сборки прочитана",
              {{"package", packageID}, {"version", vc.Version.Number}, {"to_upload", vc.Version.MissingBlobs}});
  notify(phase);
}

void Job::uploadTask(base::Context ctx, int64_t r, int64_t versionID, std::shared_ptr<const scan::Result> res,
                     std::shared_ptr<scan::FileIndex> index) {
  apitypes::Version ver;
  base::Error err = publisher().Upload(
      ctx, versionID, *res,
      [this, r](const Progress& p) {
        setPublish(r, [&](PublishState& s) {
          s.Upload = UploadState{p.FilesTotal, p.FilesDone, p.BytesTotal, p.BytesDone,
                                 p.Speed,      p.Current,   p.Waiting,    p.Detour};
        });
      },
      &ver);
  if (!err && apitypes::StateOf(ver) == apitypes::VersionState::Uploading)
    // The nodes have every blob but the hub has not yet taken the version in:
    // not ready yet; continuing waits again.
    err = base::Errorf("%w: сервер ещё не принял версию", ErrNodesBusy);
  if (err) {
    if (const auto* ce = base::As<scan::ChangedError>(err); ce && index) {
      // Dropping the entry makes the next scan hash this file again instead of reusing the old
      // value. It is saved at once so that it holds after a restart too.
      index->Forget(ce->Path);
      if (base::Error e = index->Save()) d_.Log.Warn("индекс папки не сохранён", {{"err", e}});
    }
    return failPublish(ctx, r, err, true);
  }
  // The hub's version replaces the one from Prepare, and the live transfer fields are cleared
  // while the file and byte counts stay.
  bool applied = setPublish(r, [&](PublishState& s) {
    s.Phase = PublishPhase::Ready;
    s.Version = ver;
    s.Upload.Speed = 0;
    s.Upload.Current.clear();
    s.Upload.Waiting = false;
    s.Upload.Detour.clear();
  });
  if (!applied) return;
  d_.Log.Info("файлы версии на серверах", {{"version", ver.Number}});
  notify(PublishPhase::Ready);
}

}  // namespace publish
