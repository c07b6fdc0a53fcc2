/*
 * Drives an upload as a loop of passes over the hub's plan. Each pass of run checks the planned
 * blobs against the scan, turns the sendable ones into jobs and sends them in parallel. The
 * workers share one detour, which remembers slow nodes, and one tracker, which turns byte counts
 * into reports; each guards its state with its own mutex. Upload then decides from the passResult
 * and the hub's fresh count whether to go on at once, wait or give up. The hub's count of missing
 * blobs, not the client's own tally, ends the loop.
 */
#include "client/publish/publisher.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "client/hubclient/hubclient.h"
#include "pkg/apitypes/projects.h"
#include "pkg/base/format.h"
#include "pkg/base/io.h"
#include "pkg/base/sync.h"
#include "pkg/pack/pack.h"

namespace publish {

using namespace std::chrono_literals;

// Both errors get wrapped with %w and extra text, so callers must test for them with base::Is and
// not compare messages.
const base::Error ErrServerMismatch = base::NewError("ответ сервера не соответствует папке сборки");
const base::Error ErrNodesBusy = base::NewError("серверы хранения сейчас не принимают файлы");

namespace {

// A function static, because defaults() hands out its address and the pointer must stay valid for
// as long as any Publisher copy uses it.
const base::Logger& nowhere() {
  static const base::Logger l;
  return l;
}

// Nodes that accept data too slowly, avoided for a while.
class detour {
 public:
  detour(base::Duration ttl, base::Clock& clock) : ttl_(ttl), clock_(clock) {}

  // Names pile up over all pages and passes and are not removed, so shown() compares against every
  // node the plans have named so far. A repeated ID takes the newest name.
  void learn(const std::vector<apitypes::NodeAddr>& nodes) {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& n : nodes) names_[n.ID] = n.Name;
  }
  // Returns true only for the call that starts an avoidance period. Several workers can fail on
  // one node at about the same time; the later ones get false, which keeps the warning in upload()
  // to one per period and does not extend the period.
  bool mark(int64_t id) {
    std::lock_guard<std::mutex> l(mu_);
    base::MonoTime now = clock_.Mono();
    auto it = until_.find(id);
    if (it != until_.end() && it->second > now) return false;
    // The saturating add keeps a very large ttl_ from overflowing into a time in the past, which
    // would end the avoidance at once.
    until_[id] = base::detail::AddSaturated(now, ttl_);
    return true;
  }
  bool avoided(int64_t id) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = until_.find(id);
    return it != until_.end() && it->second > clock_.Mono();
  }
  // Also drops the expired entries, so a node becomes usable again without any timer. Erasing
  // returns the next iterator, hence the loop without an increment in its header.
  std::vector<int64_t> list() {
    std::lock_guard<std::mutex> l(mu_);
    base::MonoTime now = clock_.Mono();
    std::vector<int64_t> out;
    for (auto it = until_.begin(); it != until_.end();) {
      if (it->second <= now) {
        it = until_.erase(it);
        continue;
      }
      out.push_back(it->first);
      ++it;
    }
    return out;  // the map keeps them ascending
  }
  // The names for the progress report. With nodes 1 and 2 known and only node 1 avoided it gives
  // the name of node 1; with both avoided it gives nothing, as there is no other node left to take
  // a detour to.
  std::vector<std::string> shown() {
    std::lock_guard<std::mutex> l(mu_);
    base::MonoTime now = clock_.Mono();
    std::vector<std::string> out;
    size_t avoidedKnown = 0;
    for (const auto& [id, name] : names_) {
      auto it = until_.find(id);
      if (it != until_.end() && it->second > now) {
        out.push_back(name);
        avoidedKnown++;
      }
    }
    if (names_.empty() || avoidedKnown == names_.size()) return {};
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  base::Duration ttl_;
  base::Clock& clock_;
  std::mutex mu_;
  std::map<int64_t, std::string> names_;
  std::map<int64_t, base::MonoTime> until_;
};

// The progress of one Upload.
class tracker {
 public:
  // Without a callback the ticker gets a null function, and waiting() checks fn_ as well, so
  // emit() never calls an empty std::function.
  tracker(std::function<void(const Progress&)> fn, detour& det, base::Clock& clock, int64_t files, int64_t bytes)
      : fn_(std::move(fn)), det_(det), clock_(clock), filesTotal_(files), bytesTotal_(bytes),
        ticker_(500ms, fn_ ? std::function<void()>([this] { emit(); }) : nullptr) {}

