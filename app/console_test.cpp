// Every console page method as the page calls it, against the fake hub: the
// request it makes, the time it allows, the page code of each hub failure,
// and what a signed-out user gets.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "app/console_fixture.h"
#include "devhub/hub/console.h"
#include "devhub/hub/publishing.h"
#include "pkg/base/files.h"
#include "pkg/gzipx/gzipx.h"

namespace {

using app::testing::Fixture;
using devhub::hub::Reply;
using namespace std::chrono_literals;

// Packs a manifest the way the hub's route serves it, as gzip bytes under "application/gzip". A
// failed compression is recorded as a test failure but does not stop the caller, which goes on
// with whatever was written to out.
std::string gz(const std::string& s) {
  std::string out;
  EXPECT_FALSE(gzipx::Compress(s, &out));
  return out;
}

// A whole project as the hub may send it, with null in place of each list. The nulls are the
// point: the page must get [] there, which the `filled` parts in cases() look for.
const char* kDetails =
    R"({"project":{"id":5,"name":"P"},"servers":null,"media":null,"page":{"about":"","aboutEn":"","links":null},)"
    R"("packages":[{"id":9,"keepPatterns":null,"ignorePatterns":null,"versions":null}]})";
// One package with the same null lists, for the methods that answer a package and not the whole
// project.
const char* kPackage = R"({"id":9,"keepPatterns":null,"ignorePatterns":null,"versions":null})";
const char* kRelease = R"({"id":2,"version":"1.2.3","state":"public"})";
const char* kInstall =
    R"({"node":{"id":3,"name":"n"},"command":"sh install","joinToken":"j","expiresAt":"2026-12-20T00:00:00Z"})";
// The VersionFiles row is worked out from these two entries: allBytes is 2 + 3 = 5, execs is 1
// because only A.exe carries "x", and A.exe comes first in the answer though b.txt comes first
// here, so the page's order is not the manifest's.
const char* kManifest = R"({"v":1,"files":[{"p":"b.txt","s":2,"h":"00"},{"p":"A.exe","s":3,"h":"00","x":true}]})";

// One page call with the request it must cause and the answer it must give. The rows in cases()
// fill it by position, so a new or moved field means touching every row. Two tests walk the rows:
// one signed in, one signed out.
struct Case {
  const char* method;
  std::string args;
  const char* hubMethod;
  // Compared whole with what the hub recorded, so the order and escaping of the query parameters
  // count. The fake's reply is registered under route(target), without the query.
  const char* target;  // path and query as the hub receives them
  std::string body;    // the request body, byte for byte
  Reply reply;         // the hub's answer on success
  // Each part is searched for on its own anywhere in the JSON, so the parts' order here means
  // nothing and other fields of the answer go unchecked.
  std::vector<std::string> answer;  // parts of the page's answer
  // Checked against the time left on the caller's context when the request was made, which must be
  // at most this and less than 5 seconds below it.
  int callLimit;                    // seconds of the whole call
  // The smaller of the time left to the call and the client's own limit for the request.
  // DeletePackage has 90 and 15: the call may last 90 seconds, its one request only 15. The
  // picture upload has 90 and 90, as its request may use up the whole call.
  int effective;                    // seconds the request may take
  // Picks the column of failures() that the page's error is compared with: node when true, lib
  // when false.
  bool node;                        // the node screens' error shaping
};

// Only the start looks like a PNG. The upload must carry exactly these bytes, so the console
// passes the file on without decoding or converting it. The \x89 escape ends at P, which is no hex
// digit.
const std::string kImage = "\x89PNG image bytes";

// Some rows are there for one edge. DeleteNode, AuditLog and ProjectStats come twice, as false, ""
// and 0 leave their parameter out of the query, while AdminProjects sends its empty q and zero
// offset. RemoveMember's id is a string because 9007199254740993 is 2^53 + 1, which a JavaScript
// number cannot hold exactly. AcceptInvite gets blanks around the code that must not reach the
// hub.
std::vector<Case> cases() {
  const Reply details = Reply::JSON(200, kDetails);
  // What the nulls of kDetails must have become, at the project, page and package level alike.
  const std::vector<std::string> filled = {R"("servers":[])", R"("media":[])", R"("links":[])",
                                           R"("keepPatterns":[],)", R"("versions":[])"};
  const std::vector<std::string> pkg = {R"("keepPatterns":[],)", R"("ignorePatterns":[],)", R"("versions":[])"};
  return {
      // ---- owner console ----
      {"ManagedProjects", "[]", "GET", "/api/v1/manage/projects", "",
       Reply::JSON(200, R"({"telegramLinked":true,"projects":null,"syncedAt":"2026-12-01T00:00:00Z"})"),
       {R"("telegramLinked":true,"projects":[])"}, 20, 15, false},
      {"ManagedProject", "[5]", "GET", "/api/v1/manage/projects/5", "", details, filled, 20, 15, false},
      {"SaveProjectPage", R"([5,{"about":"о <b>","aboutEn":"e","links":[{"kind":"site","url":"https://x.example"}]}])",
       "PUT", "/api/v1/manage/projects/5/page",
       R"({"about":"о \u003cb\u003e","aboutEn":"e","links":[{"kind":"site","url":"https://x.example"}]})", details,
       filled, 20, 15, false},
      {"RequestProjectAccess", "[5]", "POST", "/api/v1/manage/projects/5/access-request", "", details, filled, 20, 15,
       false},
      {"SubmitProject", "[5]", "POST", "/api/v1/manage/projects/5/submit", "", details, filled, 20, 15, false},
      {"WithdrawProject", "[5]", "POST", "/api/v1/manage/projects/5/withdraw", "", details, filled, 20, 15, false},
      {"PickProjectImage", R"([5,"logo"])", "POST", "/api/v1/manage/projects/5/media/logo", kImage,
       Reply::JSON(200, R"({"id":4,"kind":"logo","path":"/media/a.png"})"),
       {R"({"cancelled":false,"media":{"id":4,)"}, 90, 90, false},
      {"DeleteProjectMedia", "[4]", "DELETE", "/api/v1/manage/media/4", "", Reply::JSON(200, "{}"), {"null"}, 20, 15,
       false},
      {"CreatePackage", R"([5,{"kind":"client","title":"Клиент","chronicle":""}])", "POST",
       "/api/v1/manage/projects/5/packages", R"({"kind":"client","title":"Клиент","chronicle":""})",
       Reply::JSON(200, kPackage), pkg, 20, 15, false},
      {"UpdatePackage", R"([9,{"title":"N","keepPatterns":[]}])", "PATCH", "/api/v1/manage/packages/9",
       R"({"title":"N","keepPatterns":[]})", Reply::JSON(200, kPackage), pkg, 20, 15, false},
      {"DeletePackage", "[9]", "DELETE", "/api/v1/manage/packages/9", "", Reply::JSON(200, "{}"), {"null"}, 90, 15,
       false},
      {"PublishVersion", R"([3,"новое"])", "POST", "/api/v1/manage/versions/3/publish", R"({"changelog":"новое"})",
       Reply::JSON(200, R"({"id":3,"packageId":9,"state":"published"})"), {R"({"id":3,)"}, 90, 60, false},
      {"SetCurrentVersion", "[3]", "POST", "/api/v1/manage/versions/3/current", "", Reply::JSON(200, kPackage), pkg,
       20, 15, false},
      {"DeleteVersion", "[3]", "DELETE", "/api/v1/manage/versions/3", "", Reply::JSON(200, kPackage), pkg, 90, 60,
       false},
      {"VersionExecChanges", "[3]", "GET", "/api/v1/manage/versions/3/changes", "",
       Reply::JSON(200, R"({"addedCount":0,"changedCount":0,"added":null,"changed":null})"),
       {R"("added":[],"changed":[])"}, 20, 15, false},
      {"VersionFiles", R"([3,"",false,0,200])", "GET", "/api/v1/manage/versions/3/manifest", "",
       Reply::Bytes(gz(kManifest), "application/gzip"),
       {R"({"allFiles":2,"allBytes":5,"execs":1,"total":2,"files":[{"path":"A.exe","size":3,"exec":true,"keep":false},)"},
       90, 90, false},
      {"ProjectMembers", "[5]", "GET", "/api/v1/manage/projects/5/members", "", Reply::JSON(200, R"({"members":null})"),
       {R"({"members":[]})"}, 20, 15, false},
      {"InviteMember", "[5]", "POST", "/api/v1/manage/projects/5/invites", "",
       Reply::JSON(200, R"({"code":"ABC","expiresAt":"2026-12-20T00:00:00Z"})"), {R"({"code":"ABC",)"}, 20, 15, false},
      {"RemoveMember", R"([5,"9007199254740993"])", "DELETE", "/api/v1/manage/projects/5/members/9007199254740993", "",
       Reply::JSON(200, "{}"), {"null"}, 20, 15, false},
      {"AcceptInvite", R"([" \tABC\n"])", "POST", "/api/v1/manage/invites/accept", R"({"code":"ABC"})",
       Reply::JSON(200, R"({"id":5,"name":"P"})"), {R"({"id":5,)"}, 20, 15, false},
      // ---- administrator console ----
      {"AdminProjects", R"(["review","",0])", "GET", "/api/v1/admin/projects?filter=review&limit=50&offset=0&q=", "",
       Reply::JSON(200, R"({"projects":null,"total":0,"review":1,"requests":2})"),
       {R"({"projects":[],"total":0,"review":1,"requests":2})"}, 20, 15, false},
      {"AdminSummary", "[]", "GET", "/api/v1/admin/projects/summary", "",
       Reply::JSON(200, R"({"review":1,"requests":2})"), {R"({"review":1,"requests":2})"}, 20, 15, false},
      {"AdminSetAccess", R"([5,{"maxVersionBytes":0}])", "PATCH", "/api/v1/admin/projects/5", R"({"maxVersionBytes":0})",
       details, filled, 20, 15, false},
      {"AdminReview", R"([5,{"approve":true,"note":""}])", "POST", "/api/v1/admin/projects/5/review",
       R"({"approve":true,"note":""})", details, filled, 20, 15, false},
      {"AdminBlock", R"([5,{"blocked":true,"note":"спам"}])", "POST", "/api/v1/admin/projects/5/block",
       R"({"blocked":true,"note":"спам"})", details, filled, 20, 15, false},
      {"AdminUnpublish", "[5]", "POST", "/api/v1/admin/projects/5/unpublish", "", details, filled, 20, 15, false},
      {"AdminPublications", "[]", "GET", "/api/v1/admin/publications?limit=100", "",
       Reply::JSON(200, R"({"items":null})"), {R"({"items":[]})"}, 20, 15, false},
      {"Nodes", "[]", "GET", "/api/v1/admin/nodes", "",
       Reply::JSON(200, R"({"nodes":null,"libraryBlobs":1,"libraryBytes":2})"),
       {R"({"nodes":[],"libraryBlobs":1,"libraryBytes":2})"}, 20, 15, true},
      {"AddNode", R"([{"name":"n","domain":"n.example","location":"EU"}])", "POST", "/api/v1/admin/nodes",
       R"({"name":"n","domain":"n.example","location":"EU"})", Reply::JSON(200, kInstall),
       {R"("command":"sh install")"}, 20, 15, true},
      {"NodeInstall", "[3]", "POST", "/api/v1/admin/nodes/3/install", "", Reply::JSON(200, kInstall),
       {R"("command":"sh install")"}, 20, 15, true},
      {"UpdateNode", R"([3,{"enabled":false}])", "PATCH", "/api/v1/admin/nodes/3", R"({"enabled":false})",
       Reply::JSON(200, R"({"id":3,"name":"n"})"), {R"({"id":3,)"}, 20, 15, true},
      {"DeleteNode", "[3,false]", "DELETE", "/api/v1/admin/nodes/3", "", Reply::JSON(200, "{}"), {"null"}, 20, 15,
       true},
      {"DeleteNode", "[3,true]", "DELETE", "/api/v1/admin/nodes/3?force=1", "", Reply::JSON(200, "{}"), {"null"}, 20,
       15, true},
      {"AuditLog", R"(["","",0])", "GET", "/api/v1/admin/audit", "", Reply::JSON(200, R"({"entries":[],"next":0})"),
       {R"({"entries":[],"next":0})"}, 20, 15, true},
      {"AuditLog", R"(["","a b",7])", "GET", "/api/v1/admin/audit?before=7&q=a+b", "",
       Reply::JSON(200, R"({"entries":[],"next":0})"), {R"("entries":[])"}, 20, 15, true},
      {"Backup", "[]", "GET", "/api/v1/admin/backup", "", Reply::JSON(200, R"({"known":false})"),
       {R"({"known":false,)"}, 20, 15, true},
      // ---- application releases ----
      {"Releases", "[]", "GET", "/api/v1/admin/app/releases", "", Reply::JSON(200, R"({"releases":[],"signing":true})"),
       {R"({"releases":[],"signing":true})"}, 20, 15, true},
      {"PublishRelease", "[2]", "POST", "/api/v1/admin/app/releases/2/publish", "", Reply::JSON(200, kRelease),
       {R"({"id":2,)"}, 20, 15, true},
      {"WithdrawRelease", "[2]", "POST", "/api/v1/admin/app/releases/2/withdraw", "", Reply::JSON(200, kRelease),
       {R"({"id":2,)"}, 20, 15, true},
      {"SetReleaseMandatory", "[2,true]", "PATCH", "/api/v1/admin/app/releases/2", R"({"mandatory":true})",
       Reply::JSON(200, kRelease), {R"({"id":2,)"}, 20, 15, true},
      {"DeleteRelease", "[2]", "DELETE", "/api/v1/admin/app/releases/2", "", Reply::JSON(200, "{}"), {"null"}, 20, 15,
       true},
      // ---- usage statistics ----
      {"ProjectStats", "[5,0]", "GET", "/api/v1/manage/projects/5/stats", "",
       Reply::JSON(200, R"({"from":"2026-12-01","to":"2026-12-30","days":[],"packages":[{"packageId":9,"days":null}]})"),
       {R"("packages":[{"packageId":9,)", R"("days":[]}])"}, 20, 15, false},
      {"ProjectStats", "[5,30]", "GET", "/api/v1/manage/projects/5/stats?days=30", "",
       Reply::JSON(200, R"({"days":[],"packages":[]})"), {R"("days":[],"packages":[])"}, 20, 15, false},
  };
}

// The hub's failures and their page codes in the two shapings.
struct Failure {
  // What the hub answers: its status, code and text, or a broken-off body.
  Reply reply;
  const char* lib;
  const char* node;
};

// An answer that breaks off.
Reply cut() {
  // The body would be valid JSON if it came whole, since blanks may precede a value. So the
  // "network" expected for it comes from the break and not from a parse error.
  Reply r = Reply::JSON(200, std::string(4096, ' ') + "{}");
  r.cut = true;
  return r;
}

// The text after the colon is where the shapings part. "invalid" keeps its detail in both,
// "bad_image" only in lib, "sole_copies" only in node, and "release_state", whose text has no
// colon, is the bare code in both. No 401 belongs here: it would end the session that the later
// rows still need.
std::vector<Failure> failures() {
  return {
      {Reply::Error(404, "not_found", "не найдено"), "not_found", "not_found"},
      {Reply::Error(400, "invalid", "неверные данные: поле name"), "invalid: поле name", "invalid: поле name"},
      {Reply::Error(400, "bad_image", "картинка не подходит: мала"), "bad_image: мала", "bad_image"},
      {Reply::Error(409, "sole_copies", "неверные данные: осталось 3"), "sole_copies", "sole_copies: осталось 3"},
      {Reply::Error(409, "release_state", "уже открыт"), "release_state", "release_state"},
      {cut(), "network", "network"},
  };
}

// The pattern of the route that answers a target.
std::string route(const char* target) {
  std::string t = target;
  // Without a '?' find gives npos and substr keeps the whole target;
  // "/api/v1/admin/nodes/3?force=1" becomes "/api/v1/admin/nodes/3".
  return t.substr(0, t.find('?'));
}

// One signed-in service serves all rows. Each row goes through the failures first and the success
// last on the same route, which also shows that a failed call leaves nothing behind that would
// spoil the next one.
TEST(Console, EveryMethodAgainstTheHub) {
  Fixture f(true);
  std::string image = f.dir / "logo.png";
  ASSERT_FALSE(base::WriteFileAtomic(image, kImage, 0600));
  // Set once for the whole test: PickProjectImage runs once for each failure and once more for the
  // success, and must find the same file each time.
  f.shell->SetPickResult(image);
  for (const Case& c : cases()) {
    SCOPED_TRACE(std::string(c.method) + " " + c.args);
    for (const Failure& fl : failures()) {
      f.hub.Reply(c.hubMethod, route(c.target), fl.reply);
      // Drops the requests recorded so far, so that the counts below belong to this one call.
      f.clear();
      auto r = f.call(c.method, c.args);
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.error, c.node ? fl.node : fl.lib);
      // Exactly one request, even for the answer that broke off: a console call is not repeated on
      // its own.
      EXPECT_EQ(f.console().size(), 1u);
    }
    f.hub.Reply(c.hubMethod, route(c.target), c.reply);
    f.clear();
    auto r = f.call(c.method, c.args);
    ASSERT_TRUE(r.ok) << r.error;
    for (const auto& part : c.answer) EXPECT_NE(r.json.find(part), std::string::npos) << r.json << "\nwants " << part;
    // The release rows set off update checks in the background, which may arrive during a later
    // row. console() leaves them out, so they do not disturb the count.
    auto got = f.console();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, c.hubMethod);
    EXPECT_EQ(got[0].target, c.target);
    EXPECT_EQ(got[0].body, c.body);
    EXPECT_EQ(got[0].Header("Authorization"), "Bearer tok");
    auto infos = f.consoleInfos();
    ASSERT_EQ(infos.size(), 1u);
    // Empty would mean that the request ran without a caller's limit; the dereference below needs
    // it set.
    ASSERT_TRUE(infos[0].callerLeft);
    auto left = *infos[0].callerLeft;
    EXPECT_LE(left, std::chrono::seconds(c.callLimit));
    // The 5 seconds are room for a slow machine, yet narrow enough to tell the limits apart: a
    // 20-second call must have more than 15 left, so one made with a limit of 15 fails here.
    EXPECT_GT(left, std::chrono::seconds(c.callLimit) - 5s);
    // Whichever limit ends first is the one that counts. For PublishVersion about 90 seconds are
    // left to the call and the request's own limit is 60, so 60 is compared.
    auto effective = std::min<base::Duration>(left, infos[0].limit);
    EXPECT_LE(effective, std::chrono::seconds(c.effective));
    EXPECT_GT(effective, std::chrono::seconds(c.effective) - 5s);
  }
}

