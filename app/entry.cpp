#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "app/appdata.h"
#include "app/launch.h"
#include "app/run.h"
#include "client/selfupdate/selfupdate.h"

namespace app {

int Main(int argc, char** argv, const TestSwitches& test) {
  // Only a lone "--version" asks for the version; with other arguments the
  // application starts as usual.
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("%s\n", kVersion);
    return 0;
  }
  const LaunchFlags flags = ParseLaunch(std::vector<std::string>(argv + 1, argv + argc));
  if (flags.Supervisor) {
    // The supervisor keeps no log without a data folder, nor in one that is
    // not a real folder of the user's or that another user may swap.
    std::string dataDir;
    int fd = -1;
    struct stat st;
    if (appDataDir(&dataDir) || openDataDir(dataDir, &fd, &st)) dataDir.clear();
    if (fd >= 0) ::close(fd);
    return selfupdate::RunSupervisor(flags, dataDir, test.step);
  }
  if (base::Error e = run(flags, test)) {
    if (!base::Is(e, ErrToldAtStart)) tellEnd(e);  // an end before the log has told it, before its window
    return 1;
  }
  return 0;
}

}  // namespace app
