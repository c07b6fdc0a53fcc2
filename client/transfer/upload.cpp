// Resumable blob upload with a bounded number of attempts.
#include "client/transfer/internal.h"
#include "pkg/base/format.h"
#include "pkg/base/timefmt.h"
#include "pkg/httpx/capped.h"
#include "pkg/jsonx/codec.h"

namespace transfer {

namespace {

// One attempt is a status query plus, when needed, a send, so a failed query uses up an attempt
// too. The pauses before attempts 2 to 6 last 1, 2, 3, 4 and 5 seconds, 15 in all.
constexpr int kAttempts = 6;

// The attempt limit's failure when the last attempt ended without one.
const base::Error errNotConfirmed = base::NewError("узел не подтвердил приём файла");

// The body of one send: the source from the offset to the end of the blob,
// read in place as the connection takes it.
class sendBody : public httpBody {
 public:
  // The source, the watchdog and the progress function are held by reference and must outlive the
  // body.
  sendBody(base::ReaderAt& src, int64_t offset, int64_t length, watchdog& dog, meter* m,
           const std::function<void(int64_t)>& progress)
      : src_(src), offset_(offset), length_(length), dog_(dog), m_(m), progress_(progress) {}

  int64_t length() const override { return length_; }

  base::Error read(char* buf, size_t n, size_t* got) override {
    *got = 0;
    if (pos_ >= length_) return {};
    // Capped at what is left, so a source longer than the blob is not read past its end: with 100
    // bytes left, a 256 KiB buffer asks for 100.
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), length_ - pos_));
    size_t r = 0;
    base::Error err = src_.ReadAt(buf, want, offset_ + pos_, &r);
    if (r > want) r = want;
    // End of file is no failure by itself, as it may come along with the last bytes. Only a read
    // that yields nothing before the length is reached means the source is too short.
    if (err && !base::Is(err, base::ErrEOF)) return err;
    if (r == 0) return base::Errorf("%w: источник кончился на %d байте из %d", base::ErrUnexpectedEOF,
                                    offset_ + pos_, offset_ + length_);
    pos_ += static_cast<int64_t>(r);
    count_ += static_cast<int64_t>(r);
    // Only bytes read from the source re-arm the watchdog, so after the last chunk the node has
    // one stall period to answer before the request is cut.
    dog_.alive();
    if (m_) {
      m_->add(static_cast<int64_t>(r));
      // From here on only the node's answer is awaited, which must not count as sending time.
      // tail_ records that this body owes the meter an endTail.
      if (pos_ >= length_ && !tail_) {
        m_->beginTail();
        tail_ = true;
      }
    }
    if (progress_) progress_(static_cast<int64_t>(r));
    *got = r;
    return {};
  }

  // The body is read again from the source; what was read counts as sent.
  bool rewind() override {
    // count_ stays as it is: a 600-byte body read in full twice counts 1200. The tail ends because
    // bytes move again and their time must be measured.
    pos_ = 0;
    if (tail_ && m_) m_->endTail();
    tail_ = false;
    return true;
  }

  // Bytes read from the source into the body (more than its length after a rewind).
  int64_t count() const { return count_; }
  bool tailBegun() const { return tail_; }

 private:
  base::ReaderAt& src_;
  int64_t offset_;
  int64_t length_;
  watchdog& dog_;
  meter* m_;
  const std::function<void(int64_t)>& progress_;
  int64_t pos_ = 0;
  int64_t count_ = 0;
  bool tail_ = false;
};

}  // namespace

// Takes the context of the whole upload, not of a single send, so a send cut by its own watchdog
// can still be retried. Node errors with a code not listed here are retried as well.
bool fatal(const base::Context& ctx, const base::Error& err) {
  if (!err) return false;
  if (base::Is(err, ErrGrantExpired) || base::Is(err, ErrBadHash)) return true;
  if (ctx.Err() || base::Is(err, base::ErrCanceled)) return true;
  if (const auto* ne = base::As<NodeError>(err)) {
    const std::string& c = ne->Code;
    return c == "bad_hash" || c == "no_space" || c == "node_disabled" || c == "grant_mismatch" ||
           c == "traffic_exhausted";
  }
  return false;
}

base::Error Client::impl::uploadStatus(const base::Context& ctx, const std::string& node, const std::string& grant,
                                       const std::string& hash, UploadStatus* out) const {
  *out = UploadStatus{};
  std::string url;
  if (base::Error e = nodeURL(node, {"v1", "uploads", hash}, &url)) return e;
  // The limit binds this query alone; ctx stays usable for further attempts.
  auto [tctx, cancel] = base::WithTimeout(ctx, opts.StatusTimeout);
  httpx::CappedSink sink(kErrorBodyLimit);  // at most 64 KiB of the answer
  base::Error err = pool->roundTrip(tctx, request("GET", url, grant, nullptr), sink);
  cancel();
  // The status is looked at before err, so an error answer is reported by its status even when
  // reading its body failed.
  if (sink.status() == 0) return err;  // no answer
  if (sink.status() != 200) return nodeError(sink.status(), sink.data());
  if (err) return err;  // the answer's body could not be read
  if (base::Error e = jsonx::Decode(sink.data(), *out)) {
    *out = UploadStatus{};
    return base::Errorf("ответ узла не разобран: %w", e);
  }
  return {};
}