// A manifest whose sizes cannot be summed is one that does not parse:
// "internal", a log line, nothing cached.
TEST(Console, VersionFilesRefusesImpossibleSizes) {
  Fixture f(true);
  // Closes one file entry after its size, so that each entry below differs only in path and size.
  const std::string h = R"(,"h":"00"})";
  // Two ways to fail: a size below zero, and two sizes that are each valid but whose sum,
  // 9223372036854775807 + 1, no longer fits a signed 64-bit integer.
  for (const std::string& files : {R"({"p":"a","s":-1)" + h,
                                   R"({"p":"a","s":9223372036854775807)" + h + R"(,{"p":"b","s":1)" + h}) {
    SCOPED_TRACE(files);
    f.hub.Reply("GET", "/api/v1/manage/versions/3/manifest",
                Reply::Bytes(gz(R"({"v":1,"files":[)" + files + "]}"), "application/gzip"));
    f.clear();
    EXPECT_EQ(f.call("VersionFiles", R"([3,"",false,0,200])").error, "internal");
    // Both manifests are served for version 3, so a kept one could also answer the second round in
    // place of the hub.
    EXPECT_TRUE(probe(f.svc).manifests().ids().empty());
  }
  EXPECT_NE(f.logs->Text().find("манифест версии не разобран"), std::string::npos);
}

