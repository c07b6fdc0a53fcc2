/*
 * Draws 128-bit hash keys from the kernel, falling back on the library's random device, and keeps
 * one for the process.
 */
#include "pkg/base/siphash.h"

#include <sys/random.h>

#include <cerrno>
#include <random>

namespace base {

HashKey RandomHashKey() {
  uint64_t words[2] = {0, 0};
  char* buf = reinterpret_cast<char*>(words);
  size_t got = 0;
  while (got < sizeof words) {
    ssize_t k = ::getrandom(buf + got, sizeof words - got, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    got += static_cast<size_t>(k);
  }
  if (got < sizeof words) {
    // No getrandom (a very old kernel): the library's own source.
    std::random_device rd;
    for (uint64_t& w : words) w = (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }
  return HashKey{words[0], words[1]};
}

const HashKey& ProcessHashKey() {
  // Initialised on the first call, even when several threads arrive together; later calls return
  // the same key.
  static const HashKey key = RandomHashKey();
  return key;
}

}  // namespace base