  void start() { ticker_.Start(); }
  void stop() { ticker_.Stop(); }

  // Here n is the number of bytes added since the last call, not a running total. The cap at size
  // keeps a blob that is sent again from counting for more than itself: 900 counted of 1000 plus
  // 300 more gives 1000.
  void sent(const std::string& hash, int64_t size, int64_t n) {
    std::lock_guard<std::mutex> l(mu_);
    int64_t& c = counted_[hash];
    c = std::min(c + n, size);
  }
  // Forgets the partial bytes of a blob that will go to another node, so that its second sending
  // counts from zero. The shown total still does not fall, because emit() reports the peak.
  void drop(const std::string& hash) {
    std::lock_guard<std::mutex> l(mu_);
    counted_.erase(hash);
  }
  // Sets the full size instead of adding to it, so it is correct for a blob the node already had,
  // for which sent() was never called.
  void done(const std::string& hash, int64_t size) {
    std::lock_guard<std::mutex> l(mu_);
    counted_[hash] = size;
    finished_.insert(hash);
  }
  void current(const std::string& path) {
    std::lock_guard<std::mutex> l(mu_);
    now_ = path;
  }
  // Reports at once instead of at the next tick. The inner block releases mu_ first, since emit()
  // locks it again and std::mutex is not recursive.
  void waiting(bool w) {
    {
      std::lock_guard<std::mutex> l(mu_);
      wait_ = w;
    }
    if (fn_) emit();
  }
  // Replaces the local tally with the hub's. With 41 files in total and 10 still missing the base
  // becomes 31, and the per-blob counts must be cleared or the blobs inside that base would count
  // twice.
  void sync(int64_t missingBlobs, int64_t missingBytes) {
    std::lock_guard<std::mutex> l(mu_);
    filesBase_ = std::max<int64_t>(filesTotal_ - missingBlobs, 0);
    bytesBase_ = std::max<int64_t>(bytesTotal_ - missingBytes, 0);
    counted_.clear();
    finished_.clear();
  }

 private:
  void emit() {
    Progress p;
    {
      std::lock_guard<std::mutex> l(mu_);
      int64_t files = std::min<int64_t>(static_cast<int64_t>(finished_.size()) + filesBase_, filesTotal_);
      int64_t sum = 0;
      for (const auto& [h, n] : counted_) sum += n;
      int64_t bytes = std::min<int64_t>(sum + bytesBase_, bytesTotal_);
      // The hub may confirm less than was sent, which lowers the sums after sync(). Keeping the
      // maximum makes the reported numbers monotonic.
      peakFiles_ = std::max(peakFiles_, files);
      peakBytes_ = std::max(peakBytes_, bytes);
      p.FilesTotal = filesTotal_;
      p.FilesDone = peakFiles_;
      p.BytesTotal = bytesTotal_;
      p.BytesDone = peakBytes_;
      p.Current = now_;
      p.Waiting = wait_;
      base::MonoTime now = clock_.Mono();
      // Speed is the gain over the samples of the last 5 s: 10,000,000 bytes more than the oldest
      // sample, taken 4 s ago, gives 2,500,000 per second. One sample always stays, so front() is
      // valid, and t0 < now rules out a division by zero.
      samples_.push_back({now, p.BytesDone});
      while (samples_.size() > 1 && now - samples_.front().first > 5s) samples_.pop_front();
      const auto& [t0, b0] = samples_.front();
      if (t0 < now && b0 < p.BytesDone && !wait_) {
        double secs = std::chrono::duration<double>(now - t0).count();
        p.Speed = static_cast<int64_t>(static_cast<double>(p.BytesDone - b0) / secs);
      }
    }
    // From here on mu_ is free: shown() takes the detour's own lock, and a slow callback does not
    // hold up workers that report bytes.
    p.Detour = det_.shown();
    fn_(p);
  }

