// Project management, project administration, manifests and hub images.
#include <algorithm>

#include "client/hubclient/calls.h"
#include "pkg/gzipx/gzipx.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace hubclient {

using namespace detail;

namespace {

// True means refused. The ID of the nested project is looked at, so details without a project are
// not taken for an answer.
bool noProject(const apitypes::ProjectDetails& r) { return r.Project.ID == 0; }
bool noPackage(const apitypes::Package& r) { return r.ID == 0; }
bool noVersion(const apitypes::Version& r) { return r.ID == 0; }

// The body of a manifest answer: a 2xx body is inflated as it arrives (never
// held compressed), any other is kept for the error record; both count
// against the compressed cap.
class manifestSink : public BodySink {
 public:
  // Called for each piece of the body with the answer's status, which decides where the piece
  // goes. False is returned once the cap is passed.
  bool Write(long status, std::string_view chunk) override {
    received_ += chunk.size();
    // The count is raised before the test, so an answer of exactly kMaxManifestGzip bytes still
    // passes and one byte more does not. The piece that crosses the cap is not stored or inflated.
    if (received_ > kMaxManifestGzip) {
      over_ = true;
      return false;
    }
    if (status >= 200 && status <= 299) {
      // Once the stream has failed, the rest is only counted: an answer over
      // the cap is reported as such whatever it holds.
      if (!gz_.err()) gz_.Write(chunk);
      return true;
    }
    errBody_.append(chunk);
    return true;
  }
  bool over() const { return over_; }
  gzipx::Gunzip& gz() { return gz_; }
  const std::string& errBody() const { return errBody_; }

 private:
  // Bounds the inflated size, which the count of received bytes cannot do: a small compressed body
  // may inflate to a very large one.
  gzipx::Gunzip gz_{kMaxManifest};
  std::string errBody_;
  size_t received_ = 0;
  bool over_ = false;
};

bool mediaPath(std::string_view p) {
  constexpr std::string_view pre = "/media/";
  // The exact length, 7 + 64 + 4 = 75 characters, is tested first, so the substr calls below stay
  // in range. It also rules out anything after the extension, such as a query.
  if (p.size() != pre.size() + 64 + 4 || !p.starts_with(pre)) return false;
  if (!base::IsHexDigest(p.substr(pre.size(), 64))) return false;
  std::string_view ext = p.substr(pre.size() + 64);
  // Both extensions have the four characters counted above; a longer one such as ".jpeg" would
  // need the length test changed too.
  return ext == ".jpg" || ext == ".png";
}

}  // namespace

// Common path of VersionManifest and CatalogManifest. It calls exchange and not send, because the
// answer is inflated while it arrives instead of being gathered first.
base::Error Client::manifestAt(const base::Context& ctx, const std::string& path, const std::string& token,
                               std::string* out) {
  manifestSink sink;
  HTTPResponse resp;
  if (base::Error e = exchange(ctx, "GET", path, token, nullptr, "", 180s, kMaxManifestGzip, sink, &resp)) return e;
  // The order of the tests matters: the cap comes before the status, and the status before the
  // inflater, which has been given nothing when the answer is not a 2xx and so has no manifest to
  // finish.
  if (sink.over()) return tooLarge();
  if (resp.status < 200 || resp.status > 299) return apiErrorOf(resp, sink.errBody());
  std::string bytes;
  // A stream may have failed on the way, or prove incomplete only when it is finished; both give
  // ErrNotHub. *out is written after that, so a partial manifest does not reach the caller.
  if (sink.gz().err() || sink.gz().Finish(&bytes)) return base::Errorf("%w: манифест не распакован", ErrNotHub);
  if (out) *out = std::move(bytes);
  return {};
}

// Common tail of the calls that answer with the full project details, for owners and
// administrators alike. It fixes the default limit and the noProject check; method, path and body
// are the caller's.
base::Error Client::details(const base::Context& ctx, const std::string& method, const std::string& path,
                            const std::string& token, const std::optional<std::string>& reqJSON,
                            apitypes::ProjectDetails* out) {
  return call(*this, ctx, kDefaultLimit, method, path, token, reqJSON, out, noProject);
}

base::Error Client::ManagedProjects(const base::Context& ctx, const std::string& token,
                                    apitypes::ManagedProjects* out) {
  return call(*this, ctx, kDefaultLimit, "GET", "/api/v1/manage/projects", token, none, out);
}

base::Error Client::ManagedProject(const base::Context& ctx, const std::string& token, int64_t projectID,
                                   apitypes::ProjectDetails* out) {
  return details(ctx, "GET", "/api/v1/manage/projects/" + id(projectID), token, none, out);
}

