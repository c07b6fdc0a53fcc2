// Resumable blob download with fail-over over the nodes of a grant.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "client/transfer/internal.h"
#include "pkg/base/files.h"
#include "pkg/base/format.h"
#include "pkg/httpx/capped.h"

namespace transfer {

namespace {

// The partial file's size, from which the download resumes: a missing file
// counts as 0, and a file larger than the blob is deleted and counts as 0.
base::Error partSize(const std::string& part, int64_t size, int64_t* out) {
  *out = 0;
  struct stat st;
  if (::stat(part.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::PathErr("stat", part, errno);
  }
  if (st.st_size > size) {
    if (::unlink(part.c_str()) != 0 && errno != ENOENT) return base::PathErr("remove", part, errno);
    return {};
  }
  *out = st.st_size;
  return {};
}

base::Error createPart(const std::string& part) {
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return base::PathErr("open", part, errno);
  if (::close(fd) != 0) return base::PathErr("close", part, errno);
  return {};
}

// The answer of one blob request: the body goes to the partial file (206 to
// a range, or 200), or, for an error answer, at most 64 KiB of it is kept.
class blobSink : public httpSink {
 public:
  enum class Mode { None, File, ErrorBody };

  blobSink(const base::Context& ctx, const apitypes::NodeAddr& node, const std::string& part,
           int64_t offset, int64_t size, const Watch& watch, watchdog& dog, partHash* ph)
      : ctx_(ctx), node_(node), part_(part), offset_(offset), size_(size), watch_(watch), dog_(dog),
        ph_(ph) {}

  base::Error headers(int status, const std::vector<httpHeader>&) override {
    status_ = status;
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    if (status == 206 && offset_ > 0) {
      flags |= O_APPEND;
      if (ph_->valid() && ph_->n != offset_) ph_->drop();
    } else if (status == 200) {
      flags |= O_TRUNC;
      offset_ = 0;
      ph_->reset();
    } else if (status == 416) {
      return base::MakeError<NodeError>(416, "bad_range", "узел не может продолжить скачивание");
    } else {
      mode_ = Mode::ErrorBody;
      return {};
    }
    if (base::Error e = base::File::OpenFile(part_, flags, 0644, &file_)) {
      ph_->drop();
      return e;
    }
    mode_ = Mode::File;
    if (watch_.Node) watch_.Node(node_);
    return {};
  }

  base::Error body(const char* data, size_t n, bool* stop) override {
    if (mode_ == Mode::ErrorBody) {
      if (!errBody_.Append(data, n)) *stop = true;
      return {};
    }
    if (mode_ != Mode::File) return {};
    // At most one byte more than the blob can still hold is read: enough to
    // tell an overlong answer.
    // (Written so that a blob size at the top of the type cannot overflow.)
    int64_t left = size_ - offset_ - count_;  // -1 once the extra byte is in
    size_t take = static_cast<int64_t>(n) <= left ? n : static_cast<size_t>(left + 1);
    if (take == 0) {
      *stop = true;
      return {};
    }
    count_ += static_cast<int64_t>(take);
    dog_.alive();
    if (watch_.Received) watch_.Received(static_cast<int>(take));
    if (base::Error e = file_.Write(data, take)) {
      ph_->drop();
      return e;
    }
    if (ph_->valid()) {
      ph_->sum->Update(std::string_view(data, take));
      ph_->n += static_cast<int64_t>(take);
    }
    if (count_ > size_ - offset_) *stop = true;
    // A cancelled download stops at once, what it wrote kept for the resume
    // (a transfer reads on from its socket until it is drained otherwise).
    return ctx_.Err();
  }

  Mode mode() const { return mode_; }
  int status() const { return status_; }
  int64_t offset() const { return offset_; }
  int64_t count() const { return count_; }
  const std::string& errorBody() const { return errBody_.data(); }
  base::Error closeFile() { return file_.IsOpen() ? file_.Close() : base::Error(); }

 private:
  const base::Context& ctx_;
  const apitypes::NodeAddr& node_;
  const std::string& part_;
  int64_t offset_;
  int64_t size_;
  const Watch& watch_;
  watchdog& dog_;
  partHash* ph_;
  Mode mode_ = Mode::None;
  int status_ = 0;
  base::File file_;
  int64_t count_ = 0;
  httpx::CappedBody errBody_{kErrorBodyLimit};  // at most 64 KiB of an error answer
};

}  // namespace

base::Error Client::impl::fetchFrom(const base::Context& ctx, const apitypes::NodeAddr& node,
                                    const std::string& grant, const std::string& hash, int64_t size,
                                    const std::string& part, int64_t offset, const Watch& watch, partHash* ph,
                                    int64_t* count) const {
  *count = 0;
  std::string url;
  if (base::Error e = nodeURL(node.URL, {"v1", "blobs", hash}, &url)) return e;

  auto [rctx, cancel] = base::WithCancel(ctx);
  watchdog dog(opts.Stall, cancel);
  struct cleanup {
    watchdog& d;
    base::CancelFunc& c;
    ~cleanup() {
      d.stop();
      c();
    }
  } done{dog, cancel};

  httpRequest req = request("GET", url, grant, nullptr);
  if (offset > 0) {
    req.headers.push_back({"Range", base::Sprintf("bytes=%d-", offset)});
    req.headers.push_back({"If-Range", "\"" + hash + "\""});
  }
  blobSink sink(ctx, node, part, offset, size, watch, dog, ph);
  base::Error err = pool->roundTrip(rctx, req, sink);
  *count = sink.count();

  switch (sink.mode()) {
    case blobSink::Mode::None:
      return err;  // a transport failure, 416, or the partial file not opened
    case blobSink::Mode::ErrorBody:
      return nodeError(sink.status(), sink.errorBody());  // a failure reading it is ignored
    case blobSink::Mode::File:
      break;
  }
  base::Error closeErr = sink.closeFile();
  if (err) {
    ph->drop();
    return err;
  }
  if (closeErr) {
    ph->drop();
    return closeErr;
  }
  int64_t got = sink.offset() + sink.count();
  if (got < size)
    return base::Errorf("%w: узел прислал %d байт из %d", base::ErrUnexpectedEOF, got, size);
  if (got > size) {
    ::unlink(part.c_str());
    ph->drop();
    return base::NewError("узел отдал больше, чем размер блоба");
  }
  return {};
}

base::Error Client::impl::fetch(const base::Context& ctx, const std::vector<apitypes::NodeAddr>& order,
                                const std::string& grant, const std::string& hash, int64_t size,
                                const std::string& part, const Watch& watch, Downloaded* res, partHash* ph,
                                size_t* pos) const {
  base::Error last;
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < order.size(); ++i) {
      int64_t have = 0;
      if (base::Error e = partSize(part, size, &have)) return e;
      if (have == size) {
        *pos = i;
        return {};
      }
      if (have == 0) ph->drop();
      res->Tried++;
      int64_t n = 0;
      base::Error err = fetchFrom(ctx, order[i], grant, hash, size, part, have, watch, ph, &n);
      res->Received += n;
      if (n > 0) res->Node = order[i];
      if (!err) {
        *pos = i;
        return {};
      }
      if (base::Is(err, ErrGrantExpired)) return err;  // the partial file stays for the renewed grant
      if (ctx.Err()) return err;
      last = err;
    }
  }
  return base::Errorf("%w: %v", ErrNoNode, last);
}