  std::function<void(const Progress&)> fn_;
  detour& det_;
  base::Clock& clock_;
  std::mutex mu_;
  const int64_t filesTotal_, bytesTotal_;
  int64_t filesBase_ = 0, bytesBase_ = 0;
  std::map<std::string, int64_t> counted_;
  std::set<std::string> finished_;
  std::string now_;
  bool wait_ = false;
  int64_t peakFiles_ = 0, peakBytes_ = 0;
  std::deque<std::pair<base::MonoTime, int64_t>> samples_;
  base::Ticker ticker_;  // last: it stops before what it reports goes
};

// Holds the blob and node by value, but file points into the scan result, which must outlive the
// job. The flag last means the hub chose this node although it was on the avoid list sent with the
// request.
struct job {
  apitypes::UploadBlob blob;
  apitypes::NodeAddr node;
  const scan::File* file = nullptr;
  bool last = false;
};

// What the parallel workers of one page write together; mu guards the other three fields while
// they run.
struct passOutcome {
  std::mutex mu;
  bool uploaded = false;
  bool rerouted = false;
  base::Error last;
};

// Holds references only, so everything passed in must outlive it. It reads Workers, Floor, Window
// and Log without checks and therefore needs the copy made by defaults().
struct run {
  const Publisher& p;
  const scan::Result& res;
  int64_t versionID;
  detour& det;
  tracker& trk;

  base::Error version(const base::Context& ctx, apitypes::Version* out) {
    return p.Session([&](const std::string& tok) { return p.Hub->Version(ctx, tok, versionID, out); });
  }

  // Sends one blob and returns only after the transfer ends. The file is opened for packed blobs
  // too, so the check against the scan comes before anything is sent in both cases.
  base::Error one(const base::Context& ctx, const job& j) {
    const scan::File& f = *j.file;
    // Opened below the scanned folder and checked to be the file the scan
    // listed (a changed file, or a link or pipe in its place, stops the
    // upload); the bytes are sent from that descriptor.
    base::File file;
    if (base::Error e = res.Open(f, &file)) return e;
    std::unique_ptr<pack::SourceAt> packed;
    base::ReaderAt* src = &file;
    int64_t size = f.Size;
    if (f.Packed) {
      // The packed form is produced from the file through this opener, which goes through res.Open
      // and so repeats the check on each opening. The size and hash sent are those of the packed
      // form, not of the file on disk.
      packed = pack::NewSourceAt(
          ctx,
          [this, &f](std::unique_ptr<base::ReadCloser>* out) {
            auto rf = std::make_unique<base::File>();
            if (base::Error e = res.Open(f, rf.get())) return e;
            *out = std::move(rf);
            return base::Error{};
          },
          f.Packed->Size);
      src = packed.get();
      size = f.Packed->Size;
    }
    trk.current(f.Path);
    const std::string& hash = j.blob.SHA256;
    // A job marked last is sent with the default pace instead of Floor and Window, since the hub
    // named that node even when asked to avoid it.
    transfer::Pace pace = j.last ? transfer::Pace{} : transfer::Pace{p.Floor, p.Window};
    int64_t sent = 0;
    base::Error err = p.Nodes->UploadPaced(
        ctx, j.node.URL, j.blob.Grant, hash, size, *src, [&](int64_t n) { trk.sent(hash, size, n); }, pace, &sent);
    if (packed) base::Drop(packed->Close(), "cleanup");
    if (err) {
      // Bytes that no longer give the planned hash mean that the file changed during the sending.
      // The error is turned into one that names the path, and Upload ends with it.
      if (base::Is(err, transfer::ErrBadHash) || base::Is(err, pack::ErrChanged)) return scan::NewChangedError(f.Path);
      return err;
    }
    trk.done(hash, size);
    return {};
  }

