// Every request form of the hub client against the fake hub: method, path,
// query, body, content type, authorisation, time limit and answer cap, and
// the plausibility check of each method that has one.
#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <set>

#include "pkg/gzipx/gzipx.h"
#include "client/hubclient/fakehub_test.h"
#include "client/hubclient/hubclient.h"
#include "pkg/base/target.h"
#include "devhub/hub/hub.h"
#include "pkg/apitypes/apitypes.h"
#include "pkg/base/format.h"
#include "pkg/jsonx/codec.h"

using namespace std::chrono_literals;
using devhub::hub::Reply;

namespace hubclient {
namespace {

// Drives the hub client through a table of calls and compares what the fake hub received, and what
// the client reported about itself, with the expectations in each row. A row's call runs against a
// catch-all answer, so a wrong path shows up as a mismatch and not as a missing reply. Time limit
// and answer cap do not travel in the request, so the fixture captures them through the client's
// onRequest hook. The smaller tests cover what a row cannot express: calls refused before sending,
// output filled despite a refusal, manifest unpacking with its limits, and the caller's deadline.
const std::string kTok = "tok-42";
// 64 lower-case hex digits, the length of a SHA-256 in hex. Case matters: RefusedBeforeSending
// repeats the media path with 64 upper-case letters and expects a refusal.
const std::string kHash = std::string(64, 'a');

// Compresses in one deflate call. That works because the output buffer is sized up front from
// deflateBound, so Z_FINISH never has to stop for more room. The input length is passed as a uInt,
// so this suits only strings below 4 GiB.
std::string gzipOf(const std::string& s, int level = Z_DEFAULT_COMPRESSION) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of the zlib
  // ones: 16 + 15 = 31.
  deflateInit2(&zs, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, static_cast<uLong>(s.size())) + 64, '\0');
  // next_in may be a non-const pointer, hence the const_cast; deflate only reads the input.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  zs.avail_in = static_cast<uInt>(s.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  // avail_out is what remains unused, so the difference is the compressed length. With 100 bytes
  // reserved and 70 left over, the string shrinks to 30.
  out.resize(out.size() - zs.avail_out);
  deflateEnd(&zs);
  return out;
}

using testing::gzipZeros;

// Unpacks a request body for comparison, with 1 GiB as the output limit. A failure comes back as a
// marker text and not as an error, so the caller's EXPECT_EQ fails and prints a readable reason.
std::string gunzipAll(const std::string& s) {
  gzipx::Gunzip g(1 << 30);
  std::string out;
  // The order counts: Finish runs only if Write accepted the data, and it both reports a stream
  // that did not end properly and hands over the output.
  if (!g.Write(s) || g.Finish(&out)) return "<not gzip>";
  return out;
}

// One row of the table: how to make the call, what the request must look like, and one accepted
// and one refused answer. A row's name may carry a variant after a space; EveryRequestForm cuts it
// off when it counts methods.
struct Form {
  std::string name;
  // Rows pass nullptr wherever the method has an output pointer, so the table also proves that the
  // plausibility checks run when the caller does not want the result.
  std::function<base::Error(Client&, const base::Context&)> call;
  std::string method;
  std::string target;               // path and query as the hub receives them
  bool token;                       // "Authorization: Bearer tok-42" expected
  std::optional<std::string> body;  // JSON body, or raw bytes with `contentType`
  // Compared only when there is a body. Rows without one pass "" merely to reach the later
  // positional arguments, and the test then demands that the header is absent.
  std::string contentType;
  // Compared with RequestInfo::limit, the client's own limit for the request, not with measured
  // time.
  Duration limit;
  size_t cap;
  std::string good;  // an answer that passes
  std::string bad;   // an answer the check refuses ("" when there is no check)
  // Compressed bytes depend on the compressor's settings, so the plain text is compared instead.
  // CreateVersion is the row that sets this.
  bool gzipBody;     // the body is compared after decompression
  // Selects a gzip reply for the good answer and a looser error comparison for the bad one. The
  // bad answer of such a row is the same manifest sent uncompressed.
  bool gzipAnswer;   // answers are manifests

  // The defaults describe the commonest form: a JSON body, 15 s, the JSON cap, "{}" accepted and
  // no check. A row can stop after its body, as Logout does, but to change a late field it must
  // spell out the earlier ones.
  Form(std::string name, std::function<base::Error(Client&, const base::Context&)> call, std::string method,
       std::string target, bool token, std::optional<std::string> body, std::string contentType = "application/json",
       Duration limit = 15s, size_t cap = kMaxJSONAnswer, std::string good = "{}", std::string bad = "",
       bool gzipBody = false, bool gzipAnswer = false)
      : name(std::move(name)), call(std::move(call)), method(std::move(method)), target(std::move(target)),
        token(token), body(std::move(body)), contentType(std::move(contentType)), limit(limit), cap(cap),
        good(std::move(good)), bad(std::move(bad)), gzipBody(gzipBody), gzipAnswer(gzipAnswer) {}
};