base::Error Client::DownloadWatched(const base::Context& ctx, const std::vector<apitypes::NodeAddr>& nodes,
                                    const std::string& grant, const std::string& sha256, int64_t size,
                                    const std::string& dest, const Watch& watch, Downloaded* out) const {
  Downloaded local;
  Downloaded* res = out ? out : &local;
  *res = Downloaded{};
  if (base::Error e = checkBlob(sha256, size)) return e;
  if (nodes.empty()) return ErrNoNode;
  if (base::Error e = base::MkdirAll(base::DirName(dest), 0755)) return e;
  const std::string part = dest + ".tvnpart";

  const size_t n = nodes.size();
  size_t start = 0;
  partHash ph;  // the digest of the bytes written in this call, while it covers the whole file
  for (size_t cycle = 0; cycle < n; ++cycle) {
    std::vector<apitypes::NodeAddr> order;
    order.reserve(n);
    for (size_t k = 0; k < n; ++k) order.push_back(nodes[(start + k) % n]);

    if (base::QueryFile(part) != base::FileState::Exists) {
      if (base::Error e = createPart(part)) return e;
    }
    size_t pos = 0;
    if (base::Error e = p_->fetch(ctx, order, grant, sha256, size, part, watch, res, &ph, &pos)) return e;

    std::string digest;
    int64_t count = 0;
    struct stat st;
    if (ph.valid() && ::stat(part.c_str(), &st) == 0 && st.st_size == ph.n) {
      digest = ph.sum->HexSum();
      count = ph.n;
    } else if (base::Error e = cas::HashFile(ctx, part, &digest, &count)) {
      return e;
    }
    ph.drop();

    if (count == size && digest == sha256) {
      ::unlink(dest.c_str());
      if (::rename(part.c_str(), dest.c_str()) != 0) return base::PathErr("rename", part, errno);
      return {};
    }
    if (::unlink(part.c_str()) != 0 && errno != ENOENT) return base::PathErr("remove", part, errno);
    start = (start + pos + 1) % n;
  }
  return ErrHashMismatch;
}

base::Error Client::Download(const base::Context& ctx, const std::vector<apitypes::NodeAddr>& nodes,
                             const std::string& grant, const std::string& sha256, int64_t size,
                             const std::string& dest, std::function<void(int)> progress, Downloaded* out) const {
  Watch w;
  w.Received = std::move(progress);
  return DownloadWatched(ctx, nodes, grant, sha256, size, dest, w, out);
}

}  // namespace transfer
