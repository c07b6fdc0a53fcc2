// The pace meter of a paced upload: bytes sent per second of sending time.
//
// Time is measured in windows that follow each other without gaps. Only
// sending counts: reads of the source (disk, compression) and the tail of a
// send (from its last byte to the node's answer) are held out, while waits
// between attempts and status queries count as time in which nothing moves.
#include <algorithm>

#include "client/transfer/internal.h"

namespace transfer {

base::Duration meter::tick(base::Duration window) {
  return std::max<base::Duration>(window / 10, std::chrono::milliseconds(10));
}

meter::meter(const Pace& pace, base::Clock& clock, std::function<void()> trip)
    : floor_(static_cast<double>(pace.Floor)), window_(pace.Window), trip_(std::move(trip)), now_(clock) {
  start_ = now_.Mono();
  auto [qctx, quit] = base::WithCancel(base::Context::Background());
  quitCtx_ = qctx;
  quit_ = quit;
  thread_ = std::thread([this] { loop(); });
}

void meter::loop() {
  const base::Duration t = tick(window_);
  while (!now_.Sleep(quitCtx_, t)) {
    std::lock_guard<std::mutex> l(mu_);
    checkLocked(now_.Mono());
  }
}

void meter::stop() {
  if (quit_) quit_();
  if (thread_.joinable()) thread_.join();
}

void meter::add(int64_t n) {
  std::lock_guard<std::mutex> l(mu_);
  bytes_ += n;
}

void meter::hold() {
  std::lock_guard<std::mutex> l(mu_);
  holdLocked();
}

void meter::release() {
  std::lock_guard<std::mutex> l(mu_);
  releaseLocked();
}

void meter::holdLocked() {
  if (holds_ == 0) heldAt_ = now_.Mono();
  ++holds_;
}

void meter::releaseLocked() {
  if (holds_ <= 0) return;
  if (--holds_ == 0) held_ += now_.Mono() - heldAt_;
}

void meter::beginTail() {
  std::lock_guard<std::mutex> l(mu_);
  if (tail_) return;
  tail_ = true;
  holdLocked();
}

void meter::endTail() {
  std::lock_guard<std::mutex> l(mu_);
  if (!tail_) return;
  tail_ = false;
  releaseLocked();
}

void meter::check(base::MonoTime now) {
  std::lock_guard<std::mutex> l(mu_);
  checkLocked(now);
}

void meter::checkLocked(base::MonoTime now) {
  if (done_) return;
  base::Duration held = held_;
  if (holds_ > 0) held += now - heldAt_;
  base::Duration active = now - start_ - held;
  if (active < window_) return;
  double secs = std::chrono::duration<double>(active).count();
  if (secs * floor_ > static_cast<double>(bytes_)) {
    done_ = true;
    trip_();
    return;
  }
  start_ = now;
  bytes_ = 0;
  held_ = base::Duration::zero();
  if (holds_ > 0) heldAt_ = now;
}

bool meter::tripped() {
  std::lock_guard<std::mutex> l(mu_);
  return done_;
}

base::Error meteredSource::ReadAt(char* buf, size_t len, int64_t off, size_t* n) {
  if (m_) m_->hold();
  base::Error err = src_.ReadAt(buf, len, off, n);
  if (m_) m_->release();
  return err;
}

}  // namespace transfer
