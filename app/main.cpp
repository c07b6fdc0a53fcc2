#include <cstdio>
#include <string>
#include <string_view>

#include "app/run.h"

int main(int argc, char** argv) {
  // Only a lone "--version" asks for the version; with other arguments the
  // application starts as usual.
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("%s\n", app::kVersion);
    return 0;
  }
  if (base::Error e = app::run()) {
    const std::string text = "tavrin: " + e.Message() + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 1;
  }
  return 0;
}
