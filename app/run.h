// The normal mode of the program: start-up, the application's life and its end.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/launch.h"
#include "app/version.h"
#include "client/streampics/streampics.h"
#include "pkg/base/error.h"
#include "pkg/release/release.h"

namespace platform::shell {
class App;
class Notice;
}

namespace app {

// The version text of this build (buildinfo.cpp).
extern const char* const kVersion;
// The release-signing keys this build trusts; none: it does not update itself.
base::Error releaseKeys(std::vector<release::PublicKey>* out);
// True only in the test build of a version that fails at start: it logs its
// start, tidies up after an update like every start and exits with code 1,
// the way a broken new version would.
extern const bool kBrokenStart;

// The single-instance identifier of the product.
inline constexpr const char* kAppID = "app.tavrin.desktop";

// What only the test build of the program (testmain.cpp) sets; the program
// users run passes none of it.
struct TestSwitches {
  // "quit", "wait" or "update": the application runs on the in-memory shell
  // instead of a window; "quit" ends it as soon as its loop runs, "wait"
  // when its main window is brought forward (a second launch) or after 5 min,
  // "update" installs the first update it is offered and quits when the
  // first check finds none (or the check or the installation fails). The
  // session token then stays in memory.
  std::string headless;
  // Replaces the built-in hub address (with the window shell only a loopback
  // one); over https checked against `ca`.
  std::string hub;
  std::string ca;
  // The picture store's redirects to a loopback host (picturesForTests, with `ca`).
  std::string pictures;
  // PEM certificates the web views trust for a host: {host, file}.
  std::vector<std::pair<std::string, std::string>> trustedCerts;
  // With the window shell: serves the test control while the event loop runs
  // and returns its stop (see platform/shell/testcontrol.h).
  std::function<std::function<void()>(platform::shell::App&)> control;
  // Takes what a start would write to the system log (none: the system log).
  std::function<void(const std::string&)> systemLog;
  // Shows the reason of a refused start (none: a window on the display, or
  // in the headless mode nothing).
  platform::shell::Notice* notice = nullptr;
  // Called at the named steps of the start, the second launch, the swap, the
  // supervisor and the rollback; a test holds the process there.
  selfupdate::StepHook step;
};

// The test build's picture redirects (streams.cpp): "HOST:PORT:127.0.0.1:PORT"
// entries (separated by ";") send the picture store's connections for the
// picture hosts to a loopback fake host, whose certificate is checked against
// caFile. Entries that lead anywhere but 127.0.0.1 are ignored; without
// entries nothing changes.
streampics::Options picturesForTests(const char* entries, const char* caFile);

// Runs the application until it quits: the data folder, the single-instance
// lock, the log, the settings, the hub client, the service, the asset
// chain, the shell with its main window and tray, the event loop, the end.
// A second launch asks the running instance to show its window and returns
// no error. Returns the error that ended start-up or the event loop (the
// caller reports it with tellEnd and exits with code 1); one that ended the
// start before the log was open (a start refused for its data folder,
// ErrDataDirRefused, among them) has told it already, in the system log and
// on standard error, before its window was shown: it counts as
// ErrToldAtStart.
base::Error run(const LaunchFlags& flags = {}, const TestSwitches& test = {});

// An error run() has told already (see run).
extern const base::Error ErrToldAtStart;

// Tells on standard error why the program ends: "tavrin: <message>".
void tellEnd(const base::Error& e);

// The process entry (main.cpp, and testmain.cpp of the test build): the
// version, the supervisor or the application; returns the exit code.
int Main(int argc, char** argv, const TestSwitches& test = {});

// The main window's background colour for a theme setting.
std::string windowBackground(const std::string& theme);

}  // namespace app