// Builds the request records first and then the rows. Lambdas that use these locals capture by
// copy, because the rows are called after this function has returned; a reference capture would
// dangle. kTok and kHash have namespace scope and need no capture.
std::vector<Form> forms() {
  apitypes::LoginStart tg;
  tg.Provider = "telegram";
  tg.Device = "PC";
  // Sent with a token in the "StartLogin link" row, which expects a 30 s limit where the other
  // StartLogin rows expect 15 s. Its accepted answer names an email address and has no openUrl or
  // verifyCode.
  apitypes::LoginStart mail;
  mail.Provider = "email";
  mail.Device = "PC";
  mail.Email = "a@b.c";
  mail.Lang = "ru";
  // Same record with a capital letter in the provider. It must be sent unchanged, but it is held
  // to the openUrl and verifyCode answer, and the answer that names an email address is refused:
  // provider names are matched by exact case.
  apitypes::LoginStart capital = mail;
  capital.Provider = "Email";
  apitypes::PageUpdate page;
  // Non-ASCII text here and in the records below puts UTF-8 strings through the request bodies.
  page.About = "о проекте";
  apitypes::PackageCreate pc;
  pc.Kind = "client";
  pc.Title = "Клиент";
  apitypes::PackageUpdate pu;
  pu.Title = "Новый";
  apitypes::VersionPublish vp;
  vp.Changelog = "что нового";
  apitypes::AdminProjectUpdate apu;
  apu.UploadEnabled = true;
  apitypes::ProjectDecision dec;
  dec.Approve = true;
  apitypes::ProjectBlock blk;
  blk.Blocked = true;
  blk.Note = "спам";
  apitypes::NodeCreate nc;
  nc.Name = "n1";
  apitypes::NodeUpdate nu;
  nu.Enabled = false;
  apitypes::VoteRequest vr;
  vr.ServerID = 3;
  vr.Character = "Hero";
  // The Vote row has no refused answer, so only the encoded request is pinned, not any check on
  // the result.
  vr.Stars = 5;
  apitypes::ChannelAdd ca;
  ca.URL = "https://twitch.tv/x";
  // Hash and size also stand in the hand-written body of the UploadPlan row, so change both
  // together. That row passes an empty second list and expects no key for it in the JSON.
  apitypes::BlobRef br;
  br.SHA256 = kHash;
  br.Size = 10;
  // Encodes the expected body with jsonx, so rows built this way prove that the record is sent
  // whole, not how its fields are spelled. Rows with a literal body, such as SubmitEmailCode, pin
  // the spelling as well.
  auto enc = [](const auto& r) { return std::optional<std::string>(jsonx::Encode(r)); };
  // Used plain as the CreateVersion input and compressed as the accepted answer of both manifest
  // rows.
  const std::string manifest = R"({"files":[]})";
  using C = Client&;
  using X = const base::Context&;
  // A typed empty optional, meaning that neither a body nor a Content-Type header may be sent.
  // This is different from an empty body text, which would still require the header.
  const std::optional<std::string> none;

  // Several rows differ from a neighbour in one edge. PollLogin with 1900 ms sends waitSec 1, yet
  // its limit is 15 s + 1.9 s = 16.9 s. ProjectStats drops days for 0 and -1. Empty search text is
  // left out by AdminChannels and AuditLog but kept as "q=" by AdminProjects and SearchProjects. A
  // space becomes "+" in a query and %20 in a path. AdminHideChannel sends its note when hiding
  // and no body when showing.
  std::vector<Form> f = {
      // ---- reachability, sign-in and account ----
      {"Ping", [](C c, X x) { return c.Ping(x, nullptr, nullptr); }, "GET", "/api/v1/ping", false, none, "", 15s,
       kMaxJSONAnswer, R"({"ok":true,"service":"hub"})", R"({"ok":true})"},
      {"Providers", [](C c, X x) { return c.Providers(x, nullptr); }, "GET", "/api/v1/auth/providers", false, none},
      {"StartLogin sign-in", [=](C c, X x) { return c.StartLogin(x, "", tg, nullptr); }, "POST", "/api/v1/auth/login",
       false, enc(tg), "application/json", 15s, kMaxJSONAnswer, R"({"pollToken":"p","openUrl":"u","verifyCode":"v"})",
       R"({"pollToken":"p","openUrl":"u"})"},
      {"StartLogin link", [=](C c, X x) { return c.StartLogin(x, kTok, mail, nullptr); }, "POST",
       "/api/v1/me/identities", true, enc(mail), "application/json", 30s, kMaxJSONAnswer,
       R"({"pollToken":"p","email":"a@b.c"})", R"({"pollToken":"p","openUrl":"u","verifyCode":"v"})"},
      {"StartLogin capital E", [=](C c, X x) { return c.StartLogin(x, "", capital, nullptr); }, "POST",
       "/api/v1/auth/login", false, enc(capital), "application/json", 15s, kMaxJSONAnswer,
       R"({"pollToken":"p","openUrl":"u","verifyCode":"v"})", R"({"pollToken":"p","email":"a@b.c"})"},
      {"SubmitEmailCode", [](C c, X x) { return c.SubmitEmailCode(x, "p1", "123456", nullptr); }, "POST",
       "/api/v1/auth/login/email", false, R"({"pollToken":"p1","code":"123456"})", "application/json", 15s,
       kMaxJSONAnswer, R"({"state":"pending"})", R"({"failure":"x"})"},
      {"PollLogin", [](C c, X x) { return c.PollLogin(x, "p1", 1900ms, nullptr); }, "POST", "/api/v1/auth/login/poll",
       false, R"({"pollToken":"p1","waitSec":1})", "application/json", 16900ms, kMaxJSONAnswer,
       R"({"state":"confirmed"})", "{}"},
      {"PollLogin whole seconds", [](C c, X x) { return c.PollLogin(x, "p1", 25s, nullptr); }, "POST",
       "/api/v1/auth/login/poll", false, R"({"pollToken":"p1","waitSec":25})", "application/json", 40s,
       kMaxJSONAnswer, R"({"state":"pending"})", R"({"state":""})"},
      {"CancelLogin", [](C c, X x) { return c.CancelLogin(x, "p1"); }, "POST", "/api/v1/auth/login/cancel", false,
       R"({"pollToken":"p1"})"},
      {"Logout", [](C c, X x) { return c.Logout(x, kTok); }, "POST", "/api/v1/auth/logout", true, none},
      {"Me", [](C c, X x) { return c.Me(x, kTok, nullptr); }, "GET", "/api/v1/me", true, none, "", 15s,
       kMaxJSONAnswer, R"({"user":{"id":7}})", R"({"user":{"id":0,"name":"x"}})"},
      {"Sessions", [](C c, X x) { return c.Sessions(x, kTok, nullptr); }, "GET", "/api/v1/me/sessions", true, none},
      {"RevokeSession", [](C c, X x) { return c.RevokeSession(x, kTok, -12); }, "DELETE", "/api/v1/me/sessions/-12",
       true, none},
      {"UnlinkIdentity", [](C c, X x) { return c.UnlinkIdentity(x, kTok, "telegram"); }, "DELETE",
       "/api/v1/me/identities/telegram", true, none},
      {"Projects", [](C c, X x) { return c.Projects(x, kTok, nullptr); }, "GET", "/api/v1/me/projects", true, none},
      // ---- catalog ----
      {"Catalog", [](C c, X x) { return c.Catalog(x, nullptr); }, "GET", "/api/v1/catalog", false, none, "", 15s,
       kMaxJSONAnswer, R"({"projects":[]})", R"({"projects":null})"},
      {"CatalogPage", [](C c, X x) { return c.CatalogPage(x, 31, nullptr); }, "GET", "/api/v1/catalog/projects/31",
       false, none, "", 15s, kMaxJSONAnswer, R"({"project":{"id":31}})", R"({"project":{}})"},
      {"CatalogManifest", [](C c, X x) { return c.CatalogManifest(x, kTok, 77, nullptr); }, "GET",
       "/api/v1/catalog/versions/77/manifest", true, none, "", 180s, kMaxManifestGzip, gzipOf(manifest),
       manifest, false, true},
      {"Downloads", [](C c, X x) { return c.Downloads(x, kTok, nullptr); }, "POST", "/api/v1/downloads", true, none,
       "", 15s, kMaxJSONAnswer, R"({"grant":"g"})", R"({"grant":"","nodes":[]})"},
      // ---- project management ----
      {"ManagedProjects", [](C c, X x) { return c.ManagedProjects(x, kTok, nullptr); }, "GET",
       "/api/v1/manage/projects", true, none},
      {"ManagedProject", [](C c, X x) { return c.ManagedProject(x, kTok, 5, nullptr); }, "GET",
       "/api/v1/manage/projects/5", true, none, "", 15s, kMaxJSONAnswer, R"({"project":{"id":5}})", "{}"},
      {"SetProjectPage", [=](C c, X x) { return c.SetProjectPage(x, kTok, 5, page, nullptr); }, "PUT",
       "/api/v1/manage/projects/5/page", true, enc(page), "application/json", 15s, kMaxJSONAnswer,
       R"({"project":{"id":5}})", "{}"},
      {"RequestProjectAccess", [](C c, X x) { return c.RequestProjectAccess(x, kTok, 5, nullptr); }, "POST",
       "/api/v1/manage/projects/5/access-request", true, none, "", 15s, kMaxJSONAnswer, R"({"project":{"id":5}})",
       "{}"},
      {"SubmitProject", [](C c, X x) { return c.SubmitProject(x, kTok, 5, nullptr); }, "POST",
       "/api/v1/manage/projects/5/submit", true, none, "", 15s, kMaxJSONAnswer, R"({"project":{"id":5}})", "{}"},
      {"WithdrawProject", [](C c, X x) { return c.WithdrawProject(x, kTok, 5, nullptr); }, "POST",
       "/api/v1/manage/projects/5/withdraw", true, none, "", 15s, kMaxJSONAnswer, R"({"project":{"id":5}})", "{}"},
      {"AddProjectMedia", [](C c, X x) { return c.AddProjectMedia(x, kTok, 5, "shot 1/a", "\x89PNG..", nullptr); },
       "POST", "/api/v1/manage/projects/5/media/shot%201%2Fa", true, std::string("\x89PNG.."),
       "application/octet-stream", 90s, kMaxJSONAnswer, R"({"id":9})", "<html>"},
      {"DeleteProjectMedia", [](C c, X x) { return c.DeleteProjectMedia(x, kTok, 9); }, "DELETE",
       "/api/v1/manage/media/9", true, none},
      {"CreatePackage", [=](C c, X x) { return c.CreatePackage(x, kTok, 5, pc, nullptr); }, "POST",
       "/api/v1/manage/projects/5/packages", true, enc(pc), "application/json", 15s, kMaxJSONAnswer, R"({"id":4})",
       R"({"id":0})"},
      {"UpdatePackage", [=](C c, X x) { return c.UpdatePackage(x, kTok, 4, pu, nullptr); }, "PATCH",
       "/api/v1/manage/packages/4", true, enc(pu), "application/json", 15s, kMaxJSONAnswer, R"({"id":4})", "{}"},
      {"DeletePackage", [](C c, X x) { return c.DeletePackage(x, kTok, 4); }, "DELETE", "/api/v1/manage/packages/4",
       true, none},
      {"CreateVersion", [=](C c, X x) { return c.CreateVersion(x, kTok, 4, manifest, nullptr); }, "POST",
       "/api/v1/manage/packages/4/versions", true, manifest, "application/gzip", 180s, kMaxJSONAnswer,
       R"({"version":{"id":8}})", "not json", true},
      {"Version", [](C c, X x) { return c.Version(x, kTok, 8, nullptr); }, "GET", "/api/v1/manage/versions/8", true,
       none, "", 15s, kMaxJSONAnswer, R"({"id":8})", R"({"id":0})"},
      {"VersionManifest", [](C c, X x) { return c.VersionManifest(x, kTok, 8, nullptr); }, "GET",
       "/api/v1/manage/versions/8/manifest", true, none, "", 180s, kMaxManifestGzip, gzipOf(manifest), manifest,
       false, true},
      {"VersionExecChanges", [](C c, X x) { return c.VersionExecChanges(x, kTok, 8, nullptr); }, "GET",
       "/api/v1/manage/versions/8/changes", true, none},
      {"VersionUploads", [](C c, X x) { return c.VersionUploads(x, kTok, 8, "", {}, nullptr); }, "POST",
       "/api/v1/manage/versions/8/uploads", true, R"({"after":""})", "application/json", 60s, kMaxJSONAnswer,
       R"({"version":{"id":8},"plan":{"blobs":[]}})", R"({"version":{"id":8},"plan":{"blobs":null}})"},
      {"VersionUploads next", [](C c, X x) { return c.VersionUploads(x, kTok, 8, "c1", {2, 3}, nullptr); }, "POST",
       "/api/v1/manage/versions/8/uploads", true, R"({"after":"c1","avoid":[2,3]})", "application/json", 60s,
       kMaxJSONAnswer, R"({"version":{"id":8},"plan":{"blobs":[]}})", R"({"plan":{"blobs":[]}})"},
      {"PublishVersion", [=](C c, X x) { return c.PublishVersion(x, kTok, 8, vp, nullptr); }, "POST",
       "/api/v1/manage/versions/8/publish", true, enc(vp), "application/json", 60s, kMaxJSONAnswer, R"({"id":8})",
       "{}"},
      {"SetCurrentVersion", [](C c, X x) { return c.SetCurrentVersion(x, kTok, 8, nullptr); }, "POST",
       "/api/v1/manage/versions/8/current", true, none, "", 15s, kMaxJSONAnswer, R"({"id":4})", "{}"},
      {"DeleteVersion", [](C c, X x) { return c.DeleteVersion(x, kTok, 8, nullptr); }, "DELETE",
       "/api/v1/manage/versions/8", true, none, "", 60s, kMaxJSONAnswer, R"({"id":4})", "{}"},
      {"ProjectMembers", [](C c, X x) { return c.ProjectMembers(x, kTok, 5, nullptr); }, "GET",
       "/api/v1/manage/projects/5/members", true, none},
      {"InviteMember", [](C c, X x) { return c.InviteMember(x, kTok, 5, nullptr); }, "POST",
       "/api/v1/manage/projects/5/invites", true, none, "", 15s, kMaxJSONAnswer, R"({"code":"c"})", R"({"code":""})"},
      {"RemoveMember", [](C c, X x) { return c.RemoveMember(x, kTok, 5, 11); }, "DELETE",
       "/api/v1/manage/projects/5/members/11", true, none},
      {"AcceptInvite", [](C c, X x) { return c.AcceptInvite(x, kTok, "ab-12", nullptr); }, "POST",
       "/api/v1/manage/invites/accept", true, R"({"code":"ab-12"})", "application/json", 15s, kMaxJSONAnswer,
       R"({"id":5})", R"({"id":0})"},
      // ---- administration of projects ----
      {"AdminProjects", [](C c, X x) { return c.AdminProjects(x, kTok, "", "", 50, 0, nullptr); }, "GET",
       "/api/v1/admin/projects?filter=&limit=50&offset=0&q=", true, none},
      {"AdminProjects with text", [](C c, X x) { return c.AdminProjects(x, kTok, "review", "a b&c", 10, 20, nullptr); },
       "GET", "/api/v1/admin/projects?filter=review&limit=10&offset=20&q=a+b%26c", true, none},
      {"AdminSummary", [](C c, X x) { return c.AdminSummary(x, kTok, nullptr); }, "GET",
       "/api/v1/admin/projects/summary", true, none},
      {"AdminUpdateProject", [=](C c, X x) { return c.AdminUpdateProject(x, kTok, 5, apu, nullptr); }, "PATCH",
       "/api/v1/admin/projects/5", true, enc(apu), "application/json", 15s, kMaxJSONAnswer, R"({"project":{"id":5}})",
       "{}"},
      {"ReviewProject", [=](C c, X x) { return c.ReviewProject(x, kTok, 5, dec, nullptr); }, "POST",
       "/api/v1/admin/projects/5/review", true, enc(dec), "application/json", 15s, kMaxJSONAnswer,
       R"({"project":{"id":5}})", "{}"},
      {"BlockProject", [=](C c, X x) { return c.BlockProject(x, kTok, 5, blk, nullptr); }, "POST",
       "/api/v1/admin/projects/5/block", true, enc(blk), "application/json", 15s, kMaxJSONAnswer,
       R"({"project":{"id":5}})", "{}"},
      {"UnpublishProject", [](C c, X x) { return c.UnpublishProject(x, kTok, 5, nullptr); }, "POST",
       "/api/v1/admin/projects/5/unpublish", true, none, "", 15s, kMaxJSONAnswer, R"({"project":{"id":5}})", "{}"},
      {"Publications", [](C c, X x) { return c.Publications(x, kTok, 0, nullptr); }, "GET",
       "/api/v1/admin/publications?limit=0", true, none},
      // ---- hub images ----
      {"Media", [](C c, X x) { return c.Media(x, "/media/" + kHash + ".png", nullptr); }, "GET",
       "/media/" + kHash + ".png", false, none, "", 15s, kMaxMediaAnswer, "\x89PNG-bytes"},
      // ---- application releases ----
      {"AppUpdate", [](C c, X x) { return c.AppUpdate(x, "", "windows", "amd64", "1.2.0+b7", nullptr); }, "GET",
       "/api/v1/app/update?arch=amd64&os=windows&version=1.2.0%2Bb7", false, none},
      {"AppUpdate signed in", [](C c, X x) { return c.AppUpdate(x, kTok, "", "", "", nullptr); }, "GET",
       "/api/v1/app/update?arch=&os=&version=", true, none},
      {"Releases", [](C c, X x) { return c.Releases(x, kTok, nullptr); }, "GET", "/api/v1/admin/app/releases", true,
       none, "", 15s, kMaxJSONAnswer, R"({"releases":[]})", R"({"signing":true})"},
      {"CreateRelease", [](C c, X x) { return c.CreateRelease(x, kTok, "tvnrel1.x", nullptr); }, "POST",
       "/api/v1/admin/app/releases", true, R"({"signed":"tvnrel1.x"})", "application/json", 15s, kMaxJSONAnswer,
       R"({"id":2})", R"({"id":0})"},
      {"PublishRelease", [](C c, X x) { return c.PublishRelease(x, kTok, 2, nullptr); }, "POST",
       "/api/v1/admin/app/releases/2/publish", true, none, "", 15s, kMaxJSONAnswer, R"({"id":2})", "{}"},
      {"WithdrawRelease", [](C c, X x) { return c.WithdrawRelease(x, kTok, 2, nullptr); }, "POST",
       "/api/v1/admin/app/releases/2/withdraw", true, none, "", 15s, kMaxJSONAnswer, R"({"id":2})", "{}"},
      {"SetReleaseMandatory", [](C c, X x) { return c.SetReleaseMandatory(x, kTok, 2, false, nullptr); }, "PATCH",
       "/api/v1/admin/app/releases/2", true, R"({"mandatory":false})", "application/json", 15s, kMaxJSONAnswer,
       R"({"id":2})", "{}"},
      {"DeleteRelease", [](C c, X x) { return c.DeleteRelease(x, kTok, 2); }, "DELETE",
       "/api/v1/admin/app/releases/2", true, none},
      // ---- statistics ----
      {"ReportStat", [](C c, X x) { return c.ReportStat(x, kTok, 4, apitypes::StatKind::Install); }, "POST", "/api/v1/stats/events",
       true, R"({"packageId":4,"kind":"install"})"},
      {"ProjectStats", [](C c, X x) { return c.ProjectStats(x, kTok, 5, 30, nullptr); }, "GET",
       "/api/v1/manage/projects/5/stats?days=30", true, none, "", 15s, kMaxJSONAnswer,
       R"({"days":[],"packages":[]})", R"({"days":[]})"},
      {"ProjectStats all", [](C c, X x) { return c.ProjectStats(x, kTok, 5, -1, nullptr); }, "GET",
       "/api/v1/manage/projects/5/stats", true, none, "", 15s, kMaxJSONAnswer, R"({"days":[],"packages":[]})",
       R"({"packages":[]})"},
      {"ProjectStats zero days", [](C c, X x) { return c.ProjectStats(x, kTok, 5, 0, nullptr); }, "GET",
       "/api/v1/manage/projects/5/stats", true, none, "", 15s, kMaxJSONAnswer, R"({"days":[],"packages":[]})",
       R"({"days":null,"packages":[]})"},
      // ---- storage ----
      {"Nodes", [](C c, X x) { return c.Nodes(x, kTok, nullptr); }, "GET", "/api/v1/admin/nodes", true, none},
      {"AddNode", [=](C c, X x) { return c.AddNode(x, kTok, nc, nullptr); }, "POST", "/api/v1/admin/nodes", true,
       enc(nc), "application/json", 15s, kMaxJSONAnswer, R"({"node":{"id":3},"command":"curl x | sh"})",
       R"({"node":{"id":3},"command":""})"},
      {"NodeInstall", [](C c, X x) { return c.NodeInstall(x, kTok, 3, nullptr); }, "POST",
       "/api/v1/admin/nodes/3/install", true, none, "", 15s, kMaxJSONAnswer, R"({"node":{"id":3},"command":"c"})",
       R"({"node":{"id":0},"command":"c"})"},
      {"UpdateNode", [=](C c, X x) { return c.UpdateNode(x, kTok, 3, nu, nullptr); }, "PATCH",
       "/api/v1/admin/nodes/3", true, enc(nu), "application/json", 15s, kMaxJSONAnswer, R"({"id":3})", "{}"},
      {"DeleteNode", [](C c, X x) { return c.DeleteNode(x, kTok, 3, false); }, "DELETE", "/api/v1/admin/nodes/3",
       true, none},
      {"DeleteNode force", [](C c, X x) { return c.DeleteNode(x, kTok, 3, true); }, "DELETE",
       "/api/v1/admin/nodes/3?force=1", true, none},
      {"UploadPlan", [=](C c, X x) { return c.UploadPlan(x, kTok, {br}, {}, nullptr); }, "POST",
       "/api/v1/admin/storage/uploads", true, R"({"blobs":[{"sha256":")" + kHash + R"(","size":10}]})",
       "application/json", 60s, kMaxJSONAnswer, R"({"blobs":[]})", R"({"nodes":[]})"},
      {"DownloadPlan", [](C c, X x) { return c.DownloadPlan(x, kTok, nullptr); }, "POST",
       "/api/v1/admin/storage/downloads", true, none, "", 15s, kMaxJSONAnswer, R"({"grant":"g"})", "{}"},
      {"BlobStates", [](C c, X x) { return c.BlobStates(x, kTok, {kHash}, nullptr); }, "POST",
       "/api/v1/admin/storage/blobs/query", true, R"({"sha256":[")" + kHash + R"("]})", "application/json", 60s},
      {"DeleteBlobs", [](C c, X x) { return c.DeleteBlobs(x, kTok, {kHash}, nullptr); }, "POST",
       "/api/v1/admin/storage/blobs/delete", true, R"({"sha256":[")" + kHash + R"("]})", "application/json", 60s},
      // ---- streams, vote site, channels ----
      {"Streams", [](C c, X x) { return c.Streams(x, nullptr); }, "GET", "/api/v1/streams", false, none, "", 15s,
       kMaxJSONAnswer, R"({"streams":[],"platforms":null})", R"({"platforms":[]})"},
      {"Announcements", [](C c, X x) { return c.Announcements(x, nullptr); }, "GET", "/api/v1/announcements", false,
       none, "", 15s, kMaxJSONAnswer, R"({"servers":[]})", "{}"},
      {"SiteAnnounces", [](C c, X x) { return c.SiteAnnounces(x, nullptr); }, "GET", "/api/v1/site/announces", false,
       none, "", 15s, kMaxJSONAnswer, R"({"servers":[]})", R"({"servers":null})"},
      {"SiteRating", [](C c, X x) { return c.SiteRating(x, "week", nullptr); }, "GET",
       "/api/v1/site/rating?period=week", false, none, "", 15s, kMaxJSONAnswer, R"({"servers":[]})", "{}"},
      {"VoteState", [](C c, X x) { return c.VoteState(x, kTok, nullptr); }, "GET", "/api/v1/vote/state", true, none},
      {"VoteOptions", [](C c, X x) { return c.VoteOptions(x, kTok, 12, nullptr); }, "GET",
       "/api/v1/vote/options?server=12", true, none},
      {"Vote", [=](C c, X x) { return c.Vote(x, kTok, vr, nullptr); }, "POST", "/api/v1/vote", true, enc(vr)},
      {"SearchProjects", [](C c, X x) { return c.SearchProjects(x, kTok, "", nullptr); }, "GET",
       "/api/v1/projects/search?q=", true, none, "", 15s, kMaxJSONAnswer, R"({"projects":[]})", "{}"},
      {"MyChannels", [](C c, X x) { return c.MyChannels(x, kTok, nullptr); }, "GET", "/api/v1/me/channels", true,
       none, "", 15s, kMaxJSONAnswer, R"({"channels":[]})", R"({"platforms":[]})"},
      {"AddChannel", [=](C c, X x) { return c.AddChannel(x, kTok, ca, nullptr); }, "POST", "/api/v1/me/channels", true,
       enc(ca), "application/json", 25s, kMaxJSONAnswer, R"({"id":6})", R"({"id":0})"},
      {"SetChannelProject", [](C c, X x) { return c.SetChannelProject(x, kTok, 6, 0, nullptr); }, "PATCH",
       "/api/v1/me/channels/6", true, R"({"projectId":0})", "application/json", 15s, kMaxJSONAnswer, R"({"id":6})",
       "{}"},
      {"RemoveChannel", [](C c, X x) { return c.RemoveChannel(x, kTok, 6); }, "DELETE", "/api/v1/me/channels/6", true,
       none},
      {"ProjectChannels", [](C c, X x) { return c.ProjectChannels(x, kTok, 5, nullptr); }, "GET",
       "/api/v1/manage/projects/5/channels", true, none, "", 15s, kMaxJSONAnswer, R"({"channels":[]})", "{}"},
      {"HideProjectChannel hide", [](C c, X x) { return c.HideProjectChannel(x, kTok, 5, 6, true, nullptr); }, "POST",
       "/api/v1/manage/projects/5/channels/6/hide", true, none, "", 15s, kMaxJSONAnswer, R"({"channels":[]})", "{}"},
      {"HideProjectChannel show", [](C c, X x) { return c.HideProjectChannel(x, kTok, 5, 6, false, nullptr); },
       "POST", "/api/v1/manage/projects/5/channels/6/show", true, none, "", 15s, kMaxJSONAnswer,
       R"({"channels":[]})", R"({"channels":null})"},
      {"AdminChannels", [](C c, X x) { return c.AdminChannels(x, kTok, "", nullptr); }, "GET",
       "/api/v1/admin/channels", true, none, "", 15s, kMaxJSONAnswer, R"({"channels":[],"platforms":[]})",
       R"({"channels":[]})"},
      {"AdminChannels search", [](C c, X x) { return c.AdminChannels(x, kTok, "стрим", nullptr); }, "GET",
       "/api/v1/admin/channels?q=%D1%81%D1%82%D1%80%D0%B8%D0%BC", true, none, "", 15s, kMaxJSONAnswer,
       R"({"channels":[],"platforms":[]})", R"({"platforms":[]})"},
      {"AdminHideChannel hide", [](C c, X x) { return c.AdminHideChannel(x, kTok, 6, true, "реклама", nullptr); },
       "POST", "/api/v1/admin/channels/6/hide", true, R"({"note":"реклама"})", "application/json", 15s,
       kMaxJSONAnswer, R"({"id":6})", "{}"},
      {"AdminHideChannel show", [](C c, X x) { return c.AdminHideChannel(x, kTok, 6, false, "реклама", nullptr); },
       "POST", "/api/v1/admin/channels/6/show", true, none, "", 15s, kMaxJSONAnswer, R"({"id":6})", R"({"id":0})"},
      // ---- audit and backups ----
      {"AuditLog", [](C c, X x) { return c.AuditLog(x, kTok, "", "", 0, nullptr); }, "GET", "/api/v1/admin/audit",
       true, none, "", 15s, kMaxJSONAnswer, R"({"entries":[]})", R"({"next":3})"},
      {"AuditLog filtered", [](C c, X x) { return c.AuditLog(x, kTok, "nodes", "x y", 900, nullptr); }, "GET",
       "/api/v1/admin/audit?before=900&group=nodes&q=x+y", true, none, "", 15s, kMaxJSONAnswer,
       R"({"entries":[]})", "{}"},
      {"BackupStatus", [](C c, X x) { return c.BackupStatus(x, kTok, nullptr); }, "GET", "/api/v1/admin/backup", true,
       none},
  };
  // EveryRequestForm pins counts derived from these rows, so adding or removing one may mean
  // changing the numbers at its end.
  return f;
}