// A release change the hub took is followed by an update check at once; one
// it refused is not. The check runs on the update box's own task, which the
// service's end waits for.
TEST(Console, AReleaseChangeTheHubTookChecksForUpdates) {
  // Hides the outer Case within this test; a row needs no more than the call, its route and the
  // answer that counts as taken.
  struct Case {
    const char* method;
    const char* args;
    const char* hubMethod;
    const char* target;
    Reply ok;
  } cases[] = {
      {"PublishRelease", "[2]", "POST", "/api/v1/admin/app/releases/2/publish", Reply::JSON(200, kRelease)},
      {"WithdrawRelease", "[2]", "POST", "/api/v1/admin/app/releases/2/withdraw", Reply::JSON(200, kRelease)},
      {"SetReleaseMandatory", "[2,true]", "PATCH", "/api/v1/admin/app/releases/2", Reply::JSON(200, kRelease)},
      {"DeleteRelease", "[2]", "DELETE", "/api/v1/admin/app/releases/2", Reply::JSON(200, "{}")},
  };
  for (const auto& c : cases) {
    for (bool took : {false, true}) {
      SCOPED_TRACE(std::string(c.method) + (took ? " taken" : " refused"));
      // A service for each round, because the round ends it to wait for its tasks.
      Fixture f(true);
      f.hub.Reply(c.hubMethod, c.target, took ? c.ok : Reply::Error(409, "release_state", "уже открыт"));
      f.clear();
      EXPECT_EQ(f.call(c.method, c.args).ok, took);
      // Ending the service waits for the update check, so the count below is final; read earlier,
      // it could miss a check still under way. No f.call may follow, as the shell is bound to a
      // dispatcher made from this service.
      f.svc.reset();
      size_t checks = 0;
      // Goes through the hub's full record, since f.console() filters out this very path. The
      // comparison adds 0 or 1.
      for (const auto& r : f.hub.Requests()) checks += r.path == "/api/v1/app/update";
      EXPECT_EQ(checks, took ? 1u : 0u);
    }
  }
}

