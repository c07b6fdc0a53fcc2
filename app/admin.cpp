// The administrator console: project review and access, the publication
// feed, storage nodes, the audit journal and the backup state. The hub
// refuses every call of a user who is not an administrator.
#include "app/service.h"
#include "client/hubclient/hubclient.h"
#include "pkg/apitypes/console.h"
#include "pkg/apitypes/storage.h"

namespace app {

namespace {

// AdminProjects sends this with every request; its caller chooses only the offset, so a page's
// step through the list has to match this size.
constexpr int64_t kProjectsPage = 50;
// AdminPublications passes no offset, so this is also the most the console can ask for.
constexpr int64_t kPublications = 100;

}  // namespace

// The pattern of the whole console: hubCall gets the service, the time limit, a lambda that makes
// the one hub request with the context and token handed to it, and the place for the answer. The
// lambda holds the arguments by reference, so it may run only until this method returns and must
// not be kept for later.
base::Error AppService::AdminProjects(const std::string& filter, const std::string& q, int64_t offset,
                                      apitypes::AdminProjects* out) {
  return hubCall(
      *this, kConsoleLimit,
      [&](const Ctx& c, const Tok& t, auto* o) { return hub->AdminProjects(c, t, filter, q, kProjectsPage, offset, o); },
      out);
}

base::Error AppService::AdminSummary(apitypes::AdminSummary* out) {
  return hubCall(*this, kConsoleLimit, [&](const Ctx& c, const Tok& t, auto* o) { return hub->AdminSummary(c, t, o); }, out);
}

// The hub's method has another name, AdminUpdateProject: the new values travel in `req`, and the
// project's details come back in *out, as they do for the review, block and unpublish calls below.
base::Error AppService::AdminSetAccess(int64_t projectID, const apitypes::AdminProjectUpdate& req,
                                       apitypes::ProjectDetails* out) {
  return hubCall(
      *this, kConsoleLimit,
      [&](const Ctx& c, const Tok& t, auto* o) { return hub->AdminUpdateProject(c, t, projectID, req, o); }, out);
}

base::Error AppService::AdminReview(int64_t projectID, const apitypes::ProjectDecision& req,
                                    apitypes::ProjectDetails* out) {
  return hubCall(
      *this, kConsoleLimit, [&](const Ctx& c, const Tok& t, auto* o) { return hub->ReviewProject(c, t, projectID, req, o); },
      out);
}

base::Error AppService::AdminBlock(int64_t projectID, const apitypes::ProjectBlock& req,
                                   apitypes::ProjectDetails* out) {
  return hubCall(
      *this, kConsoleLimit, [&](const Ctx& c, const Tok& t, auto* o) { return hub->BlockProject(c, t, projectID, req, o); },
      out);
}

// Takes the project's id alone: unlike a review or a block, there is no request body to carry a
// reason.
base::Error AppService::AdminUnpublish(int64_t projectID, apitypes::ProjectDetails* out) {
  return hubCall(
      *this, kConsoleLimit, [&](const Ctx& c, const Tok& t, auto* o) { return hub->UnpublishProject(c, t, projectID, o); },
      out);
}

base::Error AppService::AdminPublications(apitypes::Publications* out) {
  return hubCall(
      *this, kConsoleLimit, [&](const Ctx& c, const Tok& t, auto* o) { return hub->Publications(c, t, kPublications, o); },
      out);
}

// ---- storage nodes, audit journal, backups ----

base::Error AppService::Nodes(apitypes::NodeList* out) {
  // From here on the calls pass errorShape::node, while the project calls above leave hubCall its
  // default. A new method should take the shape of its group, or its errors will reach the page in
  // another form than its neighbours'.
  return hubCall(
      *this, kConsoleLimit, [&](const Ctx& c, const Tok& t, auto* o) { return hub->Nodes(c, t, o); }, out, errorShape::node);
}

base::Error AppService::AddNode(const apitypes::NodeCreate& req, apitypes::NodeInstall* out) {
  return hubCall(
      *this, kConsoleLimit, [&](const Ctx& c, const Tok& t, auto* o) { return hub->AddNode(c, t, req, o); }, out,
      errorShape::node);
}

// Gives the same kind of answer as AddNode, but for a node that already has an id.
base::Error AppService::NodeInstall(int64_t nodeID, apitypes::NodeInstall* out) {
  return hubCall(
      *this, kConsoleLimit, [&](const Ctx& c, const Tok& t, auto* o) { return hub->NodeInstall(c, t, nodeID, o); }, out,
      errorShape::node);
}

base::Error AppService::UpdateNode(int64_t nodeID, const apitypes::NodeUpdate& req, apitypes::Node* out) {
  return hubCall(
      *this, kConsoleLimit, [&](const Ctx& c, const Tok& t, auto* o) { return hub->UpdateNode(c, t, nodeID, req, o); }, out,
      errorShape::node);
}

// Uses hubDo since no answer is read back: the lambda has no output parameter, and the error alone
// tells the result. `force` goes to the hub unchanged.
base::Error AppService::DeleteNode(int64_t nodeID, bool force) {
  return hubDo(
      *this, kConsoleLimit, [&](const Ctx& c, const Tok& t) { return hub->DeleteNode(c, t, nodeID, force); },
      errorShape::node);
}

// `before` is handed to the hub as it came, with no check or default here.
base::Error AppService::AuditLog(const std::string& group, const std::string& q, int64_t before,
                                 apitypes::AuditPage* out) {
  base::Error e = hubCall(
      *this, kConsoleLimit, [&](const Ctx& c, const Tok& t, auto* o) { return hub->AuditLog(c, t, group, q, before, o); },
      out, errorShape::node);
  // Runs after a failed call too, which is why the error is held in `e` first: the caller finds an
  // empty list rather than an absent one in either case. `out` must therefore not be null.
  if (!out->Entries) out->Entries.emplace();
  return e;
}

base::Error AppService::Backup(apitypes::BackupStatus* out) {
  return hubCall(
      *this, kConsoleLimit, [&](const Ctx& c, const Tok& t, auto* o) { return hub->BackupStatus(c, t, o); }, out,
      errorShape::node);
}

}  // namespace app