base::Error Client::impl::uploadFrom(const base::Context& ctx, const std::string& blobURL, const std::string& grant,
                                     const std::string& hash, int64_t size, int64_t offset, base::ReaderAt& src,
                                     const std::function<void(int64_t)>& progress, meter* m, int64_t* sent,
                                     bool* complete) const {
  (void)hash;
  *sent = 0;
  *complete = false;
  // The watchdog cancels this child context only. That ctx itself is still live is how a stall is
  // told from the caller's cancellation below.
  auto [sctx, cancel] = base::WithCancel(ctx);
  watchdog dog(opts.Stall, cancel);
  sendBody body(src, offset, size - offset, dog, m, progress);
  // Runs on every return, before the body and the watchdog it refers to are destroyed. Without
  // endTail the meter would stay held into the next attempt, and the waits between attempts would
  // go unmeasured.
  struct cleanup {
    sendBody& b;
    meter* m;
    watchdog& d;
    base::CancelFunc& c;
    ~cleanup() {
      if (m && b.tailBegun()) m->endTail();
      d.stop();
      c();
    }
  } done{body, m, dog, cancel};

  httpRequest req = request("PUT", blobURL, grant, &body);
  req.headers.push_back({"Upload-Offset", base::Sprintf("%d", offset)});
  req.headers.push_back({"Content-Type", "application/octet-stream"});
  httpx::CappedSink sink(kErrorBodyLimit);  // at most 64 KiB of the answer
  base::Error err = pool->roundTrip(sctx, req, sink);
  *sent = body.count();

  if (sink.status() == 0) {
    // The cause goes in with %v, not %w: wrapped, it would match ErrCanceled and fatal would end
    // the upload instead of retrying.
    if (err && !ctx.Err() && base::Is(err, base::ErrCanceled))
      return base::Errorf("%w: %v", ErrStalled, err);
    return err;
  }
  switch (sink.status()) {
    case 200:
    case 201: {
      UploadStatus st;
      // Success needs a readable body that says complete; a bare 200 or 201 becomes an error that
      // upload retries.
      if (!err && !jsonx::Decode(sink.data(), st) && st.Complete) {
        *complete = true;
        return {};
      }
      return base::NewError("узел ответил на загрузку не так, как ожидалось");
    }
    case 202:
    // Neither a failure nor completion: the next attempt asks the node for its offset again and
    // continues there.
    case 409:
      return {};
    case 422:
      return ErrBadHash;
    default:
      return nodeError(sink.status(), sink.data());
  }
}

base::Error Client::impl::upload(const base::Context& ctx, const std::string& node, const std::string& blobURL,
                                 const std::string& grant, const std::string& hash, int64_t size, base::ReaderAt& src,
                                 const std::function<void(int64_t)>& progress, meter* m, int64_t* sent) const {
  base::Error last;
  // Every attempt starts from the offset the node reports, not from a local count, so bytes lost
  // on the way are sent again.
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (attempt > 1) {
      if (base::Error e = clock->Sleep(ctx, std::chrono::seconds(attempt - 1))) return e;
    }
    UploadStatus st;
    if (base::Error e = uploadStatus(ctx, node, grant, hash, &st)) {
      if (fatal(ctx, e)) return e;
      last = e;
      continue;
    }
    if (st.Complete) return {};
    // An offset equal to size is allowed and sends an empty body, which lets the node confirm the
    // blob. Anything outside 0 to size ends the upload without a retry, as the length to send
    // would make no sense.
    if (st.Offset < 0 || st.Offset > size)
      return base::Errorf("узел назвал невозможное смещение загрузки: %d", st.Offset);
    int64_t n = 0;
    bool complete = false;
    base::Error e = uploadFrom(ctx, blobURL, grant, hash, size, st.Offset, src, progress, m, &n, &complete);
    *sent += n;
    if (complete) return {};
    if (fatal(ctx, e)) return e;
    // May be empty after a 202 or 409, replacing an earlier failure; errNotConfirmed then stands
    // in below.
    last = e;
  }
  return base::Errorf("загрузка не удалась после %d попыток: %w", kAttempts, last ? last : errNotConfirmed);
}

base::Error Client::UploadPaced(const base::Context& ctx, const std::string& nodeAddr, const std::string& grant,
                                const std::string& sha256, int64_t size, base::ReaderAt& src,
                                std::function<void(int64_t)> progress, const Pace& pace, int64_t* sent) const {
  int64_t local = 0;
  // Zeroed before the arguments are checked, so the caller's count is valid on early failures too.
  int64_t* total = sent ? sent : &local;
  *total = 0;
  if (base::Error e = checkBlob(sha256, size)) return e;
  std::string blobURL;
  if (base::Error e = nodeURL(nodeAddr, {"v1", "blobs", sha256}, &blobURL)) return e;

  if (!pace.on()) return p_->upload(ctx, nodeAddr, blobURL, grant, sha256, size, src, progress, nullptr, total);

  // A broken pace rule cancels scope, which stops the current send as well as a wait or status
  // query, and fatal then ends the attempts.
  auto [scope, cancel] = base::WithCancel(ctx);
  meter m(pace, *p_->clock, cancel);
  meteredSource msrc(src, &m);
  base::Error err = p_->upload(scope, nodeAddr, blobURL, grant, sha256, size, msrc, progress, &m, total);
  // The caller's own cancellation takes precedence over the pace failure, and an upload that
  // completed despite a trip remains a success.
  if (err && m.tripped() && !ctx.Err()) {
    err = base::Errorf("%w: дольше %s меньше %d КБ/с", ErrNodeSlow, base::FormatDuration(pace.Window),
                       pace.Floor / 1024);
  }
  m.stop();
  cancel();
  return err;
}

base::Error Client::Upload(const base::Context& ctx, const std::string& nodeAddr, const std::string& grant,
                           const std::string& sha256, int64_t size, base::ReaderAt& src,
                           std::function<void(int64_t)> progress, int64_t* sent) const {
  // A default Pace has both values at 0, so on() is false and no meter is created.
  return UploadPaced(ctx, nodeAddr, grant, sha256, size, src, std::move(progress), Pace{}, sent);
}

}  // namespace transfer
