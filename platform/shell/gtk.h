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

// Tests of the whole application only: the environment variable naming a
// Unix socket on which a running app evaluates scripts in its main window and
// takes pictures of it (see startTestControl in gtk.cpp). Unset in normal use.
inline constexpr const char* kTestControlEnv = "TAVRIN_TEST_CONTROL";
// Tests of the whole application only: "HOST=FILE" trusts the PEM certificate
// in FILE for HOST in the web views (a loopback test server's own
// certificate). Unset in normal use, when nothing extra is trusted.
inline constexpr const char* kTestTLSCertEnv = "TAVRIN_TEST_TLS_CERT";

}  // namespace platform::shell
