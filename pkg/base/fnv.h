// FNV-1a, 32 bits: the hash the page and the shell name methods by.
#pragma once

#include <cstdint>
#include <string_view>

namespace base {

constexpr uint32_t Fnv1a(std::string_view s) {
  uint32_t h = 2166136261u;
  for (char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

}  // namespace base
