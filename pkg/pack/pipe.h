// An unbuffered in-process pipe: each Write waits until the reading side has
// taken all of its bytes, so nothing piles up between the two threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "pkg/base/error.h"
#include "pkg/base/io.h"

namespace pack {

class Pipe {
 public:
  // Blocks until the reader took everything or closed its end (then its
  // close error, or base::ErrClosedPipe).
  base::Error Write(const char* data, size_t len);
  // Blocks until bytes arrive; after the writer closed: its error, or
  // base::ErrEOF for none.
  base::Error Read(char* buf, size_t len, size_t* n);
  void CloseWrite(base::Error err);
  void CloseRead(base::Error err);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const char* data_ = nullptr;
  size_t left_ = 0;
  bool wclosed_ = false, rclosed_ = false;
  base::Error werr_, rerr_;
};

// The writing end of a Pipe as a base::Writer.
class PipeWriter : public base::Writer {
 public:
  explicit PipeWriter(Pipe& p) : p_(p) {}
  base::Error Write(const char* data, size_t len) override { return p_.Write(data, len); }

 private:
  Pipe& p_;
};

}  // namespace pack