// Fixture for all tests here that talk to the fake hub. The client and hub come from the base;
// this adds the hook that remembers the latest RequestInfo.
struct Endpoints : testing::FakeHubTest {
  // Guards lastInfo. The hook takes it during a call, so a test must not hold it while calling the
  // client: the mutex is not recursive.
  std::mutex mu;
  // Holds only the latest request. A test has to read it before its next call overwrites it.
  RequestInfo lastInfo;
  Options clientOptions() override {
    Options o;
    // Captures this, so each request writes straight into the fixture that the test body reads.
    o.onRequest = [this](const RequestInfo& i) {
      std::lock_guard<std::mutex> l(mu);
      lastInfo = i;
    };
    return o;
  }
  // Sets one answer for any method and path. With gz false the body goes out as JSON with status
  // 200, whatever the text is, which is how "not json" and "<html>" reach the client's decoder.
  void answer(const std::string& body, bool gz) {
    hub.Reply("*", "/*", gz ? Reply::Bytes(body, "application/gzip") : Reply::JSON(200, body));
  }
};

// Each turn makes the good call, inspects the request and then, if the row has a bad answer,
// repeats the call with it. The request is inspected only once, after the good call.
TEST_F(Endpoints, EveryRequestForm) {
  auto all = forms();
  std::set<std::string> methods, paths;
  for (const auto& f : all) {
    SCOPED_TRACE(f.name);
    answer(f.good, f.gzipAnswer);
    // Drops the requests of the previous row, including its second call with the bad answer.
    // Without this the count below would not be 1.
    hub.ClearRequests();
    base::Error e = f.call(*client, base::Context::Background());
    // ASSERT leaves the whole test, so later rows do not run. Going on would inspect a request
    // that may never have been sent.
    ASSERT_FALSE(e) << e.Message();
    // Exactly one request also rules out a silent retry or an extra preparatory call.
    ASSERT_EQ(hub.Count(), 1u);
    auto r = hub.Last();
    EXPECT_EQ(r.method, f.method);
    // Compared as raw text, so escaping and the order of query keys are pinned too: filter, limit,
    // offset, q.
    EXPECT_EQ(r.target, f.target);
    EXPECT_EQ(r.Header("Accept"), "application/json");
    EXPECT_EQ(r.Header("User-Agent"), base::UserAgent("1.0.0"));
    if (f.token)
      EXPECT_EQ(r.Header("Authorization"), "Bearer " + kTok);
    else
      EXPECT_FALSE(r.HasHeader("Authorization"));
    if (f.body) {
      EXPECT_EQ(r.Header("Content-Type"), f.contentType);
      // The conditional unpacks only for CreateVersion. If the client sent plain bytes there, the
      // left side would be "<not gzip>".
      EXPECT_EQ(f.gzipBody ? gunzipAll(r.body) : r.body, *f.body);
    } else {
      // Checked separately from the body, because a request can be empty and still announce a
      // type.
      EXPECT_FALSE(r.HasHeader("Content-Type"));
      EXPECT_EQ(r.body, "");
    }
    {
      // The inner block ends before the second call below, which needs the same mutex for its
      // hook.
      std::lock_guard<std::mutex> l(mu);
      // Still describes the good call, since the bad one has not been made yet.
      EXPECT_EQ(lastInfo.limit, f.limit);
      EXPECT_EQ(lastInfo.maxAnswer, f.cap);
    }
    // An empty text means that the row has no refused answer. It cannot be used to test an empty
    // body; NoContentFailsTheChecks does that.
    if (!f.bad.empty()) {
      // Sent as JSON even for manifests, so those rows get readable text where gzip is required.
      answer(f.bad, false);
      e = f.call(*client, base::Context::Background());
      if (f.gzipAnswer) {
        // Manifest errors add a detail to ErrNotHub, so they only have to match it through Is. The
        // other rows must return the plain value with nothing added.
        EXPECT_TRUE(base::Is(e, ErrNotHub)) << e.Message();
      } else {
        EXPECT_EQ(e, ErrNotHub) << "want the bare not-a-hub error, got: " << e.Message();
      }
    }
    // find returns npos for a name without a space, and substr then keeps the whole name.
    // "DeleteNode" and "DeleteNode force" therefore count once.
    methods.insert(f.name.substr(0, f.name.find(' ')));
    // The method is part of the key, so GET and DELETE on versions/8 are two entries, while the
    // query is cut off and variants such as the ProjectStats rows fall together.
    if (f.target.starts_with("/api/v1/")) paths.insert(f.method + " " + f.target.substr(0, f.target.find('?')));
  }
  // The two totals check each other. Media lies outside /api/v1/, leaving 82, and StartLogin,
  // HideProjectChannel and AdminHideChannel each use two paths: 82 + 3 = 85.
  EXPECT_EQ(methods.size(), 83u);  // every method of the client
  EXPECT_EQ(paths.size(), 85u);    // every request form under /api/v1/
}