  // Uploads one page's jobs; the first fatal error, if any.
  base::Error upload(const base::Context& ctx, const std::vector<job>& jobs, passOutcome& out) {
    if (jobs.empty()) return {};
    base::ParallelOptions o;
    o.threads = p.Workers;
    // A fatal error cancels the other uploads; any other is kept as the
    // page's last one and the next blob goes on.
    return base::ForEachParallel(ctx, jobs.size(), o, [&](const base::Context& bctx, size_t k, int) {
      const job& j = jobs[k];
      // Another worker may have marked the node after the plan arrived. The job is skipped without
      // an error, and rerouted makes Upload ask for a new plan without counting an idle pass. Jobs
      // marked last are exempt, or they could not be sent while their node is avoided.
      if (!j.last && det.avoided(j.node.ID)) {
        std::lock_guard<std::mutex> l(out.mu);
        out.rerouted = true;
        return base::Error();
      }
      base::Error err = one(bctx, j);
      const bool slow = err && base::Is(err, transfer::ErrNodeSlow);
      if (slow) {
        trk.drop(j.blob.SHA256);
        if (det.mark(j.node.ID))
          p.Log->Warn("узел не принимает файлы с этого компьютера: его файлы пойдут на другие узлы",
                      {{"node", j.node.Name}, {"err", err}});
      }
      std::lock_guard<std::mutex> l(out.mu);
      if (!err) {
        out.uploaded = true;
      } else if (!bctx.Done() && !stops(err)) {
        out.last = err;
        if (slow) out.rerouted = true;
      } else {
        // Once the context is done, the blob's own error may be just a result of the cancelling,
        // so the context's error is returned instead.
        return bctx.Done() ? bctx.Err() : err;
      }
      return base::Error();
    });
  }

  struct passResult {
    bool uploaded = false;
    bool rerouted = false;
    base::Error last;
  };

  // Walks all pages with one snapshot of the avoid list. Nodes marked slow meanwhile are caught by
  // the check in upload() and reach the hub with the next pass.
  base::Error pass(const base::Context& ctx, passResult* pr) {
    std::vector<int64_t> avoid = det.list();
    std::string cursor;
    for (;;) {
      apitypes::VersionUploadPlan plan;
      if (base::Error e = p.Session([&](const std::string& tok) {
            return p.Hub->VersionUploads(ctx, tok, versionID, cursor, avoid, &plan);
          }))
        return e;
      det.learn(plan.Plan.Nodes);
      std::map<int64_t, const apitypes::NodeAddr*> nodes;
      for (const auto& n : plan.Plan.Nodes) nodes[n.ID] = &n;
      std::vector<job> jobs;
      base::Error pageErr;
      bool uploaded = false;
      static const std::vector<apitypes::UploadBlob> none;
      for (const apitypes::UploadBlob& b : plan.Plan.Blobs ? *plan.Plan.Blobs : none) {
        // The plan names blobs by hash only; the scan result gives the local file. A hash without
        // a file ends the upload, as no retry could supply the bytes.
        const scan::File* f = res.Source(b.SHA256);
        if (!f) return base::Errorf("%w: сервер просит файл, которого нет в папке", ErrServerMismatch);
        const std::optional<apitypes::BlobStatus> status = jsonx::TextAs<apitypes::BlobStatus>(b.Status);
        if (!status) {
          // Not now: no node can take it at the moment.
          pageErr = ErrNodesBusy;
          continue;
        }
        switch (*status) {
          case apitypes::BlobStatus::Have:
            // The node holds this blob already, so nothing is sent. It still counts as uploaded,
            // which makes Upload wait for the hub to take it in.
            trk.done(b.SHA256, f->Blob().Size);
            uploaded = true;
            break;
          case apitypes::BlobStatus::Send: {
            auto it = nodes.find(b.NodeID);
            if (it == nodes.end() || b.Grant.empty()) return base::Errorf("%w: пропуск без узла", ErrServerMismatch);
            bool last = std::find(avoid.begin(), avoid.end(), b.NodeID) != avoid.end();
            jobs.push_back(job{b, *it->second, f, last});
            break;
          }
          case apitypes::BlobStatus::Conflict:
            return base::Errorf("%w: файл %s известен серверу с другим размером", ErrServerMismatch, f->Path);
        }
      }
      passOutcome out;
      if (base::Error e = upload(ctx, jobs, out)) return e;
      pr->uploaded = pr->uploaded || uploaded || out.uploaded;
      pr->rerouted = pr->rerouted || out.rerouted;
      // A real transfer error says more than ErrNodesBusy and wins within a page. A later page
      // with an error replaces what earlier pages left here.
      if (out.last)
        pr->last = out.last;
      else if (pageErr)
        pr->last = pageErr;
      if (plan.Next.empty()) return {};
      cursor = plan.Next;
    }
  }
};

}  // namespace

