/*
 * Runs a storage node for tests: a loopback HTTP server that serves blobs, reports upload progress
 * and takes resumable uploads, and can be told to misbehave in set ways. Each request is logged
 * before routing, then its handler takes one scripted answer from a queue, or the default when the
 * queue is empty, and acts on it. An upload grows a file until its hash equals its name, and from
 * then on the same file is served as a blob. Handlers and test calls share the state in impl under
 * one mutex, which is not held during file and network work, and one condition variable ends the
 * scripted waits.
 */
#include "devhub/node/node.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <fstream>

#include "pkg/base/files.h"
#include "pkg/base/format.h"
#include "pkg/base/unicode.h"
#include "pkg/cas/cas.h"
#include "pkg/jsonx/codec.h"

namespace devhub::node {

namespace {

constexpr size_t kChunk = 256 * 1024;

// Shared by all nodes in the process, so a sequence number identifies a request even when a test
// runs several nodes.
std::atomic<int64_t> requestSeq{0};
// The request the current server thread is answering.
thread_local int64_t currentSeq = 0;

struct blobFile {
  std::string path;
  int64_t size = 0;
};

struct uploadState {
  int64_t held = 0;
  bool complete = false;
  std::optional<int64_t> expected;
};

// With code and message both empty the result is empty too, and setError then sends a bare status
// without a JSON body.
std::string errorBody(const std::string& code, const std::string& message) {
  if (code.empty() && message.empty()) return {};
  return jsonx::Encode(apitypes::Error{code, message});
}

void setError(httplib::Response& res, int status, const std::string& code, const std::string& message) {
  res.status = status;
  std::string body = errorBody(code, message);
  if (!body.empty()) res.set_content(body, "application/json");
}

void setStatus(httplib::Response& res, int status, int64_t offset, bool complete) {
  res.status = status;
  res.set_content(base::Sprintf("{\"offset\":%d,\"complete\":%s}", offset, complete ? "true" : "false"),
                  "application/json");
}

// "bytes=N-" or "bytes=N-M" → first and last (last = -1 when open).
bool parseRange(const std::string& h, int64_t* first, int64_t* last) {
  // "bytes=4-" gives 4 and -1, "bytes=4-6" gives 4 and 6. Suffix ranges such as "bytes=-5", lists
  // with a comma and a last below the first return false, and serveBlob then sends the whole blob.
  // The outputs may already be written on failure, so they count only when the result is true.
  if (!h.starts_with("bytes=")) return false;
  std::string r = h.substr(6);
  size_t dash = r.find('-');
  if (dash == std::string::npos || dash == 0 || r.find(',') != std::string::npos) return false;
  try {
    *first = std::stoll(r.substr(0, dash));
    *last = dash + 1 < r.size() ? std::stoll(r.substr(dash + 1)) : -1;
  } catch (...) {
    return false;
  }
  return *first >= 0 && (*last < 0 || *last >= *first);
}

}  // namespace

// An absent header and an empty one both give ""; Has tells them apart.
std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (base::EqualFold(k, name)) return v;
  return {};
}

bool Request::Has(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (base::EqualFold(k, name)) return true;
  return false;
}

struct Server::impl {
  std::string folder;
  httplib::Server svr;
  std::thread listener;
  int port = 0;

  std::mutex mu;
  std::condition_variable cv;
  // Set by Release and not reset, so later scripted waits end at once as well.
  bool released = false;
  bool stopping = false;
  std::map<std::string, blobFile> blobs;
  std::map<std::string, uploadState> uploads;
  std::deque<Answer> blobQueue;
  Answer blobDefault;
  std::deque<StatusAnswer> statusQueue;
  StatusAnswer statusDefault;
  std::deque<UploadAnswer> uploadQueue;
  UploadAnswer uploadDefault;
  std::vector<Request> log;
  std::map<int64_t, int64_t> servedBySeq;
  std::atomic<int64_t> served{0};
  std::atomic<int64_t> received{0};
  std::atomic<int> uploading{0};  // upload handlers running