TEST(Console, SignedOutSendsNothing) {
  Fixture f(false);
  std::string image = f.dir / "logo.png";
  ASSERT_FALSE(base::WriteFileAtomic(image, kImage, 0600));
  // With a file chosen, PickProjectImage cannot end as a cancelled pick, which would be a success
  // and hide the missing session.
  f.shell->SetPickResult(image);
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.method);
    // The hub stands ready with the success answer, so a call that did reach it would come back ok
    // and fail the test.
    f.hub.Reply(c.hubMethod, route(c.target), c.reply);
    auto r = f.call(c.method, c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "signed_out");
  }
  // Nothing is cleared between the rows, so this one check covers them all.
  EXPECT_TRUE(f.console().empty());
}

// The hub ending the session ends it here too.
TEST(Console, RefusedSessionSignsOut) {
  Fixture f(true);
  f.hub.Reply("GET", "/api/v1/manage/projects", Reply::Error(401, "unauthorized", "войдите снова"));
  auto r = f.call("ManagedProjects", "[]");
  EXPECT_EQ(r.error, "unauthorized");
  EXPECT_NE(f.svc->Account().Status, account::SignInStatus::SignedIn);
  f.clear();
  // The route still answers 401. Getting "signed_out" and not "unauthorized" shows that the call
  // now ends before any request.
  EXPECT_EQ(f.call("ManagedProjects", "[]").error, "signed_out");
  EXPECT_TRUE(f.console().empty());
}

