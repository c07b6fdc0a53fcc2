#include "app/run.h"

#include <memory>
#include <string>

#include "app/appdata.h"
#include "client/settings/settings.h"
#include "pkg/base/files.h"
#include "pkg/base/log.h"

namespace app {

namespace {

// Closes the log on every way out once it is open.
struct LogCloser {
  std::shared_ptr<base::FdSink> sink;
  ~LogCloser() {
    if (sink) sink->Close();
  }
};

}  // namespace

base::Error run() {
  std::string dataDir;
  if (base::Error e = appDataDir(&dataDir)) return e;  // no log exists yet

  base::Logger log;
  LogCloser closer;
  if (base::Error e = openLog(base::JoinPath(dataDir, "logs"), &log, &closer.sink)) return e;
  log.Info("запуск", {{"version", kVersion}, {"debug", false}});

  std::shared_ptr<settings::Store> store;
  if (base::Error e = settings::Open(dataDir, &store)) {
    log.Err("настройки недоступны", {{"err", e}});
    return e;
  }
  const settings::Settings current = store->Load();
  (void)current;  // the theme and the language shape the main window and the tray

  log.Info("приложение закрыто");
  return {};
}

}  // namespace app
