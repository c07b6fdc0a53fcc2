/*
 * Passes bytes between threads without a buffer of its own: Write posts a pointer to the caller's
 * memory in data_ and left_, then sleeps while Read calls copy from it. The mutex mu_ guards that
 * state and both close flags. Both sides wait on one condition variable, so each change that can
 * end a wait uses notify_all.
 */
#include "pkg/pack/pipe.h"

#include <algorithm>
#include <cstring>

namespace pack {

base::Error Pipe::Write(const char* data, size_t len) {
  std::unique_lock<std::mutex> lk(mu_);
  if (wclosed_) return base::ErrClosedPipe;
  if (rclosed_) return rerr_;
  if (len == 0) return {};
  data_ = data;
  left_ = len;
  cv_.notify_all();
  cv_.wait(lk, [&] { return left_ == 0 || rclosed_; });
  data_ = nullptr;
  // The reader closed midway; the rest is dropped, because the caller's memory is no longer ours
  // after the return.
  if (left_ > 0) {
    left_ = 0;
    return rerr_;
  }
  return {};
}

base::Error Pipe::Read(char* buf, size_t len, size_t* n) {
  *n = 0;
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return left_ > 0 || wclosed_ || rclosed_; });
  if (rclosed_) return base::ErrClosedPipe;
  if (left_ > 0) {
    size_t k = std::min(len, left_);
    std::memcpy(buf, data_, k);
    data_ += k;
    left_ -= k;
    *n = k;
    // Only the last byte wakes Write: 10 bytes read with len 4 go as 4, 4 and 2.
    if (left_ == 0) cv_.notify_all();
    return {};
  }
  return werr_ ? werr_ : base::ErrEOF;
}

void Pipe::CloseWrite(base::Error err) {
  std::lock_guard<std::mutex> lk(mu_);
  if (wclosed_) return;
  wclosed_ = true;
  werr_ = std::move(err);
  cv_.notify_all();
}

void Pipe::CloseRead(base::Error err) {
  std::lock_guard<std::mutex> lk(mu_);
  if (rclosed_) return;
  rclosed_ = true;
  rerr_ = err ? std::move(err) : base::ErrClosedPipe;
  cv_.notify_all();
}

}  // namespace pack