TEST(Console, CancelledPickIsNoError) {
  Fixture f(true);
  // An empty path stands for a dialog closed without a choice.
  f.shell->SetPickResult("");
  auto r = f.call("PickProjectImage", R"([5,"shot"])");
  ASSERT_TRUE(r.ok);
  // The 18 characters run up to and including the comma, so "cancelled" is the first field and the
  // media field still follows it.
  EXPECT_EQ(r.json.substr(0, 18), R"({"cancelled":true,)");
  ASSERT_EQ(f.shell->Picks().size(), 1u);
  auto o = f.shell->Picks()[0];
  EXPECT_FALSE(o.folder);
  EXPECT_EQ(o.title, "Картинка проекта");
  ASSERT_EQ(o.filters.size(), 1u);
  EXPECT_EQ(o.filters[0].name, "JPEG, PNG, WebP");
  EXPECT_EQ(o.filters[0].patterns, (std::vector<std::string>{"*.jpg", "*.jpeg", "*.png", "*.webp"}));
  EXPECT_TRUE(f.console().empty());
}

// The owner's and the administrator's road on the fake hub's consoles.
TEST(Console, OwnerAndAdministratorOnTheFakeHub) {
  Fixture f(true);
  devhub::hub::Publishing pub(f.hub);
  // The node's callback says yes to any string; the test never uploads file contents.
  pub.SetNodes({{1, "n", "http://127.0.0.1:9", [](const std::string&) { return true; }}});
  // The admin callback accepts every request, so the one session can walk both the owner's and the
  // administrator's road.
  devhub::hub::Console con(f.hub, pub, {.signedIn = {}, .admin = [](const devhub::hub::Request&) { return true; }});
  apitypes::ProjectDetails d;
  d.Project.ID = 1;
  d.Project.Name = "P";
  d.Project.Role = "owner";
  d.Project.Status = "draft";
  con.AddProject(d);
  apitypes::AppRelease rel;
  rel.ID = 2;
  rel.State = "draft";
  con.AddRelease(rel);

  // Runs a step that must succeed and gives its parsed answer. Parsing is told not to throw, so an
  // unreadable answer becomes a discarded value. EXPECT is used because a gtest ASSERT cannot
  // stand in a lambda that returns a value.
  auto ok = [&](const std::string& method, const std::string& args) {
    auto r = f.call(method, args);
    EXPECT_TRUE(r.ok) << method << ": " << r.error;
    return nlohmann::json::parse(r.json, nullptr, false);
  };
  EXPECT_EQ(ok("ManagedProjects", "[]")["projects"][0]["id"], 1);
  auto page = ok("SaveProjectPage", R"([1,{"about":"<b>о</b>","aboutEn":"","links":[]}])");
  EXPECT_EQ(page["page"]["about"], "<b>о</b>");
  auto pkg = ok("CreatePackage", R"([1,{"kind":"client","title":"Клиент","chronicle":""}])");
  int64_t pkgID = pkg["id"];
  apitypes::VersionCreated created;
  // Made through the service's own hub client and not through a page method; "tok" is the token of
  // the fixture's session. The single file is marked as an executable.
  ASSERT_FALSE(probe(f.svc).hub()->CreateVersion(base::Context::Background(), "tok", pkgID,
                                         R"({"v":1,"files":[{"p":"system/Game.exe","s":3,"h":")" + std::string(64, 'a') +
                                             R"(","x":true}]})",
                                         &created));
  const std::string v = std::to_string(created.Version.ID);
  EXPECT_EQ(ok("PublishVersion", "[" + v + R"(,"первая"])")["state"], "published");
  auto details = ok("ManagedProject", "[1]");
  // No SetCurrentVersion was called: publishing the package's first version made it the current
  // one.
  EXPECT_EQ(details["packages"][0]["currentVersionId"], created.Version.ID);
  EXPECT_EQ(details["packages"][0]["versions"][0]["changelog"], "первая");
  // "game" finds "system/Game.exe", so the search looks inside the path and ignores case.
  EXPECT_EQ(ok("VersionFiles", "[" + v + R"(,"game",true,0,200])")["files"][0]["path"], "system/Game.exe");
  // The version is published and current by now, and the hub refuses to delete it.
  EXPECT_EQ(f.call("DeleteVersion", "[" + v + "]").error, "wrong_state");

  EXPECT_EQ(ok("SubmitProject", "[1]")["project"]["status"], "review");
  EXPECT_EQ(ok("AdminProjects", R"(["review","",0])")["total"], 1);
  EXPECT_EQ(ok("AdminReview", R"([1,{"approve":true,"note":""}])")["project"]["status"], "published");
  // The approval took the project out of the queue that the AdminProjects step counted as 1.
  EXPECT_EQ(ok("AdminSummary", "[]")["review"], 0);
  EXPECT_EQ(ok("AdminPublications", "[]")["items"][0]["packageTitle"], "Клиент");

  auto install = ok("AddNode", R"([{"name":"eu-1","domain":"eu1.example","location":"EU"}])");
  EXPECT_FALSE(install["command"].get<std::string>().empty());
  EXPECT_EQ(f.call("AddNode", R"([{"name":"eu-1","domain":"eu1.example","location":"EU"}])").error, "node_exists");
  auto nodes = ok("Nodes", "[]")["nodes"];
  // Just the one added above: the refused duplicate left no entry, and the node given to SetNodes
  // is not listed here.
  ASSERT_EQ(nodes.size(), 1u);
  // AddNode named no limits, so this and the next line check the values a new node starts with.
  EXPECT_EQ(nodes[0]["limits"]["trafficResetDay"], 1);
  EXPECT_EQ(nodes[0]["limits"]["trafficMode"], "sum");

  EXPECT_EQ(ok("PublishRelease", "[2]")["state"], "public");
  // The release left "draft" with the first call, so publishing it again is refused.
  EXPECT_EQ(f.call("PublishRelease", "[2]").error, "release_state");

  apitypes::Channel ch;
  ch.Platform = "twitch";
  ch.Name = "streamer";
  con.AddChannel(ch);
  const int64_t chID = ok("AdminChannels", R"([""])")["channels"][0]["id"];
  ok("AdminHideChannel", "[" + std::to_string(chID) + R"(,true,"спам"])");
  // Each group of the journal holds its own actions.
  for (auto [group, action] : {std::pair{"projects", "project_review"}, {"nodes", "node_create"},
                               {"releases", "release_publish"}, {"channels", "channel_hide"}}) {
    // The group is the first argument; the empty search and the 0 leave the list otherwise
    // unfiltered.
    auto entries = ok("AuditLog", std::string(R"([")") + group + R"(","",0])")["entries"];
    ASSERT_FALSE(entries.empty()) << group;
    EXPECT_EQ(entries[0]["action"], action) << group;
    // The part up to and including the underscore: "project_review" gives "project_". Each entry
    // of the group must start with it, so an action of another group slipping in is caught.
    const std::string kind = std::string(action).substr(0, std::string(action).find('_') + 1);
    for (const auto& e : entries) EXPECT_TRUE(e["action"].get<std::string>().starts_with(kind)) << group;
  }
  // Locals end in reverse order, so con and pub go before f, which owns the hub that calls into
  // them.
  f.hub.Stop();  // no handler of the consoles runs once they are gone
}

}  // namespace
