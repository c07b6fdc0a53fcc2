// The consoles' hub calls, the picture read of the owner console and the
// consoles' page methods.
#include "app/console.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>
#include <type_traits>
#include <utility>

#include "app/methods.h"
#include "app/service.h"
#include "client/hubclient/pageerror.h"

namespace app {

base::Error hubDo(AppService& s, base::Duration limit, const hubFunc& fn, errorShape shape) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  base::Error e = s.account->Do([&](const std::string& token) { return fn(ctx, token); });
  cancel();
  std::string code = account::Code(e);
  return shape == errorShape::node ? hubclient::NodeError(e, code) : hubclient::LibError(e, code);
}

base::Error readImage(const std::string& path, std::string* out, const std::function<void()>& opened) {
  const base::Error bad = base::NewError("bad_image");
  const base::Error tooLarge = base::NewError("bad_image: файл больше 6 МБ");
  // Not blocking: a FIFO must not hold the call up before it is refused.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return bad;
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } c{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return bad;
  if (st.st_size > kMaxImageBytes) return tooLarge;
  if (opened) opened();
  std::string buf(static_cast<size_t>(kMaxImageBytes) + 1, '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return bad;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > static_cast<size_t>(kMaxImageBytes)) return tooLarge;
  buf.resize(got);
  *out = std::move(buf);
  return {};
}

// ---- page methods ----

namespace {

using shell::CallResult;

CallResult fail(const base::Error& e) { return CallResult{false, "null", e.Message()}; }

// A method with positional arguments Ts that fills a result of type Out
// (std::nullptr_t: none).
template <class Out, class... Ts, class F, size_t... I>
CallResult callWith(AppService& s, const Args& a, const F& f, std::index_sequence<I...>) {
  std::tuple<std::decay_t<Ts>...> in;
  base::Error e;
  ((e = e ? e : a.Get(I, &std::get<I>(in))), ...);
  if (e) return fail(e);
  Out out{};
  if (base::Error err = f(s, std::get<I>(in)..., &out)) return fail(err);
  if constexpr (std::is_same_v<Out, std::nullptr_t>)
    return CallResult{true, "null", ""};
  else
    return CallResult{true, jsonx::Encode(out), ""};
}

template <class Out, class... Ts, class F>
Method bind(const char* name, F f) {
  return Method{name, [f](AppService& s, const Args& a) {
                  return callWith<Out, Ts...>(s, a, f, std::index_sequence_for<Ts...>{});
                }};
}

using str = std::string;
using none = std::nullptr_t;

}  // namespace

void addConsoleMethods(std::vector<Method>& m) {
  using namespace apitypes;
  // ---- owner console ----
  m.push_back(bind<ManagedProjects>("ManagedProjects",
                                    [](AppService& s, ManagedProjects* o) { return s.ManagedProjects(o); }));
  m.push_back(bind<ProjectDetails, int64_t>(
      "ManagedProject", [](AppService& s, int64_t id, ProjectDetails* o) { return s.ManagedProject(id, o); }));
  m.push_back(bind<ProjectDetails, int64_t, PageUpdate>(
      "SaveProjectPage",
      [](AppService& s, int64_t id, const PageUpdate& p, ProjectDetails* o) { return s.SaveProjectPage(id, p, o); }));
  m.push_back(bind<ProjectDetails, int64_t>("RequestProjectAccess", [](AppService& s, int64_t id, ProjectDetails* o) {
    return s.RequestProjectAccess(id, o);
  }));
  m.push_back(bind<ProjectDetails, int64_t>(
      "SubmitProject", [](AppService& s, int64_t id, ProjectDetails* o) { return s.SubmitProject(id, o); }));
  m.push_back(bind<ProjectDetails, int64_t>(
      "WithdrawProject", [](AppService& s, int64_t id, ProjectDetails* o) { return s.WithdrawProject(id, o); }));
  m.push_back(bind<PickedMedia, int64_t, str>(
      "PickProjectImage",
      [](AppService& s, int64_t id, const str& kind, PickedMedia* o) { return s.PickProjectImage(id, kind, o); }));
  m.push_back(bind<none, int64_t>("DeleteProjectMedia",
                                  [](AppService& s, int64_t id, none*) { return s.DeleteProjectMedia(id); }));
  m.push_back(bind<Package, int64_t, PackageCreate>(
      "CreatePackage",
      [](AppService& s, int64_t id, const PackageCreate& r, Package* o) { return s.CreatePackage(id, r, o); }));
  m.push_back(bind<Package, int64_t, PackageUpdate>(
      "UpdatePackage",
      [](AppService& s, int64_t id, const PackageUpdate& r, Package* o) { return s.UpdatePackage(id, r, o); }));
  m.push_back(
      bind<none, int64_t>("DeletePackage", [](AppService& s, int64_t id, none*) { return s.DeletePackage(id); }));
  m.push_back(bind<Version, int64_t, str>(
      "PublishVersion",
      [](AppService& s, int64_t id, const str& log, Version* o) { return s.PublishVersion(id, log, o); }));
  m.push_back(bind<Package, int64_t>(
      "SetCurrentVersion", [](AppService& s, int64_t id, Package* o) { return s.SetCurrentVersion(id, o); }));
  m.push_back(bind<Package, int64_t>("DeleteVersion",
                                     [](AppService& s, int64_t id, Package* o) { return s.DeleteVersion(id, o); }));
  m.push_back(bind<ExecChanges, int64_t>(
      "VersionExecChanges", [](AppService& s, int64_t id, ExecChanges* o) { return s.VersionExecChanges(id, o); }));
  m.push_back(bind<app::VersionFiles, int64_t, str, bool, int64_t, int64_t>(
      "VersionFiles", [](AppService& s, int64_t id, const str& filter, bool execs, int64_t offset, int64_t limit,
                         app::VersionFiles* o) { return s.VersionFiles(id, filter, execs, offset, limit, o); }));
  m.push_back(bind<Members, int64_t>("ProjectMembers",
                                     [](AppService& s, int64_t id, Members* o) { return s.ProjectMembers(id, o); }));
  m.push_back(bind<InviteCreated, int64_t>(
      "InviteMember", [](AppService& s, int64_t id, InviteCreated* o) { return s.InviteMember(id, o); }));
  m.push_back(bind<none, int64_t, int64_t>(
      "RemoveMember", [](AppService& s, int64_t id, int64_t user, none*) { return s.RemoveMember(id, user); }));
  m.push_back(bind<ManagedProject, str>(
      "AcceptInvite", [](AppService& s, const str& code, ManagedProject* o) { return s.AcceptInvite(code, o); }));
  // ---- administrator console ----
  m.push_back(bind<AdminProjects, str, str, int64_t>(
      "AdminProjects", [](AppService& s, const str& filter, const str& q, int64_t offset, AdminProjects* o) {
        return s.AdminProjects(filter, q, offset, o);
      }));
  m.push_back(
      bind<AdminSummary>("AdminSummary", [](AppService& s, AdminSummary* o) { return s.AdminSummary(o); }));
  m.push_back(bind<ProjectDetails, int64_t, AdminProjectUpdate>(
      "AdminSetAccess", [](AppService& s, int64_t id, const AdminProjectUpdate& r, ProjectDetails* o) {
        return s.AdminSetAccess(id, r, o);
      }));
  m.push_back(bind<ProjectDetails, int64_t, ProjectDecision>(
      "AdminReview",
      [](AppService& s, int64_t id, const ProjectDecision& r, ProjectDetails* o) { return s.AdminReview(id, r, o); }));
  m.push_back(bind<ProjectDetails, int64_t, ProjectBlock>(
      "AdminBlock",
      [](AppService& s, int64_t id, const ProjectBlock& r, ProjectDetails* o) { return s.AdminBlock(id, r, o); }));
  m.push_back(bind<ProjectDetails, int64_t>(
      "AdminUnpublish", [](AppService& s, int64_t id, ProjectDetails* o) { return s.AdminUnpublish(id, o); }));
  m.push_back(bind<Publications>("AdminPublications",
                                 [](AppService& s, Publications* o) { return s.AdminPublications(o); }));
  m.push_back(bind<NodeList>("Nodes", [](AppService& s, NodeList* o) { return s.Nodes(o); }));
  m.push_back(bind<apitypes::NodeInstall, NodeCreate>(
      "AddNode", [](AppService& s, const NodeCreate& r, apitypes::NodeInstall* o) { return s.AddNode(r, o); }));
  m.push_back(bind<apitypes::NodeInstall, int64_t>(
      "NodeInstall", [](AppService& s, int64_t id, apitypes::NodeInstall* o) { return s.NodeInstall(id, o); }));
  m.push_back(bind<Node, int64_t, NodeUpdate>(
      "UpdateNode", [](AppService& s, int64_t id, const NodeUpdate& r, Node* o) { return s.UpdateNode(id, r, o); }));
  m.push_back(bind<none, int64_t, bool>(
      "DeleteNode", [](AppService& s, int64_t id, bool force, none*) { return s.DeleteNode(id, force); }));
  m.push_back(bind<AuditPage, str, str, int64_t>(
      "AuditLog", [](AppService& s, const str& group, const str& q, int64_t before, AuditPage* o) {
        return s.AuditLog(group, q, before, o);
      }));
  m.push_back(bind<BackupStatus>("Backup", [](AppService& s, BackupStatus* o) { return s.Backup(o); }));
  // ---- application releases ----
  m.push_back(bind<AppReleases>("Releases", [](AppService& s, AppReleases* o) { return s.Releases(o); }));
  m.push_back(bind<AppRelease, int64_t>(
      "PublishRelease", [](AppService& s, int64_t id, AppRelease* o) { return s.PublishRelease(id, o); }));
  m.push_back(bind<AppRelease, int64_t>(
      "WithdrawRelease", [](AppService& s, int64_t id, AppRelease* o) { return s.WithdrawRelease(id, o); }));
  m.push_back(bind<AppRelease, int64_t, bool>(
      "SetReleaseMandatory",
      [](AppService& s, int64_t id, bool mandatory, AppRelease* o) { return s.SetReleaseMandatory(id, mandatory, o); }));
  m.push_back(
      bind<none, int64_t>("DeleteRelease", [](AppService& s, int64_t id, none*) { return s.DeleteRelease(id); }));
  // ---- usage statistics ----
  m.push_back(bind<apitypes::ProjectStats, int64_t, int64_t>(
      "ProjectStats",
      [](AppService& s, int64_t id, int64_t days, apitypes::ProjectStats* o) { return s.ProjectStats(id, days, o); }));
}

}  // namespace app