bool stops(const base::Error& err) {
  return base::Is(err, scan::ErrFileChanged) || base::As<scan::FileError>(err) != nullptr;
}

// Since 0 and negative values mean "not set", no limit can be switched off by passing 0. Hub,
// Nodes and Session have no default and must be set.
Publisher Publisher::defaults() const {
  Publisher p = *this;
  if (!p.Log) p.Log = &nowhere();
  if (p.Workers <= 0) p.Workers = 4;
  if (p.Floor <= 0) p.Floor = 24576;
  if (p.Window <= base::Duration::zero()) p.Window = 20s;
  if (p.Bypass <= base::Duration::zero()) p.Bypass = 600s;
  if (p.Settle <= base::Duration::zero()) p.Settle = 700ms;
  if (p.Retry <= base::Duration::zero()) p.Retry = 2s;
  if (p.RetryMax <= base::Duration::zero()) p.RetryMax = 30s;
  if (p.MaxIdle <= 0) p.MaxIdle = 24;
  if (!p.Clock) p.Clock = &base::SystemClock();
  return p;
}

base::Error Publisher::Prepare(const base::Context& ctx, int64_t packageID, const scan::Result& res,
                               apitypes::VersionCreated* out) const {
  std::string canon, id;
  if (base::Error e = res.Manifest.Canonical(&canon)) return e;
  if (base::Error e = res.Manifest.ID(&id)) return e;
  apitypes::VersionCreated vc;
  base::Error err = Session([&](const std::string& tok) { return Hub->CreateVersion(ctx, tok, packageID, canon, &vc); });
  // Copied before the error check, so the caller sees the record even when the call failed or the
  // hash below does not match.
  if (out) *out = vc;
  if (err) return err;
  if (vc.Version.ManifestID != id) return base::Errorf("%w: хеш манифеста на сервере другой", ErrServerMismatch);
  return {};
}

