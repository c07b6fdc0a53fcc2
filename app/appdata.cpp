#include "app/appdata.h"

#include "client/settings/settings.h"

namespace app {

base::Error appDataDir(std::string* out) { return settings::DefaultDir(out); }

base::Error openLog(const std::string& folder, base::Logger* logger, std::shared_ptr<base::FdSink>* closer) {
  return base::OpenLog(folder, logger, closer);
}

}  // namespace app
