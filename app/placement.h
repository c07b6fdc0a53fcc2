// The main window's placement on a work area and its options (tray.cpp,
// run.cpp).
#pragma once

#include <string>

#include "platform/shell/shell.h"

namespace app {

namespace shell = platform::shell;

// The main window's size and place (see placeMainWindow).
struct Placement {
  int x = 0, y = 0, width = 0, height = 0, minWidth = 0, minHeight = 0;
  bool operator==(const Placement&) const = default;
};

// Where the main window opens on a work area (x, y, width, height; usable).
Placement placeMainWindow(int x, int y, int w, int h, bool usable);
// The main window: maximised, restoring to the placement; background by theme.
shell::WindowOptions mainWindowOptions(const Placement& p, const std::string& theme);

}  // namespace app
