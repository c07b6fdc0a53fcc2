// The node client's inner pieces, shared by its files and its tests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "client/transfer/http.h"
#include "client/transfer/transfer.h"
#include "pkg/base/clock.h"
#include "pkg/cas/cas.h"

namespace transfer {

// At most this much of an error answer's body is read.
inline constexpr size_t kErrorBodyLimit = 64 * 1024;

// The URL of a node's address with path segments appended, under the
// address policy: https, or plain http to a loopback host only.
base::Error nodeURL(const std::string& address, std::initializer_list<std::string_view> segments,
                    std::string* out);

// The error of a failed node answer, from its status and (at most 64 KiB
// of) its body: ErrGrantExpired for a refused grant, else a NodeError.
base::Error nodeError(int status, std::string_view body);

// "блоб назван неверно: %q, %d байт" unless the name is a hash and size >= 0.
base::Error checkBlob(const std::string& sha256, int64_t size);

// A one-shot timer that calls fire (from a timer thread) when it has not been
// kept alive for a whole period. fire must be cheap: it only cancels a request.
class watchdog {
 public:
  watchdog(base::Duration period, std::function<void()> fire);
  ~watchdog() { stop(); }
  watchdog(const watchdog&) = delete;
  watchdog& operator=(const watchdog&) = delete;
  // Re-arms the timer for a full period from now.
  void alive();
  // Disarms the timer. A firing already under way may still finish, which
  // only cancels a request that is over.
  void stop();

  struct entry;

 private:
  std::shared_ptr<entry> e_;
};

// The throughput meter of one paced upload.
class meter {
 public:
  // Starts measuring (startMeter): trip is called once, under the meter's
  // lock, when the rule is broken. The background check wakes every tenth of
  // the window, at least every 10 ms, on the given clock.
  meter(const Pace& pace, base::Clock& clock, std::function<void()> trip);
  ~meter() { stop(); }
  meter(const meter&) = delete;
  meter& operator=(const meter&) = delete;

  void add(int64_t n);
  void hold();
  void release();
  void beginTail();
  void endTail();
  void check(base::MonoTime now);
  bool tripped();
  // Ends the background check and waits for it.
  void stop();

  // The background check's period for a window.
  static base::Duration tick(base::Duration window);

 private:
  void loop();
  void checkLocked(base::MonoTime now);
  void holdLocked();
  void releaseLocked();

  std::mutex mu_;
  double floor_;
  base::Duration window_;
  std::function<void()> trip_;
  base::Clock& now_;
  base::MonoTime start_;
  int64_t bytes_ = 0;
  base::Duration held_{};
  int holds_ = 0;
  base::MonoTime heldAt_{};
  bool tail_ = false;
  bool done_ = false;

  base::CancelFunc quit_;
  base::Context quitCtx_ = base::Context::Background();
  std::thread thread_;
};

// A source whose every read is held in the meter, so time spent producing
// the blob's bytes does not count as sending time.
class meteredSource : public base::ReaderAt {
 public:
  meteredSource(base::ReaderAt& src, meter* m) : src_(src), m_(m) {}
  base::Error ReadAt(char* buf, size_t len, int64_t off, size_t* n) override;

 private:
  base::ReaderAt& src_;
  meter* m_;
};

// A partial file's SHA-256, computed while its bytes arrive. Valid only while
// it has seen every byte of the file from its start.
struct partHash {
  std::unique_ptr<cas::Sha256> sum;
  int64_t n = 0;
  void reset() {
    sum = std::make_unique<cas::Sha256>();
    n = 0;
  }
  void drop() {
    sum.reset();
    n = 0;
  }
  bool valid() const { return sum != nullptr; }
};

struct Client::impl {
  std::string userAgent;
  Options opts;
  base::Clock* clock = nullptr;
  std::unique_ptr<httpPool> pool;

  // A request with the grant as bearer and the user agent.
  httpRequest request(const std::string& method, const std::string& url, const std::string& grant,
                      httpBody* body) const;

  base::Error fetch(const base::Context& ctx, const std::vector<apitypes::NodeAddr>& order,
                    const std::string& grant, const std::string& hash, int64_t size, const std::string& part,
                    const Watch& watch, Downloaded* res, partHash* ph, size_t* pos) const;
  base::Error fetchFrom(const base::Context& ctx, const apitypes::NodeAddr& node, const std::string& grant,
                        const std::string& hash, int64_t size, const std::string& part, int64_t offset,
                        const Watch& watch, partHash* ph, int64_t* count) const;

  base::Error uploadStatus(const base::Context& ctx, const std::string& node, const std::string& grant,
                           const std::string& hash, UploadStatus* out) const;
  base::Error upload(const base::Context& ctx, const std::string& node, const std::string& blobURL,
                     const std::string& grant, const std::string& hash, int64_t size, base::ReaderAt& src,
                     const std::function<void(int64_t)>& progress, meter* m, int64_t* sent) const;
  base::Error uploadFrom(const base::Context& ctx, const std::string& blobURL, const std::string& grant,
                         const std::string& hash, int64_t size, int64_t offset, base::ReaderAt& src,
                         const std::function<void(int64_t)>& progress, meter* m, int64_t* sent,
                         bool* complete) const;
};

// The upload failures after which no further attempt is made.
bool fatal(const base::Context& ctx, const base::Error& err);

}  // namespace transfer