base::Error Client::SetProjectPage(const base::Context& ctx, const std::string& token, int64_t projectID,
                                   const apitypes::PageUpdate& page, apitypes::ProjectDetails* out) {
  // PUT with the whole PageUpdate as body; the details that come back show the project after the
  // change.
  return details(ctx, "PUT", "/api/v1/manage/projects/" + id(projectID) + "/page", token, body(page), out);
}

base::Error Client::RequestProjectAccess(const base::Context& ctx, const std::string& token, int64_t projectID,
                                         apitypes::ProjectDetails* out) {
  // Like SubmitProject and WithdrawProject below, a step named by the last path segment and sent
  // without a body. The new state is read from the returned details.
  return details(ctx, "POST", "/api/v1/manage/projects/" + id(projectID) + "/access-request", token, none, out);
}

base::Error Client::SubmitProject(const base::Context& ctx, const std::string& token, int64_t projectID,
                                  apitypes::ProjectDetails* out) {
  return details(ctx, "POST", "/api/v1/manage/projects/" + id(projectID) + "/submit", token, none, out);
}

base::Error Client::WithdrawProject(const base::Context& ctx, const std::string& token, int64_t projectID,
                                    apitypes::ProjectDetails* out) {
  return details(ctx, "POST", "/api/v1/manage/projects/" + id(projectID) + "/withdraw", token, none, out);
}

base::Error Client::AddProjectMedia(const base::Context& ctx, const std::string& token, int64_t projectID,
                                    const std::string& kind, const std::string& image, apitypes::Media* out) {
  // The kind is one path segment: escaped, and never empty or a dot segment,
  // which would lead the request to another endpoint.
  if (kind.empty() || kind == "." || kind == "..")
    return base::Errorf("вид картинки %q: недопустимое значение", kind);
  std::string answer;
  // The body is the raw image and not JSON, so this goes to send directly with its own content
  // type and 90 s for the transfer. The image is passed by pointer and must stay alive until the
  // call returns.
  if (base::Error e = send(ctx, "POST", "/api/v1/manage/projects/" + id(projectID) + "/media/" + PathEscape(kind),
                           token, &image, "application/octet-stream", 90s, kMaxJSONAnswer, &answer, nullptr))
    return e;
  apitypes::Media rec;
  // A body that does not decode and a record without an ID end alike, as a bare ErrNotHub; unlike
  // in doWithin, the decoder's own text is not kept. The upload itself was answered with a 2xx by
  // then, so this error does not mean that the hub refused the image.
  bool bad = static_cast<bool>(jsonx::Decode(answer, rec, answerOptions())) || rec.ID == 0;
  // Handed out before the verdict, as call does, so on ErrNotHub *out may hold a partly filled
  // record.
  if (out) *out = std::move(rec);
  return bad ? ErrNotHub : base::Error{};
}

base::Error Client::DeleteProjectMedia(const base::Context& ctx, const std::string& token, int64_t mediaID) {
  // The media ID is enough here; the project it belongs to is not part of the path.
  return ignore(*this, ctx, kDefaultLimit, "DELETE", "/api/v1/manage/media/" + id(mediaID), token, none);
}

base::Error Client::CreatePackage(const base::Context& ctx, const std::string& token, int64_t projectID,
                                  const apitypes::PackageCreate& req, apitypes::Package* out) {
  // The package is created under its project, while the later calls address it by its own ID
  // alone.
  return call(*this, ctx, kDefaultLimit, "POST", "/api/v1/manage/projects/" + id(projectID) + "/packages", token,
              body(req), out, noPackage);
}

base::Error Client::UpdatePackage(const base::Context& ctx, const std::string& token, int64_t packageID,
                                  const apitypes::PackageUpdate& req, apitypes::Package* out) {
  return call(*this, ctx, kDefaultLimit, "PATCH", "/api/v1/manage/packages/" + id(packageID), token, body(req), out,
              noPackage);
}

base::Error Client::DeletePackage(const base::Context& ctx, const std::string& token, int64_t packageID) {
  return ignore(*this, ctx, kDefaultLimit, "DELETE", "/api/v1/manage/packages/" + id(packageID), token, none);
}

