/*
 * Pins the JSON form of the hub records from both sides. Exact-text cases fix what is sent, decode
 * cases fix what is accepted, and round trips show that a record can read its own output. A round
 * trip cannot notice a key misspelled in both directions, so the last test compares declared and
 * written keys with lists typed by hand. Enum texts and the rating period check are tested in
 * between. The tests share no state, and they sit inside namespace apitypes so that the record
 * names resolve unqualified.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "pkg/apitypes/apitypes.h"
#include "pkg/jsonx/codec.h"

namespace apitypes {
namespace {

// Parses a time for use inside an expression. A bad text is recorded as a failure but does not
// stop the test, because a fatal assertion cannot be used in a function that returns a value.
base::Time At(std::string_view text) {
  base::Time t;
  EXPECT_FALSE(base::ParseRFC3339(text, &t)) << text;
  return t;
}

// The exact bytes of requests and of records handed on: member order,
// optional members left out when empty, embedded records flattened, times as
// RFC 3339 text, escaping.
TEST(RecordEncode, ExactBytes) {
  // The encoder is held as a function, so a case can fill its record with several statements and
  // records of different types fit in one array.
  struct Case {
    const char* name;
    std::function<std::string()> encode;
    const char* want;
  };
  const Case cases[] = {
      {"telegram sign-in leaves out email and lang",
       [] { return jsonx::Encode(LoginStart{"telegram", "PC-1", "", ""}); },
       R"({"provider":"telegram","device":"PC-1"})"},
      {"e-mail sign-in keeps email and lang after device",
       [] { return jsonx::Encode(LoginStart{"email", "PC-1", "a@b.ru", "ru"}); },
       R"({"provider":"email","device":"PC-1","email":"a@b.ru","lang":"ru"})"},
      {"first upload slice: empty after, no avoid",
       [] { return jsonx::Encode(VersionUploadRequest{}); }, R"({"after":""})"},
      {"later upload slice with avoided nodes",
       [] { return jsonx::Encode(VersionUploadRequest{"c2", {3, 5}}); }, R"({"after":"c2","avoid":[3,5]})"},
      {"release mandatory false is still written",
       [] { return jsonx::Encode(AppReleaseUpdate{false}); }, R"({"mandatory":false})"},
      {"release update without a value",
       [] { return jsonx::Encode(AppReleaseUpdate{}); }, R"({})"},
      {"package update: given empty title and empty keep list are sent",
       [] {
         PackageUpdate u;
         // Assigning "" gives the optional a value. Presence decides whether the key is written,
         // not emptiness, so a title can be cleared while an untouched member stays out of the
         // request.
         u.Title = "";
         u.KeepPatterns.emplace();
         return jsonx::Encode(u);
       },
       R"({"title":"","keepPatterns":[]})"},
      {"package update: default flags only when set",
       [] {
         PackageUpdate u;
         // The untouched members have no value, so this flag is the only key in the text.
         u.IgnoreDefault = true;
         return jsonx::Encode(u);
       },
       R"({"ignoreDefault":true})"},
      {"node update sends only what is given",
       [] {
         NodeUpdate u;
         // False and zero are given values here. An encoder that tested for truth instead of
         // presence would drop both and the change would be lost.
         u.Enabled = false;
         u.MaxConnections = 0;
         return jsonx::Encode(u);
       },
       R"({"enabled":false,"maxConnections":0})"},
      {"statistics day puts its counts flat",
       [] { return jsonx::Encode(StatDay{"2026-01-02", {1, 2, 3}}); },
       R"({"day":"2026-01-02","installs":1,"updates":2,"launches":3})"},
      {"admin project page puts the summary flat after total",
       [] {
         AdminProjects p;
         p.Total = 3;
         // Fills review with 1 and requests with 2. The text must show both beside total, with no
         // "summary" object around them.
         p.Summary = {1, 2};
         return jsonx::Encode(p);
       },
       R"({"projects":[],"total":3,"review":1,"requests":2})"},
      {"server with an opening time keeps its offset; no description",
       [] {
         // Aggregate initialisation goes by member order: the 5 is the rates, and the last "" is
         // the description, which is left out because it is empty. The time must keep +03:00
         // rather than turn into 15:00Z.
         Server s{7, "x5", "Interlude", 5, At("2026-03-01T18:00:00+03:00"), ""};
         return jsonx::Encode(s);
       },
       R"({"id":7,"name":"x5","chronicle":"Interlude","rates":5,"opensAt":"2026-03-01T18:00:00+03:00"})"},
      {"a given zero opening time differs from none",
       [] {
         Server s;
         // The optional holds a value even though the time is zero, so the key is written, with
         // the zero time's text in year 1.
         s.OpensAt = base::Time{};
         return jsonx::Encode(s);
       },
       R"({"id":0,"name":"","chronicle":"","rates":0,"opensAt":"0001-01-01T00:00:00Z"})"},
      {"poll answer with the state alone",
       [] { return jsonx::Encode(LoginPoll{"pending", "", "", std::nullopt}); }, R"({"state":"pending"})"},
      {"stream without a project writes null",
       [] {
         Stream s;
         s.ChannelID = 4;
         // 1767225600 seconds is 2026-01-01T00:00:00Z and 500000000 nanoseconds is half a second,
         // written as ".5" without trailing zeros.
         s.Since = base::Time::FromUnix(1767225600, 500000000);
         return jsonx::Encode(s);
       },
       R"({"channelId":4,"platform":"","name":"","avatar":"","url":"","embed":"","title":"","category":"",)"
       R"("viewers":0,"since":"2026-01-01T00:00:00.5Z","preview":"","project":null})"},
      {"html-sensitive characters are escaped",
       [] { return jsonx::Encode(ProjectLink{"site", "https://x.ru/?a=1&b=<2>"}); },
       R"({"kind":"site","url":"https://x.ru/?a=1\u0026b=\u003c2\u003e"})"},
  };
  // The case name is printed with a failure, and EXPECT lets the remaining cases run.
  for (const Case& c : cases) EXPECT_EQ(c.encode(), c.want) << c.name;
}

// Answers as a hub sends them: undeclared members skipped, names matched
// without regard to case, null lists told apart from empty ones where the
// hub client checks them.
TEST(RecordDecode, HubAnswers) {
  {
    Catalog empty, null, absent;
    // Decode returns an error that tests false when there is none, so ASSERT_FALSE here means the
    // text was read.
    ASSERT_FALSE(jsonx::Decode(R"({"projects":[]})", empty));
    ASSERT_FALSE(jsonx::Decode(R"({"projects":null})", null));
    ASSERT_FALSE(jsonx::Decode(R"({"total":0})", absent));
    ASSERT_TRUE(empty.Projects.has_value());
    EXPECT_TRUE(empty.Projects->empty());
    // Null and a missing member both leave the optional list without a value; only "[]" gives a
    // list that is present and empty.
    EXPECT_FALSE(null.Projects.has_value());
    EXPECT_FALSE(absent.Projects.has_value());
  }
  {
    AdminChannels a;
    // The two lists are told apart one by one: a null list must not disturb the one beside it.
    ASSERT_FALSE(jsonx::Decode(R"({"channels":[],"platforms":null})", a));
    EXPECT_TRUE(a.Channels.has_value());
    EXPECT_FALSE(a.Platforms.has_value());
  }
  {
    VersionUploadPlan p;
    // The same distinction has to hold one level down, inside the nested plan. The node also lacks
    // a name and the version has only its id, which must not fail the decode.
    ASSERT_FALSE(jsonx::Decode(R"({"plan":{"blobs":null,"nodes":[{"id":2,"url":"https://n2"}]},"next":"",)"
                               R"("version":{"id":9}})",
                               p));
    EXPECT_FALSE(p.Plan.Blobs.has_value());
    ASSERT_EQ(p.Plan.Nodes.size(), 1u);
    EXPECT_EQ(p.Plan.Nodes[0].URL, "https://n2");
    EXPECT_EQ(p.Version.ID, 9);
  }
  {
    Me me;
    // "USER" and "Id" test name matching without regard to case. "x" and "future" are undeclared,
    // and the second nests an array, an object and a null, so skipping must consume a whole value
    // and still find "session" after it.
    ASSERT_FALSE(jsonx::Decode(R"({"USER":{"Id":7,"name":"Вася","createdAt":"2025-05-01T10:00:00Z","x":1},)"
                               R"("identities":null,"roles":{"admin":true,"projects":2},)"
                               R"("future":{"a":[1,{"b":null}]},"session":{"id":3,"current":true}})",
                               me));
    EXPECT_EQ(me.User.ID, 7);
    EXPECT_EQ(me.User.Name, "Вася");
    EXPECT_EQ(me.User.CreatedAt, At("2025-05-01T10:00:00Z"));
    // This list is a plain vector, so null reads as empty here and cannot be told from "[]".
    EXPECT_TRUE(me.Identities.empty());
    EXPECT_TRUE(me.Roles.Admin);
    EXPECT_EQ(me.Roles.Projects, 2);
    EXPECT_TRUE(me.Session.Current);
    // The answer has no such member, so the field keeps its zero default.
    EXPECT_TRUE(me.IdentityChangesUntil.IsZero());
  }
  {
    LoginPoll bare, done;
    ASSERT_FALSE(jsonx::Decode(R"({"state":"pending"})", bare));
    EXPECT_FALSE(bare.Me.has_value());
    EXPECT_EQ(bare.SessionToken, "");
    // The nested account carries only a user; its other members are missing and keep their
    // defaults.
    ASSERT_FALSE(jsonx::Decode(R"({"state":"confirmed","sessionToken":"t1","me":{"user":{"id":1}}})", done));
    ASSERT_TRUE(done.Me.has_value());
    EXPECT_EQ(done.Me->User.ID, 1);
  }
  {
    Server none, null, given;
    ASSERT_FALSE(jsonx::Decode(R"({"id":1})", none));
    ASSERT_FALSE(jsonx::Decode(R"({"id":1,"opensAt":null})", null));
    ASSERT_FALSE(jsonx::Decode(R"({"id":1,"opensAt":"2026-03-01T18:00:00+03:00"})", given));
    EXPECT_FALSE(none.OpensAt.has_value());
    EXPECT_FALSE(null.OpensAt.has_value());
    ASSERT_TRUE(given.OpensAt.has_value());
    // 18:00 at +03:00 is 15:00 UTC. The two times have different offsets, so equality must compare
    // the instant.
    EXPECT_EQ(*given.OpensAt, At("2026-03-01T15:00:00Z"));
  }
  {
    AdminProjects p;
    // "review" and "Requests" sit at the top level but belong to the embedded summary. Matching
    // without regard to case has to work through the embedding too.
    ASSERT_FALSE(jsonx::Decode(R"({"projects":[{"id":5,"role":"admin"}],"total":1,"review":4,"Requests":2})", p));
    ASSERT_EQ(p.Projects.size(), 1u);
    EXPECT_EQ(p.Projects[0].Role, "admin");
    EXPECT_EQ(p.Summary.Review, 4);
    EXPECT_EQ(p.Summary.Requests, 2);
  }
  {
    AuditEntry e;
    ASSERT_FALSE(jsonx::Decode(R"({"id":1,"meta":{"node":7,"name":"n<1>"}})", e));
    ASSERT_EQ(e.Meta.size(), 2u);
    EXPECT_EQ(e.Meta["node"], 7);
    // The keys come out sorted, "name" before "node", although the input had them the other way
    // round. The angle brackets are escaped as in the records.
    EXPECT_EQ(jsonx::Encode(e.Meta), R"({"name":"n\u003c1\u003e","node":7})");
  }
  {
    Media m;
    // A number given as text is refused with the decode error rather than converted.
    EXPECT_TRUE(base::Is(jsonx::Decode(R"({"id":"7"})", m), jsonx::ErrDecode));
  }
}

// Every record reads back what it writes.
template <class... T>
void roundTrip() {
  // Each record is checked in a lambda because a failed ASSERT returns from the enclosing
  // function: it leaves only this call, and the other types are still tested.
  auto one = [](auto rec) {
    const std::string first = jsonx::Encode(rec);
    decltype(rec) back;
    ASSERT_FALSE(jsonx::Decode(first, back)) << first;
    // Comparing the texts avoids the need for an equality operator on the records.
    EXPECT_EQ(jsonx::Encode(back), first);
  };
  (one(T{}), ...);
}

TEST(RecordEncode, EveryRecordReadsBackItsOwnText) {
  // The types are listed by hand, so a new record is covered only once it is added. They are
  // default-constructed, which leaves optional members without a value; the filled list below
  // covers some of those.
  roundTrip<Error, Ping, NodeAddr, Server, AuthProviders, LoginStart, LoginStarted, LoginPollRequest, LoginEmailCode,
            LoginCancel, LoginPoll, Me, Sessions, Projects, ManagedProject, ProjectDetails, InviteAccept,
            DownloadPlan, UploadPlan, UploadRequest, BlobQuery, BlobStates, BlobsDeleted, NodeList, NodeCreate,
            NodeUpdate, NodeInstall, ManagedProjects, PageUpdate, PackageCreate, PackageUpdate, VersionCreated,
            VersionUploadRequest, VersionUploadPlan, VersionPublish, ExecChanges, Members, InviteCreated,
            AdminProjectUpdate, ProjectDecision, ProjectBlock, AdminSummary, AdminProjects, Publications,
            AuditPage, AuditEntry, BackupStatus, AppUpdate, AppReleases, AppRelease, AppReleaseCreate,
            AppReleaseUpdate, StatEvent, ProjectStats, Catalog, CatalogPage, Streams, Announcements,
            ProjectSearch, MyChannels, ChannelAdd, ChannelUpdate, ChannelHide, ProjectChannels, AdminChannels,
            SiteList, VoteState, VoteRequest, VoteResult>();

  // Populated nested optionals survive the trip as well.
  NodeList list;
  list.Nodes.emplace_back();
  list.Nodes[0].JoinedAt = At("2026-02-03T04:05:06.789+05:00");
  list.AgentUpdate.emplace();
  // The last two members are left without a value, so the trip mixes set and unset optionals
  // inside a nested list.
  list.AgentUpdate->Nodes.push_back(AgentRolloutNode{1, "n1", "1.2.0", "waiting", "soak", std::nullopt, std::nullopt});
  const std::string text = jsonx::Encode(list);
  NodeList back;
  ASSERT_FALSE(jsonx::Decode(text, back));
  EXPECT_EQ(jsonx::Encode(back), text);
  // +05:00 is 18000 seconds. The offset must survive as given and not be normalised to UTC.
  EXPECT_EQ(back.Nodes[0].JoinedAt->Offset(), 5 * 3600);
}

TEST(RatingPeriod, OnlyTheFourPeriods) {
  for (const char* p : {"day", "week", "month", "all"}) EXPECT_TRUE(ValidRatingPeriod(p)) << p;
  // The match is exact: a capital letter, a trailing space, an extra letter or an empty text all
  // fail.
  for (const char* p : {"", "Day", "year", "all ", "weeks"}) EXPECT_FALSE(ValidRatingPeriod(p)) << p;
}

// The hub's texts of the states and kinds this program tells apart; a text
// it does not know reads as none.
template <class E>
void expectTexts(const std::vector<std::pair<E, std::string>>& cases) {
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(jsonx::TextOf(value), text);
    // Starts from a value other than the expected one, so a FromText that reports success without
    // writing its result is caught. For PackageKind, reading "client" starts from File and reading
    // "file" starts from Client. This needs at least two different values in the list.
    E back = cases[0].first == value ? cases.back().first : cases[0].first;
    EXPECT_TRUE(jsonx::FromText(text, &back)) << text;
    EXPECT_EQ(back, value) << text;
  }
  E untouched = cases[0].first;
  // An unknown text must give false, so that a caller can tell it from a known state.
  EXPECT_FALSE(jsonx::FromText("something new", &untouched));
}

TEST(HubTexts, StatesAndKinds) {
  expectTexts<PackageKind>({{PackageKind::Client, "client"}, {PackageKind::File, "file"}});
  expectTexts<LoginState>({{LoginState::Pending, "pending"},
                           {LoginState::Confirmed, "confirmed"},
                           {LoginState::Denied, "denied"},
                           {LoginState::Expired, "expired"},
                           {LoginState::Failed, "failed"}});
  expectTexts<BlobStatus>({{BlobStatus::Have, "have"}, {BlobStatus::Send, "send"}, {BlobStatus::Conflict, "conflict"}});
  expectTexts<VersionState>(
      {{VersionState::Uploading, "uploading"}, {VersionState::Ready, "ready"}, {VersionState::Published, "published"}});
  expectTexts<StatKind>({{StatKind::Install, "install"}, {StatKind::Update, "update"}, {StatKind::Launch, "launch"}});

  Version v;
  v.State = "uploading";
  EXPECT_EQ(StateOf(v), VersionState::Uploading);
  v.State = "archived";
  // The record keeps the hub's text, and StateOf gives no value for a state it does not know
  // instead of falling back to a known one.
  EXPECT_EQ(StateOf(v), std::nullopt);
  StatEvent ev{4, StatKind::Launch};
  // The kind is an enum in the record but must travel as its text, not as a number.
  EXPECT_EQ(jsonx::Encode(ev), R"({"packageId":4,"kind":"launch"})");
}

// ---- wire keys ----

// The keys a record declares, in its order, an optional one marked with "?";
// embedded records in place.
template <class T>
std::vector<std::string> declaredKeys();

// Overload for an ordinary member: adds one key, with "?" appended when the field is optional.
template <class C, class M>
void addKeys(const jsonx::Field<C, M>& f, std::vector<std::string>* out) {
  out->push_back(std::string(f.key) + (f.optional ? "?" : ""));
}
// Overload for an embedded record: it has no key of its own, so its members' keys are added where
// it stands. It calls declaredKeys, which calls addKeys in turn, hence the declaration ahead of
// both.
template <class C, class M>
void addKeys(const jsonx::Embed<C, M>&, std::vector<std::string>* out) {
  for (auto& k : declaredKeys<M>()) out->push_back(k);
}

template <class T>
std::vector<std::string> declaredKeys() {
  std::vector<std::string> out;
  // The null pointer carries only the type that selects the record's field list, so no record has
  // to be built. The comma fold visits the fields from left to right, which keeps the declared
  // order.
  std::apply([&](const auto&... f) { (addKeys(f, &out), ...); }, jsonxFields(static_cast<const T*>(nullptr)));
  return out;
}

// The top-level keys of a JSON object's text, in order.
std::vector<std::string> writtenKeys(const std::string& text) {
  std::vector<std::string> out;
  // Is 1 directly inside the outer object. Brackets within strings are not counted, because each
  // string is skipped as a whole below.
  int depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '{' || c == '[') depth++;
    if (c == '}' || c == ']') depth--;
    if (c != '"') continue;
    size_t j = i + 1;
    std::string word;
    for (; j < text.size() && text[j] != '"'; ++j) {
      if (text[j] == '\\') ++j;
      word += text[j];
    }
    // A string is a key when a colon follows its closing quote directly, which relies on the
    // encoder writing no space there. In {"a":"b"} the quote after a is at 3 and the colon at 4,
    // so "a" is kept; "b" is followed by a brace and is not.
    if (depth == 1 && j + 1 < text.size() && text[j + 1] == ':') out.push_back(word);
    // Moves to the closing quote, so the loop goes on after the string and does not take that
    // quote for the start of another.
    i = j;
  }
  return out;
}

// Holds plain strings only, so that records of different types can be checked by one loop.
struct WireCase {
  const char* record;
  std::vector<std::string> declared;
  std::string defaultText;
  std::vector<std::string> want;  // from the wire format's tables; "?" marks an optional member
};

// The record type is needed only here; both its declaration and the text of a default record are
// taken from it.
template <class T>
WireCase wire(const char* record, std::vector<std::string> want) {
  return {record, declaredKeys<T>(), jsonx::Encode(T{}), std::move(want)};
}

// The members of the hub's records as the wire format names them, written
// from its tables rather than from the records: a key spelled wrongly in a
// record (and so in the dev hub, which shares the records) shows here.
TEST(RecordEncode, WireKeysOfTheHubsRecords) {
  const WireCase cases[] = {
      wire<AuthProviders>("AuthProviders", {"telegram", "google", "email"}),
      wire<LoginStart>("LoginStart", {"provider", "device", "email?", "lang?"}),
      wire<LoginStarted>("LoginStarted",
                         {"pollToken", "verifyCode", "openUrl", "expiresAt", "pollWaitSec", "email?", "resendAfterSec?"}),
      wire<LoginPollRequest>("LoginPollRequest", {"pollToken", "waitSec"}),
      wire<LoginEmailCode>("LoginEmailCode", {"pollToken", "code"}),
      wire<LoginCancel>("LoginCancel", {"pollToken"}),
      wire<LoginPoll>("LoginPoll", {"state", "failure?", "sessionToken?", "me?"}),
      wire<Me>("Me", {"user", "identities", "roles", "session", "identityChangesUntil"}),
      wire<User>("User", {"id", "name", "createdAt"}),
      wire<Identity>("Identity", {"provider", "display", "linkedAt"}),
      wire<Roles>("Roles", {"admin", "projects"}),
      wire<Session>("Session", {"id", "device", "appVersion", "ip", "createdAt", "lastSeenAt", "current"}),
      wire<Sessions>("Sessions", {"sessions"}),
      wire<Projects>("Projects", {"telegramLinked", "projects", "syncedAt"}),
      wire<Project>("Project", {"id", "name", "domain", "inRating", "servers"}),
      wire<Server>("Server", {"id", "name", "chronicle", "rates", "opensAt?", "description?"}),
      wire<NodeAddr>("NodeAddr", {"id", "name", "url"}),
      wire<ManagedProject>("ManagedProject",
                           {"id", "name", "domain", "inRating", "role", "uploadEnabled", "accessRequestedAt?", "status",
                            "blocked", "packages", "logo", "submittedAt?", "maxVersionBytes"}),
      wire<ProjectDetails>("ProjectDetails", {"project", "description", "servers", "page", "media", "packages",
                                              "limits", "review", "locked", "canInvite"}),
      wire<ProjectPage>("ProjectPage", {"about", "aboutEn", "links"}),
      wire<ProjectLink>("ProjectLink", {"kind", "url"}),
      wire<Media>("Media", {"id", "kind", "path", "width", "height"}),
      wire<ProjectLimits>("ProjectLimits", {"maxVersionBytes", "maxFiles", "maxPackages", "maxShots", "maxImageBytes",
                                            "maxHelpers", "maxAbout", "maxLinks"}),
      wire<ProjectReview>("ProjectReview", {"submittedAt?", "reviewedAt?", "publishedAt?", "note", "blockNote"}),
      wire<Package>("Package", {"id", "projectId", "kind", "title", "chronicle", "launchPath", "launchArgs",
                                "keepPatterns", "keepDefault", "ignorePatterns", "ignoreDefault", "currentVersionId",
                                "versions"}),
      wire<Version>("Version", {"id", "packageId", "number", "state", "manifestId", "files", "totalBytes", "newBytes",
                                "execFiles", "execAdded", "execChanged", "missingBlobs", "missingBytes", "changelog",
                                "createdAt", "readyAt?", "publishedAt?", "current"}),
      wire<InviteAccept>("InviteAccept", {"code"}),
      wire<VersionUploadRequest>("VersionUploadRequest", {"after", "avoid?"}),
      wire<AppReleaseCreate>("AppReleaseCreate", {"signed"}),
      wire<AppReleaseUpdate>("AppReleaseUpdate", {"mandatory?"}),
      wire<StatEvent>("StatEvent", {"packageId", "kind"}),
      wire<UploadRequest>("UploadRequest", {"blobs", "avoid?"}),
      wire<BlobRef>("BlobRef", {"sha256", "size"}),
      wire<BlobQuery>("BlobQuery", {"sha256"}),
      wire<BlobState>("BlobState", {"sha256", "size", "state", "nodes"}),
      wire<BlobStates>("BlobStates", {"blobs"}),
      wire<BlobsDeleted>("BlobsDeleted", {"deleting"}),
      wire<ChannelUpdate>("ChannelUpdate", {"projectId"}),
      wire<ChannelHide>("ChannelHide", {"note"}),
  };
  for (const WireCase& c : cases) {
    // Adds the record's name to failures inside the loop, since the first check does not print it.
    SCOPED_TRACE(c.record);
    // Compares names, order and optional marks at once, so making a member optional fails here
    // until the list is changed too.
    EXPECT_EQ(c.declared, c.want);
    // The encoder writes the members that are not optional, in that order.
    std::vector<std::string> required;
    for (const std::string& k : c.want)
      if (!k.ends_with("?")) required.push_back(k);
    // A default record leaves out its optional members but still writes the others, even when
    // empty or zero. LoginStart, for example, must write just "provider" and "device".
    EXPECT_EQ(writtenKeys(c.defaultText), required) << c.defaultText;
  }
}

}  // namespace
}  // namespace apitypes