  std::string uploadPath(const std::string& hash) { return folder + "/uploads/" + hash; }

  // Waits up to d, or until Release or the node stops; true when woken early.
  bool pause(std::chrono::milliseconds d) {
    // The predicate is checked before waiting, so a wake-up that came before the call is not
    // missed. The lock is given up during the wait, and other handlers go on working.
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, d, [&] { return released || stopping; });
  }

  template <class T>
  T next(std::deque<T>& q, const T& def) {
    // Queued answers are used once each, in order, by whichever request comes first; when they run
    // out the default applies. T is returned by value, so the caller uses it without the lock.
    std::lock_guard<std::mutex> l(mu);
    if (q.empty()) return def;
    T a = q.front();
    q.pop_front();
    return a;
  }

  void serveBlob(const httplib::Request& req, httplib::Response& res) {
    // Ranges are answered here, not by the HTTP library, so that the
    // scripted answers can break the rules.
    const_cast<httplib::Request&>(req).ranges.clear();
    // Group 1 of the route pattern is the path prefix, group 2 the hash.
    const std::string hash = req.matches[2];
    // Taken before the blob is looked up, so a request that ends in 404 also uses up a queued
    // answer.
    Answer a = next(blobQueue, blobDefault);
    if (a.act == Act::Hold) pause(a.stall);
    blobFile blob;
    {
      std::lock_guard<std::mutex> l(mu);
      auto it = blobs.find(hash);
      // Status and Redirect answers work for a hash the node does not have, as they need no data.
      if (it == blobs.end() && a.act != Act::Status && a.act != Act::Redirect) {
        setError(res, 404, "not_found", "блоб не найден");
        return;
      }
      if (it != blobs.end()) blob = it->second;
    }
    switch (a.act) {
      case Act::Status:
        setError(res, a.status, a.code, a.message);
        return;
      case Act::Redirect:
        res.status = 302;
        res.set_header("Location", a.location.empty() ? "http://127.0.0.1:1/" : a.location);
        return;
      case Act::Unsatisfiable:
        res.status = 416;
        return;
      default:
        break;
    }
    const std::string etag = "\"" + hash + "\"";
    int64_t first = 0, last = -1;
    bool ranged = req.has_header("Range") && parseRange(req.get_header_value("Range"), &first, &last);
    // If-Range with another tag means the client's partial copy belongs to different content, so
    // the whole blob is sent instead of a piece that would not fit.
    if (ranged && req.has_header("If-Range") && req.get_header_value("If-Range") != etag) ranged = false;
    if (a.act == Act::IgnoreRange) ranged = false;
    if (ranged && first >= blob.size) {
      res.status = 416;
      res.set_header("Content-Range", base::Sprintf("bytes */%d", blob.size));
      return;
    }
    int64_t start = ranged ? first : 0;
    // end is exclusive, while the header's last byte is inclusive. For a 10-byte blob, "bytes=4-6"
    // gives start 4, end 7, length 3 and "bytes 4-6/10"; "bytes=4-99" is clamped to end 10 and
    // length 6.
    int64_t end = ranged && last >= 0 ? std::min(last + 1, blob.size) : blob.size;
    int64_t length = end - start;
    if (ranged) {
      res.status = 206;
      res.set_header("Content-Range", base::Sprintf("bytes %d-%d/%d", start, end - 1, blob.size));
    } else {
      // PartialAlways sends 206 for a whole blob and without Content-Range, an answer the client
      // did not ask for.
      res.status = a.act == Act::PartialAlways ? 206 : 200;
    }
    res.set_header("ETag", etag);
    res.set_header("Accept-Ranges", "bytes");
    // The declared length is what the client is promised. Overlong raises it above the real
    // length, and the provider fills the difference with 'x'.
    int64_t declared = length + (a.act == Act::Overlong ? a.extra : 0);

    int fd = ::open(blob.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      setError(res, 500, "io", "блоб не читается");
      return;
    }
    // Shared by the repeated provider calls of one response, and held by a shared_ptr because the
    // library may copy the callback.
    auto buf = std::make_shared<std::vector<char>>(kChunk);
    const int64_t seq = currentSeq;
    res.set_content_provider(
        static_cast<size_t>(declared), "application/octet-stream",
        [this, a, fd, buf, start, length, seq](size_t off, size_t left, httplib::DataSink& sink) {
          int64_t o = static_cast<int64_t>(off);
          // The chunk size below is trimmed so that sending stops exactly at after. With after
          // 300000 the calls send 262144 and 37856 bytes, and the third one ends the connection. A
          // body no longer than after is sent whole, since the provider is not called again.
          if ((a.act == Act::Cut || a.act == Act::Stall) && o >= a.after) {
            if (a.act == Act::Stall) pause(a.stall);
            return false;  // drops the connection
          }
          size_t n = std::min(left, kChunk);
          if (a.act == Act::Cut || a.act == Act::Stall) n = std::min<size_t>(n, static_cast<size_t>(a.after - o));
          char* p = buf->data();
          // Bytes that come from the file; the rest of the chunk is filler. With length 10 and
          // extra 5, n is 15 and real is 10. Past the real end it is 0 and the file is not read.
          size_t real = o < length ? static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), length - o)) : 0;
          size_t got = 0;
          while (got < real) {
            // pread may return less than asked, hence the loop. A file that has become shorter
            // than its recorded size gives 0 and drops the connection instead of looping forever.
            ssize_t r = ::pread(fd, p + got, real - got, start + o + static_cast<int64_t>(got));
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
          }
          std::fill(p + real, p + n, 'x');
          // Flips the bits but keeps length and ETag, so only a check of the content itself can
          // notice.
          if (a.act == Act::WrongContent)
            for (size_t i = 0; i < n; ++i) p[i] = static_cast<char>(~p[i]);
          // Counted before the write: a client may have read the last byte,
          // and a test look at the count, before the write call returns.
          auto count = [&](int64_t k) {
            served += k;
            std::lock_guard<std::mutex> l(mu);
            servedBySeq[seq] += k;
          };
          count(static_cast<int64_t>(n));
          if (!sink.write(p, n)) {
            // Takes back the count made ahead of a write that failed.
            count(-static_cast<int64_t>(n));
            return false;
          }
          return true;
        },
        [fd](bool) { ::close(fd); });
  }

  void serveStatus(const httplib::Request& req, httplib::Response& res) {
    const std::string hash = req.matches[2];
    StatusAnswer a = next(statusQueue, statusDefault);
    switch (a.act) {
      case StatusAct::Status:
        setError(res, a.status, a.code, a.message);
        return;
      case StatusAct::Body:
        res.status = 200;
        res.set_content(a.body, "application/json");
        return;
      case StatusAct::Report:
        break;
    }
    std::lock_guard<std::mutex> l(mu);
    // Indexing creates an entry, so an unknown hash reports offset 0 and not complete, which lets
    // a client start from the beginning.
    uploadState st = uploads[hash];
    setStatus(res, 200, st.held, st.complete);
  }

  void acceptUpload(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    const std::string hash = req.matches[2];
    // Counts the handler as open until it returns, by whichever path.
    struct running {
      std::atomic<int>& n;
      explicit running(std::atomic<int>& c) : n(c) { ++n; }
      ~running() { --n; }
    } run(uploading);
    UploadAnswer a = next(uploadQueue, uploadDefault);
    if (a.act == UploadAct::Status) {
      // The body is read to its end before the refusal, so the connection can carry the next
      // request. These bytes count as received, unlike those discarded on an offset mismatch.
      reader([&](const char*, size_t len) {
        received += static_cast<int64_t>(len);
        return true;
      });
      setError(res, a.status, a.code, a.message);
      return;
    }
    // A missing or unreadable header leaves -1, which equals no held count, so it ends as a
    // mismatch.
    int64_t offset = -1;
    try {
      offset = std::stoll(req.get_header_value("Upload-Offset"));
    } catch (...) {
    }
    uploadState st;
    {
      std::lock_guard<std::mutex> l(mu);
      st = uploads[hash];
    }
    // Data is accepted only at the exact end of what is held. A finished upload answers 200
    // whatever the offset, so repeating the last request does no harm.
    if (offset != st.held || st.complete) {
      reader([](const char*, size_t) { return true; });
      if (st.complete) {
        setStatus(res, 200, st.held, true);
      } else {
        setError(res, 409, "offset_mismatch", base::Sprintf("узел держит %d байт", st.held));
      }
      return;
    }
    int fd = -1;
    if (!base::MkdirAll(folder + "/uploads", 0755))
      fd = ::open(uploadPath(hash).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    // Opened without O_TRUNC to keep the earlier pieces. Cutting the file to the held count
    // removes bytes that were written but not counted, such as those of a short write.
    if (fd < 0 || ::ftruncate(fd, st.held) != 0 || ::lseek(fd, st.held, SEEK_SET) < 0) {
      if (fd >= 0) ::close(fd);
      reader([](const char*, size_t) { return true; });
      setError(res, 500, "io", "не удалось записать");
      return;
    }
    int64_t took = 0;
    bool whole = reader([&](const char* data, size_t len) {
      if (a.act == UploadAct::Cut) {
        // Keeps exactly after bytes of this request. With after 100 and pieces of 64, the first
        // keeps 64, the second 36, and then reading stops.
        size_t keep = static_cast<size_t>(std::max<int64_t>(0, std::min<int64_t>(static_cast<int64_t>(len), a.after - took)));
        if (keep > 0 && ::write(fd, data, keep) != static_cast<ssize_t>(keep)) return false;
        took += static_cast<int64_t>(keep);
        received += static_cast<int64_t>(keep);
        return took < a.after;
      }
      if (::write(fd, data, len) != static_cast<ssize_t>(len)) return false;
      took += static_cast<int64_t>(len);
      received += static_cast<int64_t>(len);
      if (a.act == UploadAct::Slow) pause(a.pause);
      return true;
    });
    ::close(fd);
    // Recorded before the outcome is judged, so that after a broken transfer the client can ask
    // for the offset and go on from there.
    int64_t held = st.held + took;
    {
      std::lock_guard<std::mutex> l(mu);
      uploads[hash].held = held;
    }
    if (a.act == UploadAct::Cut || !whole) {
      // The rest of the body is left unread, so the connection cannot carry
      // another request.
      res.status = 503;
      res.set_header("Connection", "close");
      return;
    }
    std::string digest;
    int64_t n = 0;
    // Hashes the whole file, earlier pieces included, after each request. This happens without the
    // lock, so a large file does not block other handlers.
    if (base::Error e = cas::HashFile(base::Context::Background(), uploadPath(hash), &digest, &n)) {
      setError(res, 500, "io", "не удалось прочитать");
      return;
    }
    std::lock_guard<std::mutex> l(mu);
    uploadState& cur = uploads[hash];
    // The hash alone decides that an upload is complete; no size is needed. The file stays in the
    // uploads folder and is served from there.
    if (digest == hash) {
      cur.complete = true;
      blobs[hash] = blobFile{uploadPath(hash), held};
      setStatus(res, 201, held, true);
      return;
    }
    // Without ExpectUpload, a non-matching file counts as unfinished and gets 202. With 10 bytes
    // expected and 10 held, the content must be wrong, so the upload starts again from 0.
    if (cur.expected && held >= *cur.expected) {
      cur.held = 0;
      ::truncate(uploadPath(hash).c_str(), 0);
      setError(res, 422, "bad_hash", "содержимое не совпало с хешем");
      return;
    }
    setStatus(res, 202, held, false);
  }
};

