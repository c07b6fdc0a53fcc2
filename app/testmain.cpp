// The test build of the program: the same application, with the switches
// that the end-to-end runs and the process tests set in its environment.
// Only the test executables are built from this file.
//
//   TAVRIN_HEADLESS       "quit", "wait" or "update": the in-memory shell (run.h)
//   TAVRIN_TEST_HUB       the hub address
//   TAVRIN_TEST_CA        the CA file of a test hub over https and of the picture host
//   TAVRIN_TEST_PICTURES  the picture store's redirects (picturesForTests)
//   TAVRIN_TEST_TLS_CERT  "HOST=FILE": the web views trust that certificate for HOST
//   TAVRIN_TEST_CONTROL   the path of the test control socket (testcontrol.h)
//   TAVRIN_TEST_STOP_AT, TAVRIN_TEST_STOP_MARK
//                         stop at that step (see stopHook)
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/run.h"
#include "app/testbuild.h"
#include "pkg/base/files.h"

#ifdef TAVRIN_GTK_SHELL
#include "platform/shell/testcontrol.h"
#endif

namespace {

// The first time the process reaches the step TAVRIN_TEST_STOP_AT names, it
// writes its id to the file TAVRIN_TEST_STOP_MARK and waits there until that
// file is removed, so that a test can kill it at that step or let it go on.
// Steps: "call:<method>" (a page call, on its worker, before it runs), "old-kept",
// "new-placed" (the swap), "old-ended" (the supervisor, once the previous
// process has ended), "bad-kept", "old-placed" (the rollback), "secrets"
// (the start, before the session-token store opens), "closed" (after the
// event loop has ended), "asked" (a second launch that has asked the
// running one), "waiting" (a second launch about to wait for a running one
// that is ending).
selfupdate::StepHook stopHook() {
  const std::string at = base::Getenv(app::testbuild::kStopAtEnv), mark = base::Getenv(app::testbuild::kStopMarkEnv);
  if (at.empty() || mark.empty()) return nullptr;
  auto reached = std::make_shared<std::atomic<bool>>(false);
  return [at, mark, reached](const char* step) {
    if (at != step || reached->exchange(true)) return;
    // The marker appears whole: written aside, then renamed.
    const std::string pid = std::to_string(::getpid()), part = mark + ".part";
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const bool written = base::WriteAll(fd, pid) == 0;
    ::close(fd);
    if (!written || ::rename(part.c_str(), mark.c_str()) != 0) return;
    while (::access(mark.c_str(), F_OK) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
}

}  // namespace

int main(int argc, char** argv) {
  namespace tb = app::testbuild;
  app::TestSwitches t;
  t.headless = base::Getenv(tb::kHeadlessEnv);
  t.hub = base::Getenv(tb::kHubEnv);
  t.ca = base::Getenv(tb::kCAEnv);
  t.pictures = base::Getenv(tb::kPicturesEnv);
  if (const std::string c = base::Getenv(tb::kTLSCertEnv); c.find('=') != std::string::npos)
    t.trustedCerts.emplace_back(c.substr(0, c.find('=')), c.substr(c.find('=') + 1));
#ifdef TAVRIN_GTK_SHELL
  if (const std::string path = base::Getenv(tb::kControlEnv); !path.empty()) {
    t.control = [path](platform::shell::App& a) {
      std::function<void()> stop;
      if (base::Error e = platform::shell::StartTestControl(a, path, &stop)) {
        const std::string text = "tavrin: " + e.Message() + "\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
      }
      return stop;
    };
  }
#endif
  t.step = stopHook();
  return app::Main(argc, argv, t);
}
