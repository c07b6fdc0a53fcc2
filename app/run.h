// The normal mode of the program: start-up, the application's life and its end.
#pragma once

#include <string>
#include <vector>

#include "app/launch.h"
#include "app/version.h"
#include "pkg/base/error.h"
#include "pkg/release/release.h"

namespace app {

// The version text of this build (buildinfo.cpp).
extern const char* const kVersion;
// The release-signing keys this build trusts; none: it does not update itself.
base::Error releaseKeys(std::vector<release::PublicKey>* out);
// True only in the test builds of the program: the headless mode "update"
// then installs the first update it is offered.
extern const bool kTestHooks;
// True only in the test build of a version that fails at start: it logs its
// start and exits with code 1, the way a broken new version would.
extern const bool kBrokenStart;

// The test builds (kTestHooks) stop for good at one step of the swap or the
// rollback when TAVRIN_TEST_STOP_AT names it ("old-kept", "new-placed",
// "bad-kept", "old-placed"), after writing their process id to the file
// TAVRIN_TEST_STOP_MARK, so that a test can kill them right there. Empty in
// every other build and without the variables.
inline constexpr const char* kTestStopEnv = "TAVRIN_TEST_STOP_AT";
inline constexpr const char* kTestStopMarkEnv = "TAVRIN_TEST_STOP_MARK";
selfupdate::StepHook testStepHook();

// The single-instance identifier of the product.
inline constexpr const char* kAppID = "app.tavrin.desktop";

// Test mode: with TAVRIN_HEADLESS set the application runs on the in-memory
// shell instead of a window: "quit" ends it as soon as its loop runs, "wait"
// when its main window is brought forward (a second launch) or after 60 s;
// test builds also have "update" (see kTestHooks).
// TAVRIN_TEST_HUB then replaces the built-in hub address (with the window
// shell only a loopback one; over https checked against TAVRIN_TEST_CA, see
// service.h) and the session
// token stays in memory.
inline constexpr const char* kHeadlessEnv = "TAVRIN_HEADLESS";
inline constexpr const char* kTestHubEnv = "TAVRIN_TEST_HUB";

// Runs the application until it quits: the single-instance lock, the data
// folder and its log, the settings, the hub client, the service, the asset
// chain, the shell with its main window and tray, the event loop, the end.
// A second launch asks the running instance to show its window and returns
// no error. Returns the error that ended start-up or the event loop (the
// caller reports it and exits with code 1).
base::Error run(const LaunchFlags& flags = {});

// The main window's background colour for a theme setting.
std::string windowBackground(const std::string& theme);

}  // namespace app
