// Publishing: the service's publish job and its page methods, which hand
// straight through to the job.
#include <memory>

#include "app/service.h"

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
    return pickPath(o);
  };
  job = std::make_unique<publish::Job>(std::move(d));
}

std::string AppService::PickPackageSource(const std::string& kind) { return job->PickPackageSource(kind); }

std::string AppService::PackageSource(int64_t packageID) { return job->PackageSource(packageID); }

base::Error AppService::StartPublish(int64_t projectID, int64_t packageID, const std::string& path) {
  return job->StartPublish(projectID, packageID, path);
}

base::Error AppService::ContinuePublish() { return job->ContinuePublish(); }

void AppService::CancelPublish() { job->CancelPublish(); }

publish::PublishState AppService::PublishState() { return job->State(); }

bool AppService::publishBusy() const { return job && job->Busy(); }

}  // namespace app
