// The consoles of the fake hub: a managed project with its page, pictures,
// packages (their versions come from Publishing), helpers and the usage
// statistics the application reports; the user's streaming channels and
// those bound to a managed project; and for administrators the review
// queue, the publication feed, storage nodes with the node-agent roll-out,
// the channels with the platform pollers, the audit journal, backups and
// application releases.
//
//   devhub::hub::Server hub;
//   devhub::hub::Publishing pub(hub);
//   devhub::hub::Console con(hub, pub, {.admin = [](const Request&) { return true; }});
//   con.AddProject(project, details);
//
// State is in memory. Every route wants a bearer token; the administrators'
// routes answer "forbidden" unless `admin` says the request is an
// administrator's.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devhub/hub/hub.h"
#include "devhub/hub/publishing.h"
#include "pkg/apitypes/console.h"
#include "pkg/apitypes/projects.h"
#include "pkg/apitypes/publish.h"
#include "pkg/apitypes/releases.h"
#include "pkg/apitypes/stats.h"
#include "pkg/apitypes/storage.h"
#include "pkg/apitypes/streams.h"

namespace devhub::hub {

class Console {
 public:
  struct Options {
    std::function<bool(const Request&)> signedIn;  // default: any bearer token
    std::function<bool(const Request&)> admin;     // default: nobody
    std::string userName = "Игрок";
    int64_t channelLimit = 5;  // the most channels the user may link
  };

  // Installs the routes on the server (after Publishing's, which they override).
  Console(Server& server, Publishing& pub, Options opts);

  // A managed project; its packages are given to Publishing too.
  void AddProject(const apitypes::ProjectDetails& details);
  // A helper of a managed project.
  void AddMember(int64_t projectID, const apitypes::Member& m);
  // The project as it stands now (its page and pictures as the owner last
  // saved them); false when there is none.
  bool Details(int64_t projectID, apitypes::ProjectDetails* out);
  // An image the hub serves under its path ("/media/...").
  void AddImage(const std::string& path, std::string bytes);
  void AddNode(const apitypes::Node& n);
  void AddRelease(const apitypes::AppRelease& r);
  // Counts of a package's usage on the day of `day` (a moment), as if
  // reported then; the events POST /api/v1/stats/events reports add to them.
  void AddStats(int64_t packageID, std::time_t day, const apitypes::StatCounts& counts);
  void SetAgentRollout(const apitypes::AgentRollout& r);
  // A linked channel of the user (its owner is the user); an unset id gets one.
  void AddChannel(apitypes::Channel c);
  // The pollers of the streaming platforms; channels can be linked on the
  // enabled ones.
  void SetPlatforms(const std::vector<apitypes::PlatformState>& p);

 private:
  apitypes::ProjectDetails* project(int64_t id);
  apitypes::Package* package(int64_t id, apitypes::ProjectDetails** owner = nullptr);
  std::string detailsJSON(apitypes::ProjectDetails& d);
  std::string packageJSON(apitypes::Package& p);
  void audit(const std::string& action, const std::string& target);
  apitypes::Channel* channel(int64_t id);
  // The channel as its owner's lists show it (no owner name).
  static apitypes::Channel own(apitypes::Channel c);
  apitypes::ProjectChannels projectChannels(int64_t project);

  Publishing& pub_;
  Options opts_;
  std::mutex mu_;
  std::map<int64_t, apitypes::ProjectDetails> projects_;
  std::map<std::string, std::string> images_;
  std::map<int64_t, std::vector<apitypes::Member>> members_;
  std::map<std::string, int64_t> invites_;  // code → project
  std::vector<apitypes::Node> nodes_;
  std::vector<apitypes::AppRelease> releases_;
  std::vector<apitypes::AuditEntry> audit_;
  std::map<int64_t, std::map<std::string, apitypes::StatCounts>> stats_;  // package → day → counts
  std::optional<apitypes::AgentRollout> rollout_;
  std::vector<apitypes::Channel> channels_;
  std::vector<apitypes::PlatformState> platforms_;
  int64_t next_ = 1000;
};

}  // namespace devhub::hub
