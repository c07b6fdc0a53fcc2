// The page files the executable carries (the built page, library
// `pagefiles`), looked up by path.
#pragma once

#include <string>
#include <string_view>

#include "platform/shell/shell.h"

namespace app {

struct PageFile {
  std::string_view body;
  std::string_view contentType;
};

// The file at a path ("/index.html"); false when there is none.
bool pageFile(std::string_view path, PageFile* out);

// The file server of the page: GET and HEAD of the files above, "/" being
// "/index.html"; 404 for other paths, 405 for other methods.
platform::shell::Handler pageFiles();

}  // namespace app
