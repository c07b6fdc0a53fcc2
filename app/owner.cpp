// The owner console: managed projects, their pages, pictures, packages,
// versions (with the file view over cached manifests) and helpers. Each is
// one hub call; the hub decides who may do what.
#include <chrono>

#include "app/service.h"
#include "client/hubclient/hubclient.h"
#include "pkg/apitypes/publish.h"
#include "pkg/base/unicode.h"

namespace app {

using namespace std::chrono_literals;

namespace {

// The limit for calls that upload a picture, fetch a manifest, publish, or delete a package or a
// version; the remaining calls here run under kConsoleLimit.
constexpr base::Duration kLong = 90s;

}  // namespace

// hubCall hands the lambda a context, the session's token and the object to fill. The lambda
// writes through that object and not through out, so what reaches the caller stays in hubCall's
// hands. The calls below follow this pattern, with hubDo where the hub returns no value.
base::Error AppService::ManagedProjects(apitypes::ManagedProjects* out) {
  return hubCall(*this, kConsoleLimit, [&](const Ctx& c, const Tok& t, auto* o) { return hub->ManagedProjects(c, t, o); },
                 out);
}

base::Error AppService::ManagedProject(int64_t projectID, apitypes::ProjectDetails* out) {
  return hubCall(
      *this, kConsoleLimit, [&](const Ctx& c, const Tok& t, auto* o) { return hub->ManagedProject(c, t, projectID, o); }, out);
}

base::Error AppService::SaveProjectPage(int64_t projectID, const apitypes::PageUpdate& page,
                                        apitypes::ProjectDetails* out) {
  return hubCall(
      *this, kConsoleLimit,
      [&](const Ctx& c, const Tok& t, auto* o) { return hub->SetProjectPage(c, t, projectID, page, o); }, out);
}

base::Error AppService::RequestProjectAccess(int64_t projectID, apitypes::ProjectDetails* out) {
  return hubCall(
      *this, kConsoleLimit,
      [&](const Ctx& c, const Tok& t, auto* o) { return hub->RequestProjectAccess(c, t, projectID, o); }, out);
}

base::Error AppService::SubmitProject(int64_t projectID, apitypes::ProjectDetails* out) {
  return hubCall(
      *this, kConsoleLimit, [&](const Ctx& c, const Tok& t, auto* o) { return hub->SubmitProject(c, t, projectID, o); }, out);
}

base::Error AppService::WithdrawProject(int64_t projectID, apitypes::ProjectDetails* out) {
  return hubCall(
      *this, kConsoleLimit, [&](const Ctx& c, const Tok& t, auto* o) { return hub->WithdrawProject(c, t, projectID, o); },
      out);
}

// Runs in three steps: the picker, the local read, the upload. Each can end the call, and only the
// last one talks to the hub.
base::Error AppService::PickProjectImage(int64_t projectID, const std::string& kind, PickedMedia* out) {
  *out = PickedMedia{};
  shell::PickOptions o;
  o.title = text("pick.image");
  // The patterns match names only, so a chosen "a.png" may still be a folder, a link or too big;
  // readImage decides that.
  o.filters = {{"JPEG, PNG, WebP", {"*.jpg", "*.jpeg", "*.png", "*.webp"}}};
  std::string path = pickPath(o);
  // Closing the picker is no error: the caller gets success with Cancelled set and an empty Media,
  // and must look at Cancelled first.
  if (path.empty()) {
    out->Cancelled = true;
    return {};
  }
  std::string image;
  // A refused picture returns here, before a session or the network is involved.
  if (base::Error e = readImage(path, &image)) return e;
  return hubCall(
      *this, kLong,
      [&](const Ctx& c, const Tok& t, auto* m) { return hub->AddProjectMedia(c, t, projectID, kind, image, m); },
      &out->Media);
}

base::Error AppService::DeleteProjectMedia(int64_t mediaID) {
  return hubDo(*this, kConsoleLimit, [&](const Ctx& c, const Tok& t) { return hub->DeleteProjectMedia(c, t, mediaID); });
}

base::Error AppService::CreatePackage(int64_t projectID, const apitypes::PackageCreate& req, apitypes::Package* out) {
  return hubCall(
      *this, kConsoleLimit, [&](const Ctx& c, const Tok& t, auto* o) { return hub->CreatePackage(c, t, projectID, req, o); },
      out);
}

base::Error AppService::UpdatePackage(int64_t packageID, const apitypes::PackageUpdate& req, apitypes::Package* out) {
  return hubCall(
      *this, kConsoleLimit, [&](const Ctx& c, const Tok& t, auto* o) { return hub->UpdatePackage(c, t, packageID, req, o); },
      out);
}

base::Error AppService::DeletePackage(int64_t packageID) {
  return hubDo(*this, kLong, [&](const Ctx& c, const Tok& t) { return hub->DeletePackage(c, t, packageID); });
}

base::Error AppService::PublishVersion(int64_t versionID, const std::string& changelog, apitypes::Version* out) {
  // The text travels in a request struct that the lambda captures by reference; it stays alive
  // because hubCall returns only with the call's result.
  apitypes::VersionPublish req;
  req.Changelog = changelog;
  return hubCall(
      *this, kLong, [&](const Ctx& c, const Tok& t, auto* o) { return hub->PublishVersion(c, t, versionID, req, o); },
      out);
}

base::Error AppService::SetCurrentVersion(int64_t versionID, apitypes::Package* out) {
  return hubCall(
      *this, kConsoleLimit, [&](const Ctx& c, const Tok& t, auto* o) { return hub->SetCurrentVersion(c, t, versionID, o); },
      out);
}

base::Error AppService::DeleteVersion(int64_t versionID, apitypes::Package* out) {
  // The error is kept and not returned at once, so that the cached list is dropped on failure too.
  // A deletion can fail on this side, by a timeout for instance, after the hub has carried it out.
  base::Error e = hubCall(
      *this, kLong, [&](const Ctx& c, const Tok& t, auto* o) { return hub->DeleteVersion(c, t, versionID, o); }, out);
  // Whether or not the hub deleted it: the next view fetches it anew.
  manifests.drop(versionID);
  return e;
}

base::Error AppService::VersionExecChanges(int64_t versionID, apitypes::ExecChanges* out) {
  return hubCall(
      *this, kConsoleLimit, [&](const Ctx& c, const Tok& t, auto* o) { return hub->VersionExecChanges(c, t, versionID, o); },
      out);
}

// Gets the file list of a version from the cache, or fetches, parses and caches it. The list is
// shared and const, so a caller can go on reading it after the cache has let it go.
base::Error AppService::manifest(int64_t versionID, std::shared_ptr<const fileList>* out) {
  // Taken before the fetch: if the cache is cleared while the manifest is on its way, put sees an
  // old generation and does not keep the list. Read after the fetch, it would let a list of the
  // former session into the emptied cache.
  const uint64_t gen = manifests.generation();
  std::shared_ptr<const fileList> list;
  std::string bytes;
  // The cache is read inside the session: signed out, nothing is served.
  base::Error e = hubDo(*this, kLong, [&](const Ctx& c, const Tok& t) {
    // A hit ends the session call with success and leaves bytes empty; the check of list below is
    // what tells a hit from a fetch.
    if ((list = manifests.get(versionID))) return base::Error{};
    return hub->VersionManifest(c, t, versionID, &bytes);
  });
  if (e) return e;
  if (!list) {
    ::manifest::Manifest m;
    base::Error pe = ::manifest::Parse(bytes, &m);
    // Frees the raw manifest before the list is built, so that the two need not be in memory
    // together. Assigning a new string gives the buffer up, where clear() would usually keep it.
    bytes = std::string();
    // Runs only on a parsed manifest. A failure of either step ends in the same branch below.
    if (!pe) pe = makeFileList(std::move(m), &list);
    if (pe) {
      // The log gets the version and the cause, the caller only "internal". Nothing is cached, so
      // the next view fetches the manifest again.
      log.Err("манифест версии не разобран", {{"version", versionID}, {"err", pe}});
      return base::NewError("internal");
    }
    // Even when put declines the list for its old generation, this call still returns it.
    manifests.put(versionID, list, gen);
  }
  *out = std::move(list);
  return {};
}

base::Error AppService::VersionFiles(int64_t versionID, const std::string& filter, bool execsOnly, int64_t offset,
                                     int64_t limit, app::VersionFiles* out) {
  *out = app::VersionFiles{};
  std::shared_ptr<const fileList> list;
  // On failure out stays the empty page set above, never the rows of an earlier call.
  if (base::Error e = manifest(versionID, &list)) return e;
  *out = list->Page(filter, execsOnly, offset, limit);
  return {};
}

base::Error AppService::ProjectMembers(int64_t projectID, apitypes::Members* out) {
  return hubCall(
      *this, kConsoleLimit, [&](const Ctx& c, const Tok& t, auto* o) { return hub->ProjectMembers(c, t, projectID, o); }, out);
}

base::Error AppService::InviteMember(int64_t projectID, apitypes::InviteCreated* out) {
  return hubCall(
      *this, kConsoleLimit, [&](const Ctx& c, const Tok& t, auto* o) { return hub->InviteMember(c, t, projectID, o); }, out);
}

base::Error AppService::RemoveMember(int64_t projectID, int64_t userID) {
  return hubDo(*this, kConsoleLimit,
               [&](const Ctx& c, const Tok& t) { return hub->RemoveMember(c, t, projectID, userID); });
}

base::Error AppService::AcceptInvite(const std::string& code, apitypes::ManagedProject* out) {
  // Spaces and line breaks around a pasted code are cut: " ab12\n" goes to the hub as "ab12".
  // Anything inside the code is left as it is.
  const std::string bare(base::TrimSpace(code));
  return hubCall(
      *this, kConsoleLimit, [&](const Ctx& c, const Tok& t, auto* o) { return hub->AcceptInvite(c, t, bare, o); }, out);
}

}  // namespace app