base::Error Client::CreateVersion(const base::Context& ctx, const std::string& token, int64_t packageID,
                                  const std::string& manifest, apitypes::VersionCreated* out) {
  std::string gz;
  // Compression comes before any traffic: if it fails, nothing has been sent and the error is not
  // an APIError or ErrNotHub.
  if (base::Error e = gzipx::Compress(manifest, &gz)) return base::Errorf("сжатие манифеста: %w", e);
  std::string answer;
  // The compressed bytes are the whole body, marked as application/gzip, with 180 s for the
  // exchange, the same limit as manifestAt has for the way back.
  if (base::Error e = send(ctx, "POST", "/api/v1/manage/packages/" + id(packageID) + "/versions", token, &gz,
                           "application/gzip", 180s, kMaxJSONAnswer, &answer, nullptr))
    return e;
  apitypes::VersionCreated rec;
  // The ID sits in the nested Version. The caller needs it for the steps that follow,
  // VersionUploads and PublishVersion, so an answer without it is refused.
  bool bad = static_cast<bool>(jsonx::Decode(answer, rec, answerOptions())) || rec.Version.ID == 0;
  if (out) *out = std::move(rec);
  return bad ? ErrNotHub : base::Error{};
}

base::Error Client::Version(const base::Context& ctx, const std::string& token, int64_t versionID,
                            apitypes::Version* out) {
  return call(*this, ctx, kDefaultLimit, "GET", "/api/v1/manage/versions/" + id(versionID), token, none, out,
              noVersion);
}

base::Error Client::VersionManifest(const base::Context& ctx, const std::string& token, int64_t versionID,
                                    std::string* out) {
  // Gives the inflated manifest text; what it holds is not parsed or checked here.
  return manifestAt(ctx, "/api/v1/manage/versions/" + id(versionID) + "/manifest", token, out);
}

base::Error Client::VersionExecChanges(const base::Context& ctx, const std::string& token, int64_t versionID,
                                       apitypes::ExecChanges* out) {
  // No plausibility check: an answer that decodes is accepted, also when it lists no changes.
  return call(*this, ctx, kDefaultLimit, "GET", "/api/v1/manage/versions/" + id(versionID) + "/changes", token, none,
              out);
}

base::Error Client::VersionUploads(const base::Context& ctx, const std::string& token, int64_t versionID,
                                   const std::string& after, const std::vector<int64_t>& avoid,
                                   apitypes::VersionUploadPlan* out) {
  apitypes::VersionUploadRequest req;
  // After and avoid are passed on as given, without checks on this side.
  req.After = after;
  req.Avoid = avoid;
  // Both halves of the answer must be there, the version and the list of blobs. An empty list
  // passes, so a version with nothing to upload is not an error.
  return call(*this, ctx, 60s, "POST", "/api/v1/manage/versions/" + id(versionID) + "/uploads", token, body(req), out,
              [](const apitypes::VersionUploadPlan& r) { return r.Version.ID == 0 || !r.Plan.Blobs; });
}

base::Error Client::PublishVersion(const base::Context& ctx, const std::string& token, int64_t versionID,
                                   const apitypes::VersionPublish& req, apitypes::Version* out) {
  // Has 60 s instead of the default limit. A timeout does not tell whether the hub carried the
  // publication out; Version can be asked for the state.
  return call(*this, ctx, 60s, "POST", "/api/v1/manage/versions/" + id(versionID) + "/publish", token, body(req), out,
              noVersion);
}

base::Error Client::SetCurrentVersion(const base::Context& ctx, const std::string& token, int64_t versionID,
                                      apitypes::Package* out) {
  // Takes a version ID but answers with the package, hence noPackage and not noVersion.
  return call(*this, ctx, kDefaultLimit, "POST", "/api/v1/manage/versions/" + id(versionID) + "/current", token, none,
              out, noPackage);
}

base::Error Client::DeleteVersion(const base::Context& ctx, const std::string& token, int64_t versionID,
                                  apitypes::Package* out) {
  // Unlike the other deletes here, this one expects a record, the package without the version. An
  // empty 204 would leave its ID at 0 and be reported as ErrNotHub.
  return call(*this, ctx, 60s, "DELETE", "/api/v1/manage/versions/" + id(versionID), token, none, out, noPackage);
}

base::Error Client::ProjectMembers(const base::Context& ctx, const std::string& token, int64_t projectID,
                                   apitypes::Members* out) {
  return call(*this, ctx, kDefaultLimit, "GET", "/api/v1/manage/projects/" + id(projectID) + "/members", token, none,
              out);
}