Server::Server(std::unique_ptr<impl> p) : p_(std::move(p)) {}

Server::~Server() {
  {
    std::lock_guard<std::mutex> l(p_->mu);
    // Set before the server is stopped, so handlers in a scripted wait wake up; otherwise the join
    // could last as long as their waits.
    p_->stopping = true;
  }
  p_->cv.notify_all();
  p_->svr.stop();
  if (p_->listener.joinable()) p_->listener.join();
}

base::Error New(const std::string& folder, std::unique_ptr<Server>* out, const Config& config) {
  auto p = std::make_unique<Server::impl>();
  p->folder = folder;
  if (base::Error e = base::MkdirAll(folder + "/blobs", 0755)) return e;
  if (base::Error e = base::MkdirAll(folder + "/uploads", 0755)) return e;
  // The handlers keep this raw pointer. It stays valid when the unique_ptr moves into the Server,
  // because the object itself does not move.
  Server::impl* ip = p.get();
  // The library keeps a worker on a connection for as long as it is open, so this also limits how
  // many connections are served at once.
  size_t n = static_cast<size_t>(std::max(config.threads, 1));
  const int recvBuffer = config.recvBuffer;
  p->svr.new_task_queue = [n] { return new httplib::ThreadPool(n); };
  p->svr.set_keep_alive_max_count(1000000);
  p->svr.set_keep_alive_timeout(std::max(config.keepAliveSec, 1));
  p->svr.set_tcp_nodelay(true);
  if (recvBuffer > 0) {
    p->svr.set_socket_options([recvBuffer](socket_t sock) {
      // A custom callback replaces the library's own, so its defaults are applied first.
      httplib::default_socket_options(sock);
      ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &recvBuffer, sizeof(recvBuffer));
    });
  }
  p->svr.set_pre_routing_handler([ip](const httplib::Request& req, httplib::Response&) {
    Request r;
    r.seq = ++requestSeq;
    // Routing and the handler run on this same thread, which is how serveBlob learns the number to
    // count its bytes under.
    currentSeq = r.seq;
    r.method = req.method;
    r.path = req.path;
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    std::lock_guard<std::mutex> l(ip->mu);
    ip->log.push_back(std::move(r));
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // The pattern has to match the whole path, and the prefix may be empty: "/eu/v1/blobs/abc" gives
  // "/eu" and "abc". Addr builds URLs with such a prefix.
  p->svr.Get(R"((.*)/v1/blobs/([^/]+))",
             [ip](const httplib::Request& req, httplib::Response& res) { ip->serveBlob(req, res); });
  p->svr.Get(R"((.*)/v1/uploads/([^/]+))",
             [ip](const httplib::Request& req, httplib::Response& res) { ip->serveStatus(req, res); });
  p->svr.Put(R"((.*)/v1/blobs/([^/]+))",
             [ip](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
               ip->acceptUpload(req, res, reader);
             });
  // Bound here and not on the listener thread, so the port is known and a failure can be returned
  // to the caller.
  p->port = p->svr.bind_to_any_port("127.0.0.1");
  if (p->port <= 0) return base::NewError("узел: не удалось занять порт на 127.0.0.1");
  p->listener = std::thread([ip] { ip->svr.listen_after_bind(); });
  // The listener starts at once; the bound is only there so that a hang ends
  // (a busy machine can take seconds to schedule a new thread).
  for (auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
       !p->svr.is_running() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  *out = std::make_unique<Server>(std::move(p));
  return {};
}

std::string Server::URL() const { return base::Sprintf("http://127.0.0.1:%d", p_->port); }

apitypes::NodeAddr Server::Addr(int64_t id, const std::string& name, const std::string& prefix) const {
  return apitypes::NodeAddr{id, name, URL() + prefix};
}

std::string Server::AddBlob(std::string_view data) {
  std::string hash = cas::HashBytes(data);
  std::string path = p_->folder + "/blobs/" + hash;
  {
    // The block closes the file before AddBlobFile measures it; buffered bytes would otherwise be
    // missing from the size.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  AddBlobFile(hash, path);
  return hash;
}

void Server::AddBlobFile(const std::string& hash, const std::string& path) {
  struct stat st;
  // A path that cannot be read is registered with size 0. The hash is taken as given and not
  // compared with the content.
  int64_t size = ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
  std::lock_guard<std::mutex> l(p_->mu);
  p_->blobs[hash] = blobFile{path, size};
}

bool Server::Serves(const std::string& hash) {
  std::lock_guard<std::mutex> l(p_->mu);
  return p_->blobs.count(hash) > 0;
}

void Server::PushBlob(const Answer& a) {
  std::lock_guard<std::mutex> l(p_->mu);
  p_->blobQueue.push_back(a);
}

void Server::SetBlob(const Answer& a) {
  std::lock_guard<std::mutex> l(p_->mu);
  p_->blobDefault = a;
}

void Server::PushStatus(const StatusAnswer& a) {
  std::lock_guard<std::mutex> l(p_->mu);
  p_->statusQueue.push_back(a);
}

void Server::SetStatus(const StatusAnswer& a) {
  std::lock_guard<std::mutex> l(p_->mu);
  p_->statusDefault = a;
}

void Server::PushUpload(const UploadAnswer& a) {
  std::lock_guard<std::mutex> l(p_->mu);
  p_->uploadQueue.push_back(a);
}

void Server::SetUpload(const UploadAnswer& a) {
  std::lock_guard<std::mutex> l(p_->mu);
  p_->uploadDefault = a;
}

void Server::SetUploadState(const std::string& hash, std::string_view held, bool complete) {
  {
    std::ofstream f(p_->uploadPath(hash), std::ios::binary | std::ios::trunc);
    f.write(held.data(), static_cast<std::streamsize>(held.size()));
  }
  std::lock_guard<std::mutex> l(p_->mu);
  auto& st = p_->uploads[hash];
  st.held = static_cast<int64_t>(held.size());
  // Only the upload state changes: complete makes UploadComplete true but does not add the hash to
  // the blobs being served. An expected size set earlier stays.
  st.complete = complete;
}

void Server::ExpectUpload(const std::string& hash, int64_t size) {
  std::lock_guard<std::mutex> l(p_->mu);
  p_->uploads[hash].expected = size;
}

int64_t Server::UploadHeld(const std::string& hash) {
  std::lock_guard<std::mutex> l(p_->mu);
  return p_->uploads[hash].held;
}

bool Server::UploadComplete(const std::string& hash) {
  // Looks at uploads only, so a blob placed with AddBlob reads false here, while Serves finds it.
  std::lock_guard<std::mutex> l(p_->mu);
  return p_->uploads[hash].complete;
}

std::string Server::UploadData(const std::string& hash) {
  std::string data;
  if (base::Error e = base::ReadFile(p_->uploadPath(hash), &data)) return {};  // nothing uploaded
  return data;
}

int64_t Server::BytesServed() const { return p_->served; }
int64_t Server::BytesReceived() const { return p_->received; }

int Server::UploadsOpen() const { return p_->uploading; }

std::vector<Request> Server::Requests() {
  std::lock_guard<std::mutex> l(p_->mu);
  std::vector<Request> out = p_->log;
  // Joined by sequence number at the time of the call, so an answer still being sent shows its
  // bytes so far, and requests that served no blob data show 0.
  for (auto& r : out) r.served = p_->servedBySeq[r.seq];
  return out;
}

std::vector<Request> Server::Requests(const std::string& method, const std::string& kind) {
  std::lock_guard<std::mutex> l(p_->mu);
  std::vector<Request> out;
  for (const auto& r : p_->log)
    if (r.method == method && r.path.find("/v1/" + kind + "/") != std::string::npos) {
      out.push_back(r);
      out.back().served = p_->servedBySeq[r.seq];
    }
  return out;
}

void Server::ClearRequests() {
  std::lock_guard<std::mutex> l(p_->mu);
  // Clears the log only; the byte totals run on, so a test that compares them needs the
  // difference.
  p_->log.clear();
}

void Server::Release() {
  {
    std::lock_guard<std::mutex> l(p_->mu);
    p_->released = true;
  }
  p_->cv.notify_all();
}

}  // namespace devhub::node
