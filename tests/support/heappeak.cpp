/*
 * Replaces the global operator new and delete so that each allocation through them passes take and
 * each release passes give. The two keep a running total and its highest value in atomics, which
 * the testsupport functions read. Memory taken with malloc directly is not counted.
 */
#include "tests/support/heappeak.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<size_t> inUse{0};
std::atomic<size_t> peak{0};

void* take(size_t n, size_t align = 0) {
  // malloc(0) may return null, which would look like a failure below.
  if (n == 0) n = 1;
  // aligned_alloc gets a size rounded up to a multiple of the alignment: 100 bytes at 64 become
  // 163 / 64 * 64 = 128.
  void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (n + align - 1) / align * align)
                                              : std::malloc(n);
  if (!p) throw std::bad_alloc();
  // Counts the usable size, which may exceed n, because give can ask for the same figure again
  // without knowing n.
  size_t now = inUse.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  size_t seen = peak.load();
  // A failed exchange reloads seen, so the loop ends once the peak is at least now, whichever
  // thread raised it.
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
  return p;
}

void give(void* p) {
  if (!p) return;
  // Must come before free, after which the block can no longer be asked for its size.
  inUse.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

namespace testsupport {
size_t HeapInUse() { return inUse.load(); }
void ResetHeapPeak() { peak.store(inUse.load()); }
size_t HeapPeak() { return peak.load(); }
}  // namespace testsupport

void* operator new(size_t n) { return take(n); }
void* operator new[](size_t n) { return take(n); }
// The nothrow forms report failure as null, so the bad_alloc from take is caught here.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return take(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  try {
    return take(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(size_t n, std::align_val_t a) { return take(n, static_cast<size_t>(a)); }
void* operator new[](size_t n, std::align_val_t a) { return take(n, static_cast<size_t>(a)); }
void operator delete(void* p) noexcept { give(p); }
void operator delete[](void* p) noexcept { give(p); }
void operator delete(void* p, size_t) noexcept { give(p); }
void operator delete[](void* p, size_t) noexcept { give(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { give(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { give(p); }
void operator delete(void* p, std::align_val_t) noexcept { give(p); }
void operator delete[](void* p, std::align_val_t) noexcept { give(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { give(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { give(p); }
