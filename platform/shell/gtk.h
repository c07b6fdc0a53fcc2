// What the Linux window shell offers beyond the shell interface: a picture of
// a window's page and running a script in it (screenshots of the running app
// and tests). Both work only on an app made by NewGtkApp, from any thread
// except the UI thread, while Run() runs; they wait for the view's answer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/base/error.h"
#include "platform/shell/shell.h"

namespace platform::shell {

// The longest page call the bridge takes, in characters of its JSON text
// (the page's own calls are a few kilobytes), both as the page wrote it and
// as the bridge writes it out again for the shell; a longer one is answered
// with the error "call_too_large".
inline constexpr size_t kMaxCallText = size_t(4) << 20;

// Writes a PNG picture of what the window's view shows to path.
base::Error SaveSnapshotPNG(App& app, WindowID window, const std::string& path);

// Runs script in the window's page; answers its value as JSON text.
std::pair<std::string, base::Error> EvaluateScript(App& app, WindowID window, const std::string& script);

// For the test control of the whole application (testcontrol.h): the
// first window made (0 when none), the open windows' ids and addresses and
// the trays' titles and menu labels as JSON (not from the UI thread), and the
// answer of the next file or folder picker instead of its dialog.
WindowID FirstWindowOf(App& app);
std::string WindowListJSON(App& app);
std::string TrayStateJSON(App& app);
void QueuePickAnswer(App& app, const std::string& path);

// A notification's title or body as the notification server takes it: the
// server may read markup in it, so markup characters are escaped, and bytes
// that are not UTF-8 are replaced.
std::string NotificationText(std::string_view text);

}  // namespace platform::shell