base::Error Publisher::Upload(const base::Context& ctx, int64_t versionID, const scan::Result& res,
                              std::function<void(const Progress&)> progress, apitypes::Version* out) const {
  const Publisher p = defaults();
  base::Clock& clock = *p.Clock;
  apitypes::Version ver;
  auto read = [&](apitypes::Version* v) {
    return p.Session([&](const std::string& tok) { return p.Hub->Version(ctx, tok, versionID, v); });
  };
  if (base::Error e = read(&ver)) return e;
  // The tracker refers to det and clock, so they are declared before it and destroyed after it. On
  // an early return the destruction of trk is what ends the ticker.
  detour det(p.Bypass, clock);
  tracker trk(std::move(progress), det, clock, ver.MissingBlobs, ver.MissingBytes);
  trk.start();
  run r{p, res, versionID, det, trk};

  int idle = 0;
  base::Duration pause = p.Retry;
  base::Error last;
  while (ver.MissingBlobs > 0) {
    run::passResult pr;
    if (base::Error e = r.pass(ctx, &pr)) return e;
    if (pr.last) last = pr.last;
    const int64_t before = ver.MissingBlobs;
    int64_t prev = before;
    int flat = 0;
    // Gives the hub time to take in what was sent: at most 12 reads, ended by three in a row
    // without a drop. Starting from 10 missing, the reads 7, 7, 7, 7 stop at the fourth. When
    // nothing was uploaded, one read is enough.
    for (int i = 0; i < 12; ++i) {
      if (base::Error e = clock.Sleep(ctx, p.Settle)) return e;
      if (base::Error e = read(&ver)) return e;
      if (ver.MissingBlobs == 0 || !pr.uploaded) break;
      if (ver.MissingBlobs < prev) {
        flat = 0;
      } else if (++flat >= 3) {
        break;
      }
      prev = ver.MissingBlobs;
    }
    trk.sync(ver.MissingBlobs, ver.MissingBytes);
    if (ver.MissingBlobs == 0) break;
    if (ver.MissingBlobs < before) {
      idle = 0;
      pause = p.Retry;
      continue;
    }
    // A slow node was just marked, so the next plan can differ right away. Neither the idle count
    // nor the pause changes.
    if (pr.rerouted) continue;
    // With the defaults the pauses are 2, 4, 8, 16 and then 30 s. The 24th idle pass gives up,
    // after 23 pauses that add up to 600 s. Any drop in the missing count starts both over.
    if (++idle >= p.MaxIdle) return last ? base::Errorf("%w: %v", ErrNodesBusy, last) : ErrNodesBusy;
    trk.waiting(true);
    base::Error slept = clock.Sleep(ctx, pause);
    trk.waiting(false);
    if (slept) return slept;
    pause = std::min(pause * 2, p.RetryMax);
  }
  // Nothing is missing now, but the hub may still be working on the version. After 20 re-reads, 14
  // s with the default Settle, the record is returned as it is, without an error; callers must
  // look at its state.
  for (int i = 0; i < 20 && apitypes::StateOf(ver) == apitypes::VersionState::Uploading; ++i) {
    if (base::Error e = clock.Sleep(ctx, p.Settle)) return e;
    if (base::Error e = read(&ver)) return e;
  }
  trk.stop();
  // Reached only on success; a return with an error leaves *out untouched.
  if (out) *out = ver;
  return {};
}

// ---- adapters ----

base::Error ClientHub::CreateVersion(const base::Context& ctx, const std::string& token, int64_t packageID,
                                     const std::string& manifest, apitypes::VersionCreated* out) {
  // The adapter methods forward to c_ without a check, so the constructor needs a client that is
  // not null.
  return c_->CreateVersion(ctx, token, packageID, manifest, out);
}
base::Error ClientHub::Version(const base::Context& ctx, const std::string& token, int64_t versionID,
                               apitypes::Version* out) {
  return c_->Version(ctx, token, versionID, out);
}
base::Error ClientHub::VersionUploads(const base::Context& ctx, const std::string& token, int64_t versionID,
                                      const std::string& after, const std::vector<int64_t>& avoid,
                                      apitypes::VersionUploadPlan* out) {
  return c_->VersionUploads(ctx, token, versionID, after, avoid, out);
}
// Belongs to the Projects interface; Publisher itself does not call it. One ClientHub can
// therefore serve as both the hub and the project source of a job.
base::Error ClientHub::ManagedProject(const base::Context& ctx, const std::string& token, int64_t projectID,
                                      apitypes::ProjectDetails* out) {
  return c_->ManagedProject(ctx, token, projectID, out);
}

}  // namespace publish
