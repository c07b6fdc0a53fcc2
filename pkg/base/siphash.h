// Keyed hashing for tables that hold outside input.
//
// A table that places outside texts by a fixed hash function can be filled,
// by whoever writes those texts, with keys that all land in a few slots, and
// every look-up then walks all of them. Under a secret key drawn at random
// for each process that cannot be planned: SipHash is a keyed function made
// for exactly this.
//
//   uint64_t h = base::SipHash13(base::ProcessHashKey(), text);
#pragma once

#include <bit>
#include <cstdint>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace base {

struct HashKey {
  uint64_t k0 = 0;
  uint64_t k1 = 0;
};

// A key drawn from the system's random source once per process.
const HashKey& ProcessHashKey();
// A fresh key from the system's random source.
HashKey RandomHashKey();

namespace detail {

inline uint64_t sipLoad64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

struct SipState {
  uint64_t v0, v1, v2, v3;

  SipState(const HashKey& key)
      : v0(key.k0 ^ 0x736f6d6570736575ULL),
        v1(key.k1 ^ 0x646f72616e646f6dULL),
        v2(key.k0 ^ 0x6c7967656e657261ULL),
        v3(key.k1 ^ 0x7465646279746573ULL) {}

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

// The hash of n bytes from a state that has taken in all their full words;
// `tail` points at the last n % 8 bytes.
template <int C, int D>
inline uint64_t sipFinish(SipState s, const char* tail, size_t n) {
  // The last 0 to 7 bytes, with the length's low byte on top.
  uint64_t b = static_cast<uint64_t>(n) << 56;
  for (size_t i = 0; i < (n & 7); i++) b |= static_cast<uint64_t>(static_cast<unsigned char>(tail[i])) << (8 * i);
  s.v3 ^= b;
  for (int i = 0; i < C; i++) s.round();
  s.v0 ^= b;
  s.v2 ^= 0xff;
  for (int i = 0; i < D; i++) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

template <int C>
inline void sipWord(SipState& s, uint64_t m) {
  s.v3 ^= m;
  for (int i = 0; i < C; i++) s.round();
  s.v0 ^= m;
}

// Inline: tables hash their keys in their inner loops.
template <int C, int D>
inline uint64_t SipHash(const HashKey& key, std::string_view data) {
  SipState s(key);
  const char* p = data.data();
  const size_t n = data.size();
  const char* end = p + (n & ~size_t{7});
  for (; p != end; p += 8) sipWord<C>(s, sipLoad64(p));
  return sipFinish<C, D>(s, p, n);
}

}  // namespace detail

// SipHash with one compression and three finalisation rounds, the fast
// variant for hash tables.
inline uint64_t SipHash13(const HashKey& key, std::string_view data) { return detail::SipHash<1, 3>(key, data); }
// SipHash-2-4, the variant of the original paper (and its test vectors).
inline uint64_t SipHash24(const HashKey& key, std::string_view data) { return detail::SipHash<2, 4>(key, data); }

// The hash of standard tables keyed by outside texts, such as manifest
// paths: SipHash13 under the process's key.
//   std::unordered_map<std::string, V, base::TextHash>
struct TextHash {
  size_t operator()(std::string_view s) const { return static_cast<size_t>(SipHash13(ProcessHashKey(), s)); }
};

// SipHash13 of `data` and, in the same pass, of each of its first cuts[i]
// bytes (cuts ascending, none beyond the data): a prefix costs only its own
// last rounds.
inline uint64_t SipHash13Prefixes(const HashKey& key, std::string_view data, const uint32_t* cuts, size_t ncuts,
                                  uint64_t* prefixes) {
  detail::SipState s(key);
  const char* p = data.data();
  const size_t n = data.size();
  size_t c = 0;
  for (size_t at = 0;; at += 8) {
    for (; c < ncuts && cuts[c] < at + 8; c++) prefixes[c] = detail::sipFinish<1, 3>(s, p + at, cuts[c]);
    if (at + 8 > n) return detail::sipFinish<1, 3>(s, p + at, n);
    detail::sipWord<1>(s, detail::sipLoad64(p + at));
  }
}

}  // namespace base
