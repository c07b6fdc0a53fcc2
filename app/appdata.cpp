#include "app/appdata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client/settings/settings.h"

namespace app {

base::Error appDataDir(std::string* out) { return settings::DefaultDir(out); }

void closeDataDir(const std::string& dir) {
  // Through the folder's own descriptor, so that what is changed is what was looked at.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0700) (void)::fchmod(fd, 0700);
  ::close(fd);
}

base::Error openLog(const std::string& folder, base::Logger* logger, std::shared_ptr<base::FdSink>* closer) {
  return base::OpenLog(folder, logger, closer);
}

}  // namespace app
