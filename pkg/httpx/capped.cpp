/*
 * Body pieces gather up to the cap; the first that does not fit sets *stop, while the returned
 * error stays empty.
 */
#include "pkg/httpx/capped.h"

namespace httpx {

bool CappedBody::Append(const char* data, size_t n) {
  const size_t room = cap_ - data_.size();
  // With cap 4 and 2 bytes held, 2 more still fit; 3 are cut to 2.
  if (n > room) {
    data_.append(data, room);
    over_ = true;
    return false;
  }
  data_.append(data, n);
  return true;
}

base::Error CappedSink::headers(int status, const std::vector<Header>&) {
  status_ = status;
  return {};
}

base::Error CappedSink::body(const char* data, size_t n, bool* stop) {
  if (!body_.Append(data, n)) *stop = true;
  return {};
}

}  // namespace httpx
