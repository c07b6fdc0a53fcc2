// What the Linux window shell offers beyond the shell interface: a picture of
// a window's page and running a script in it (screenshots of the running app
// and tests). Both work only on an app made by NewGtkApp, from any thread
// except the UI thread, while Run() runs; they wait for the view's answer.
#pragma once

#include <string>
#include <utility>

#include "pkg/base/error.h"
#include "platform/shell/shell.h"

namespace platform::shell {

// Writes a PNG picture of what the window's view shows to path.
base::Error SaveSnapshotPNG(App& app, WindowID window, const std::string& path);

// Runs script in the window's page; answers its value as JSON text.
std::pair<std::string, base::Error> EvaluateScript(App& app, WindowID window, const std::string& script);

}  // namespace platform::shell