// An empty 204 answer is not an error in itself. Methods that require an id or another field in
// the answer refuse it, while Sessions, which has no check, succeeds.
TEST_F(Endpoints, NoContentFailsTheChecks) {
  hub.Reply("*", "/*", Reply::Text(204, ""));
  EXPECT_EQ(client->ManagedProject(base::Context::Background(), kTok, 5, nullptr), ErrNotHub);
  EXPECT_FALSE(client->Sessions(base::Context::Background(), kTok, nullptr));
  EXPECT_EQ(client->CreateVersion(base::Context::Background(), kTok, 4, "{}", nullptr), ErrNotHub);
}

// The answer is decoded into the caller's record before the check, and a refusal does not clear
// it. A filled record is therefore no sign of success; callers have to look at the error.
TEST_F(Endpoints, DecodedRecordComesWithTheRefusal) {
  // The id of 0 is what fails the check; the name is there to show that decoding took place.
  hub.Reply("GET", "/api/v1/me", Reply::JSON(200, R"({"user":{"id":0,"name":"Кто"}})"));
  apitypes::Me me;
  EXPECT_EQ(client->Me(base::Context::Background(), kTok, &me), ErrNotHub);
  EXPECT_EQ(me.User.Name, "Кто");
}

// Bad arguments are turned away by the client itself. No reply is set up, and the count at the end
// proves that none of these calls reached the hub.
TEST_F(Endpoints, RefusedBeforeSending) {
  struct Case {
    // The lambdas below may capture by reference, unlike those in forms(), because they run before
    // this function returns.
    std::string name;
    std::function<base::Error()> call;
    // Empty means that only the refusal matters and its wording is not compared.
    std::string text;
  };
  auto ctx = base::Context::Background();
  std::vector<Case> cases = {
      {"provider with a capital", [&] { return client->UnlinkIdentity(ctx, kTok, "Google"); },
       "hub ответил кодом 400"},
      {"unknown provider", [&] { return client->UnlinkIdentity(ctx, kTok, "../../admin"); }, "hub ответил кодом 400"},
      {"media upper-case hash", [&] { return client->Media(ctx, "/media/" + std::string(64, 'A') + ".jpg", nullptr); },
       base::Sprintf("путь картинки %q: нужен путь вида /media/<хеш>.jpg", "/media/" + std::string(64, 'A') + ".jpg")},
      {"media jpeg", [&] { return client->Media(ctx, "/media/" + kHash + ".jpeg", nullptr); }, ""},
      {"media query", [&] { return client->Media(ctx, "/media/" + kHash + ".jpg?x=1", nullptr); }, ""},
      {"media newline", [&] { return client->Media(ctx, "/media/" + kHash + ".jpg\n", nullptr); }, ""},
      {"media elsewhere", [&] { return client->Media(ctx, "/api/v1/me", nullptr); }, ""},
      {"media kind dot-dot", [&] { return client->AddProjectMedia(ctx, kTok, 5, "..", "x", nullptr); },
       "вид картинки \"..\": недопустимое значение"},
      {"media kind dot", [&] { return client->AddProjectMedia(ctx, kTok, 5, ".", "x", nullptr); }, ""},
      {"media kind empty", [&] { return client->AddProjectMedia(ctx, kTok, 5, "", "x", nullptr); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error e = c.call();
    ASSERT_TRUE(e);
    if (!c.text.empty()) {
      EXPECT_EQ(e.Message(), c.text);
    }
    // ErrNotHub is a verdict on an answer, and here nothing was asked, so the error must not be
    // mistaken for it.
    EXPECT_FALSE(base::Is(e, ErrNotHub));
  }
  // A provider the client does not know yields an APIError with a status and a code, so callers
  // can handle it like a refusal from the hub. The name is case-sensitive: "Google" is unknown.
  base::Error unknown = client->UnlinkIdentity(ctx, kTok, "Google");
  const APIError* a = base::As<APIError>(unknown);
  // ASSERT, because the next lines dereference the pointer.
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Status, 400);
  EXPECT_EQ(a->Code, "unknown_provider");
  // Placed last so that it covers the extra UnlinkIdentity call as well as the cases.
  EXPECT_EQ(hub.Count(), 0u);
}

// Slashes, "?", "#" and ";" in the kind are percent-encoded, so the text stays one path segment.
// The dots stay as they are, which is harmless between encoded slashes. A kind of just "." or ".."
// has nothing to encode, and so it is refused in RefusedBeforeSending instead.
TEST_F(Endpoints, KindCannotLeaveItsSegment) {
  // The id is needed for the call to succeed: the AddProjectMedia check turns down an answer it
  // cannot read as a record.
  hub.Reply("*", "/*", Reply::JSON(200, R"({"id":1})"));
  ASSERT_FALSE(client->AddProjectMedia(base::Context::Background(), kTok, 5, "a/../../x?y#z;", "b", nullptr));
  EXPECT_EQ(hub.Last().target, "/api/v1/manage/projects/5/media/a%2F..%2F..%2Fx%3Fy%23z%3B");
}

// Covers which gzip streams count as a manifest. Damage anywhere in the stream gives one common
// error, while an oversized answer and an error from the hub keep their own texts.
TEST_F(Endpoints, ManifestAnswers) {
  auto ctx = base::Context::Background();
  std::string out;
  // Concatenated members read as one stream.
  hub.Reply("GET", "/*", Reply::Bytes(gzipOf("{\"a\":") + gzipOf("1}")));
  // The JSON is split across two gzip members, so a reader that stopped after the first would
  // return only {"a": and fail the comparison.
  ASSERT_FALSE(client->CatalogManifest(ctx, kTok, 1, &out));
  EXPECT_EQ(out, "{\"a\":1}");

  struct Case {
    std::string name;
    Reply reply;
    std::string text;
  };
  std::string good = gzipOf("{\"files\":[]}");
  std::string badCRC = good;
  // A gzip member ends with 8 bytes, the CRC-32 and then the length, 4 bytes each. Position size -
  // 6 is the third CRC byte, and XOR with a non-zero value is sure to change it. The compressed
  // data stays intact, so only the checksum can reveal the damage.
  badCRC[badCRC.size() - 6] ^= 0x55;
  Reply big = Reply::Bytes("");
  // One past the cap, to test the boundary. This cap applies to the compressed answer;
  // kMaxManifest is the separate one for the unpacked text.
  big.oversize = kMaxManifestGzip + 1;
  const std::string unpacked = "по адресу hub отвечает другая служба: манифест не распакован";
  // "cut short" removes 3 of the 8 trailer bytes, so the data is complete but its end is not.
  // "garbage after a member" is the counterpart of the two joined members above: more data may
  // follow a member only if it is another member.
  std::vector<Case> cases = {
      {"plain JSON", Reply::JSON(200, "{\"files\":[]}"), unpacked},
      {"trailer mismatch", Reply::Bytes(badCRC), unpacked},
      {"cut short", Reply::Bytes(good.substr(0, good.size() - 3)), unpacked},
      {"garbage after a member", Reply::Bytes(good + "xyz"), unpacked},
      {"empty", Reply::Bytes(""), unpacked},
      {"over the compressed cap", big, "по адресу hub отвечает другая служба: ответ неожиданно большой"},
      {"hub error", Reply::Error(404, "not_found", "нет версии"), "нет версии"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Registers the same method and path pattern again each time, so the test relies on the newest
    // reply winning.
    hub.Reply("GET", "/*", c.reply);
    base::Error e = client->VersionManifest(ctx, kTok, 1, &out);
    // Compares the whole message, which for the hub error also proves that its own text arrives
    // without the "другая служба" prefix.
    EXPECT_EQ(e.Message(), c.text);
  }
}

// The limit on the unpacked size is inclusive: exactly kMaxManifest bytes pass and one more is
// refused. Zeros compress so well that both answers are meant to stay below the compressed cap,
// leaving the unpacked size as the deciding limit.
TEST_F(Endpoints, ManifestSizeLimit) {
  auto ctx = base::Context::Background();
  std::string out;
  hub.Reply("GET", "/*", Reply::Bytes(gzipZeros(kMaxManifest)));
  ASSERT_FALSE(client->CatalogManifest(ctx, kTok, 1, &out));
  EXPECT_EQ(out.size(), kMaxManifest);
  // Gives back the first result before the second manifest is unpacked, so that the two large
  // buffers need not exist together. clear alone would normally keep the capacity.
  out.clear();
  out.shrink_to_fit();

  hub.Reply("GET", "/*", Reply::Bytes(gzipZeros(kMaxManifest + 1)));
  base::Error e = client->CatalogManifest(ctx, kTok, 1, &out);
  // Too much output is reported with the same text as a damaged stream, so the message does not
  // tell the two apart.
  EXPECT_EQ(e.Message(), "по адресу hub отвечает другая служба: манифест не распакован");
}

// Tests Gunzip directly, since its memory counters cannot be seen through the client.
TEST(Gunzip, BombStopsAtTheCap) {
  // About 400 KB that would inflate to 400 MiB.
  std::string bomb = gzipZeros(size_t(400) << 20);
  gzipx::Gunzip g(kMaxManifest);
  bool ok = true;
  // Feeds 16 KiB at a time, as data would arrive in pieces, and stops at the first refusal. substr
  // shortens the last piece by itself.
  for (size_t i = 0; i < bomb.size() && ok; i += 16 * 1024)
    ok = g.Write(std::string_view(bomb).substr(i, 16 * 1024));
  EXPECT_FALSE(ok);
  std::string out;
  // After a refused Write, Finish must still report an error and not hand out the part that was
  // unpacked.
  EXPECT_TRUE(g.Finish(&out));
  // The peak is what matters here: checking the size only after everything was unpacked would also
  // refuse the stream, but only after holding all 400 MiB. Two chunks above the cap are allowed as
  // working room.
  EXPECT_LE(g.peakHeld(), kMaxManifest + 2 * gzipx::Gunzip::kChunk);
  // The output collected so far has to be released after the failure, even though g is still
  // alive.
  EXPECT_EQ(g.held(), 0u);
}

// The same stream through a real request: the client has to turn the failed unpacking into
// ErrNotHub and leave the caller's string empty, with no partial manifest in it.
TEST_F(Endpoints, ManifestBombOverTheWire) {
  hub.Reply("GET", "/*", Reply::Bytes(gzipZeros(size_t(400) << 20)));
  std::string out;
  base::Error e = client->VersionManifest(base::Context::Background(), kTok, 1, &out);
  EXPECT_TRUE(base::Is(e, ErrNotHub));
  EXPECT_EQ(e.Message(), "по адресу hub отвечает другая служба: манифест не распакован");
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace hubclient

namespace hubclient {
namespace {

// The request reports how long the caller's context still allows.
TEST_F(Endpoints, CallerDeadlineIsReported) {
  // "{}" is enough because DeleteProjectMedia has no plausibility check.
  answer("{}", false);
  ASSERT_FALSE(client->DeleteProjectMedia(base::Context::Background(), kTok, 1));
  {
    // The block releases the mutex before the next call, whose hook takes it again.
    std::lock_guard<std::mutex> l(mu);
    // A background context has no deadline, and that is reported as an empty value, not as zero or
    // a very long time.
    EXPECT_FALSE(lastInfo.callerLeft);
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(90));
  ASSERT_FALSE(client->DeleteProjectMedia(ctx, kTok, 1));
  // Cancelled only after the call has returned; the context has to be live while the request runs.
  cancel();
  // Held to the end of the test, which is fine because no further call follows.
  std::lock_guard<std::mutex> l(mu);
  // ASSERT, because the lines below dereference the optional.
  ASSERT_TRUE(lastInfo.callerLeft);
  EXPECT_LE(*lastInfo.callerLeft, std::chrono::seconds(90));
  // Time passes between creating the context and reporting, so the value is a little under 90 s.
  // The lower bound leaves a slow machine 10 s.
  EXPECT_GT(*lastInfo.callerLeft, std::chrono::seconds(80));
  // The caller's 90 s do not stretch the request's own limit. The two are reported side by side
  // and not merged.
  EXPECT_EQ(lastInfo.limit, kDefaultLimit);
}

}  // namespace
}  // namespace hubclient
