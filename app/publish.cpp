// Publishing: the service's publish job. Its page methods are the job's own,
// bound to it in the method table (methods.cpp).
#include <memory>

#include "app/service.h"
#include "client/account/account.h"
#include "client/hubclient/hubclient.h"
#include "client/publish/job.h"

namespace app {

void AppService::initPublish() {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  publishStop = cancel;
  auto clientHub = std::make_shared<publish::ClientHub>(hub);
  publish::JobDeps d;
  d.Hub = clientHub;
  d.Projects = clientHub;
  d.Nodes = std::make_shared<publish::ClientNodes>(*xfer);
  d.Session = [this](const publish::TokenFunc& f) { return account->Do(f); };
  d.Folders = folders;
  d.DataDir = dataDir;
  d.Log = log;
  d.RunCtx = ctx;
  // Only passes the event on: the job's own methods are never called from here.
  d.Emit = [this](const std::string& event, const std::string& json) { emit(event, json); };
  d.Notify = [this](const std::string& stage) { notifyPublish(stage); };
  d.PickPath = [this](bool file) {
    shell::PickOptions o;
    o.folder = !file;
    o.title = text(file ? "pick.build.file" : "pick.build.folder");
    return pickPath(o);
  };
  job = std::make_unique<publish::Job>(std::move(d));
}

bool AppService::publishBusy() const { return job && job->Busy(); }

}  // namespace app
