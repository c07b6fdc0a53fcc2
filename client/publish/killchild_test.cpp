// A publishing process for the kill test: publishes a folder to the hub at
// the given address, uploads until it is killed.
//
//   publish_killchild <hub URL> <data folder> <source folder> <project> <package>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "client/hubclient/hubclient.h"
#include "client/publish/job.h"
#include "client/transfer/transfer.h"
#include "pkg/jsonx/codec.h"

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  std::shared_ptr<hubclient::Client> hub;
  if (hubclient::New(argv[1], "1.0.0", &hub)) return 3;
  auto clientHub = std::make_shared<publish::ClientHub>(hub);
  std::mutex mu;
  std::condition_variable cv;
  publish::PublishPhase phase = publish::PublishPhase::Idle;
  publish::JobDeps d;
  d.Hub = clientHub;
  d.Projects = clientHub;
  d.Nodes = std::make_shared<publish::ClientNodes>(transfer::New("1.0.0"));
  d.Session = [](const publish::TokenFunc& f) { return f("tok"); };
  d.Folders = workdirs::Open(argv[2]);
  d.DataDir = argv[2];
  std::string src = argv[3];
  d.PickPath = [src](bool) { return src; };
  d.Emit = [&](const std::string&, const std::string& json) {
    publish::PublishState s;
    if (jsonx::Decode(json, s)) return;
    std::lock_guard<std::mutex> l(mu);
    phase = s.Phase;
    cv.notify_all();
  };
  publish::Job job(std::move(d));
  job.PickPackageSource("client");
  if (job.StartPublish(std::atoll(argv[4]), std::atoll(argv[5]), src)) return 4;
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return phase == publish::PublishPhase::Scanned || phase == publish::PublishPhase::Failed; });
    if (phase != publish::PublishPhase::Scanned) return 5;
  }
  if (job.ContinuePublish()) return 6;
  std::printf("uploading\n");
  std::fflush(stdout);
  for (;;) ::pause();  // until killed
}
