/*
 * Finds embedded page files by binary search over a table that must be sorted by path.
 */
#include "frontend/embed/pagefiles.h"

#include <algorithm>

namespace pagefiles {

// Written by embed.cmake from the built page.
extern const File kFiles[];
extern const std::size_t kFileCount;

std::span<const File> All() { return {kFiles, kFileCount}; }

const File* Find(std::string_view path) {
  auto files = All();
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const File& f, std::string_view p) { return f.path < p; });
  // lower_bound may stop at a greater path: "/index.htm" can land on "/index.html".
  if (it == files.end() || it->path != path) return nullptr;
  return &*it;
}

}  // namespace pagefiles
