// Answers read whole, with a cap on how much of them is kept.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "pkg/httpx/httpx.h"

namespace httpx {

// Keeps at most `cap` bytes of a body. A piece that passes the cap is kept as
// far as it fits and marks the body over.
class CappedBody {
 public:
  explicit CappedBody(size_t cap) : cap_(cap) {}
  // Takes the next piece; false when it passed the cap.
  bool Append(const char* data, size_t n);
  std::string& data() { return data_; }
  const std::string& data() const { return data_; }
  bool over() const { return over_; }

 private:
  size_t cap_;
  std::string data_;
  bool over_ = false;
};

// A sink that keeps the status and at most `cap` bytes of the body, and ends
// the transfer (without failure) once more arrive.
class CappedSink : public Sink {
 public:
  explicit CappedSink(size_t cap) : body_(cap) {}
  base::Error headers(int status, const std::vector<Header>& headers) override;
  base::Error body(const char* data, size_t n, bool* stop) override;
  int status() const { return status_; }
  std::string& data() { return body_.data(); }
  const std::string& data() const { return body_.data(); }
  bool over() const { return body_.over(); }

 private:
  int status_ = 0;
  CappedBody body_;
};

}  // namespace httpx