base::Error Client::InviteMember(const base::Context& ctx, const std::string& token, int64_t projectID,
                                 apitypes::InviteCreated* out) {
  // The code is the point of the call, as AcceptInvite takes it, so an answer without one is
  // refused.
  return call(*this, ctx, kDefaultLimit, "POST", "/api/v1/manage/projects/" + id(projectID) + "/invites", token, none,
              out, [](const apitypes::InviteCreated& r) { return r.Code.empty(); });
}

base::Error Client::RemoveMember(const base::Context& ctx, const std::string& token, int64_t projectID,
                                 int64_t userID) {
  // The project comes first in the path and the user second: project 7 and user 31 give
  // "/api/v1/manage/projects/7/members/31". The two IDs have the same type, so the compiler does
  // not catch a swap.
  return ignore(*this, ctx, kDefaultLimit, "DELETE",
                "/api/v1/manage/projects/" + id(projectID) + "/members/" + id(userID), token, none);
}

base::Error Client::AcceptInvite(const base::Context& ctx, const std::string& token, const std::string& code,
                                 apitypes::ManagedProject* out) {
  // The code travels in the body and so stays out of the URL. The project that was joined is not
  // known before the call; it comes back in *out.
  apitypes::InviteAccept req{code};
  return call(*this, ctx, kDefaultLimit, "POST", "/api/v1/manage/invites/accept", token, body(req), out,
              [](const apitypes::ManagedProject& r) { return r.ID == 0; });
}

base::Error Client::AdminProjects(const base::Context& ctx, const std::string& token, const std::string& filter,
                                  const std::string& q, int64_t limit, int64_t offset, apitypes::AdminProjects* out) {
  // All four parameters are sent, also when empty or zero, and sorted by key: filter "new", no q,
  // limit 50 and offset 100 give "filter=new&limit=50&offset=100&q=".
  std::string query = EncodeQuery({{"filter", filter}, {"q", q}, {"limit", id(limit)}, {"offset", id(offset)}});
  return call(*this, ctx, kDefaultLimit, "GET", "/api/v1/admin/projects?" + query, token, none, out);
}

base::Error Client::AdminSummary(const base::Context& ctx, const std::string& token, apitypes::AdminSummary* out) {
  return call(*this, ctx, kDefaultLimit, "GET", "/api/v1/admin/projects/summary", token, none, out);
}

base::Error Client::AdminUpdateProject(const base::Context& ctx, const std::string& token, int64_t projectID,
                                       const apitypes::AdminProjectUpdate& req, apitypes::ProjectDetails* out) {
  // Shares details with the owner's calls, so the administrator gets the same record back and the
  // same check on its project ID.
  return details(ctx, "PATCH", "/api/v1/admin/projects/" + id(projectID), token, body(req), out);
}

base::Error Client::ReviewProject(const base::Context& ctx, const std::string& token, int64_t projectID,
                                  const apitypes::ProjectDecision& req, apitypes::ProjectDetails* out) {
  return details(ctx, "POST", "/api/v1/admin/projects/" + id(projectID) + "/review", token, body(req), out);
}

base::Error Client::BlockProject(const base::Context& ctx, const std::string& token, int64_t projectID,
                                 const apitypes::ProjectBlock& req, apitypes::ProjectDetails* out) {
  return details(ctx, "POST", "/api/v1/admin/projects/" + id(projectID) + "/block", token, body(req), out);
}

base::Error Client::UnpublishProject(const base::Context& ctx, const std::string& token, int64_t projectID,
                                     apitypes::ProjectDetails* out) {
  return details(ctx, "POST", "/api/v1/admin/projects/" + id(projectID) + "/unpublish", token, none, out);
}

base::Error Client::Publications(const base::Context& ctx, const std::string& token, int64_t limit,
                                 apitypes::Publications* out) {
  // The limit is always sent and not checked here, so zero or a negative number reaches the hub as
  // it is.
  return call(*this, ctx, kDefaultLimit, "GET", "/api/v1/admin/publications?limit=" + id(limit), token, none, out);
}

base::Error Client::Media(const base::Context& ctx, const std::string& path, std::string* out) {
  // Refuses anything but a media path before a request is made, so a path taken from a hub record
  // cannot lead to another endpoint: each of its 75 characters is pinned to the prefix, a digest
  // or one of two extensions.
  if (!mediaPath(path)) return base::Errorf("путь картинки %q: нужен путь вида /media/<хеш>.jpg", path);
  // Sent without a token, with a size cap of its own. The bytes go to *out as they came; nothing
  // here compares them with the digest in the path or tests that they are an image.
  return send(ctx, "GET", path, "", nullptr, "", kDefaultLimit, kMaxMediaAnswer, out, nullptr);
}

}  // namespace hubclient
