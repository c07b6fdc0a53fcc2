#pragma once
// The built page (frontend/dist), carried inside the executable.

#include <cstddef>
#include <span>
#include <string_view>

namespace pagefiles {

struct File {
  std::string_view path;         // from the origin root: "/index.html", "/assets/index-....js"
  std::string_view data;         // the file's bytes
  std::string_view contentType;  // "text/html; charset=utf-8", "font/woff2", ...
};

// The file at an exact path, or nullptr.
const File* Find(std::string_view path);

// Every file, sorted by path.
std::span<const File> All();

}  // namespace pagefiles
