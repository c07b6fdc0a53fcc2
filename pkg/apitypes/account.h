// Sign-in and account records: the sign-in methods the hub offers, starting,
// polling, confirming and cancelling a sign-in, the signed-in account with its
// linked sign-in methods, roles and sessions, and the user's projects on the
// vote site.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/apitypes/common.h"

namespace apitypes {

// The sign-in methods the hub offers.
struct AuthProviders {
  bool Telegram = false;
  bool Google = false;
  bool Email = false;
};
JSONX_RECORD(AuthProviders, JSONX_F(Telegram, "telegram"), JSONX_F(Google, "google"), JSONX_F(Email, "email"));

// Starts a sign-in, or links a further sign-in method to the signed-in account.
struct LoginStart {
  std::string Provider;  // "telegram", "google" or "email"
  std::string Device;    // device name shown in the session list
  std::string Email;     // e-mail sign-in only
  std::string Lang;      // interface language, with an e-mail sign-in
};
JSONX_RECORD(LoginStart, JSONX_F(Provider, "provider"), JSONX_F(Device, "device"), JSONX_OPT(Email, "email"),
             JSONX_OPT(Lang, "lang"));

// The hub's answer to a started sign-in.
struct LoginStarted {
  std::string PollToken;   // handle of the pending sign-in
  std::string VerifyCode;  // code the user compares with the bot's or the page's
  std::string OpenURL;     // link to open: the Telegram bot or the Google start page
  base::Time ExpiresAt;
  int64_t PollWaitSec = 0;     // seconds the hub may hold each poll
  std::string Email;           // e-mail sign-in: where the code went
  int64_t ResendAfterSec = 0;  // e-mail sign-in: seconds before another code
};
JSONX_RECORD(LoginStarted, JSONX_F(PollToken, "pollToken"), JSONX_F(VerifyCode, "verifyCode"),
             JSONX_F(OpenURL, "openUrl"), JSONX_F(ExpiresAt, "expiresAt"), JSONX_F(PollWaitSec, "pollWaitSec"),
             JSONX_OPT(Email, "email"), JSONX_OPT(ResendAfterSec, "resendAfterSec"));

// One poll of a pending sign-in.
struct LoginPollRequest {
  std::string PollToken;
  int64_t WaitSec = 0;  // whole seconds the hub may hold the request
};
JSONX_RECORD(LoginPollRequest, JSONX_F(PollToken, "pollToken"), JSONX_F(WaitSec, "waitSec"));

// The code the user typed for an e-mail sign-in.
struct LoginEmailCode {
  std::string PollToken;
  std::string Code;
};
JSONX_RECORD(LoginEmailCode, JSONX_F(PollToken, "pollToken"), JSONX_F(Code, "code"));

// Cancels a pending sign-in.
struct LoginCancel {
  std::string PollToken;
};
JSONX_RECORD(LoginCancel, JSONX_F(PollToken, "pollToken"));

// The signed-in account.
struct User {
  int64_t ID = 0;
  std::string Name;
  base::Time CreatedAt;
};
JSONX_RECORD(User, JSONX_F(ID, "id"), JSONX_F(Name, "name"), JSONX_F(CreatedAt, "createdAt"));

// A linked sign-in method.
struct Identity {
  std::string Provider;  // "telegram", "google" or "email"
  std::string Display;
  base::Time LinkedAt;
};
JSONX_RECORD(Identity, JSONX_F(Provider, "provider"), JSONX_F(Display, "display"), JSONX_F(LinkedAt, "linkedAt"));

// What the account may do.
struct Roles {
  bool Admin = false;
  int64_t Projects = 0;  // projects the account owns
};
JSONX_RECORD(Roles, JSONX_F(Admin, "admin"), JSONX_F(Projects, "projects"));

// One signed-in device.
struct Session {
  int64_t ID = 0;
  std::string Device;
  std::string AppVersion;
  std::string IP;  // as the hub saw it
  base::Time CreatedAt;
  base::Time LastSeenAt;
  bool Current = false;  // the session of the token used
};
JSONX_RECORD(Session, JSONX_F(ID, "id"), JSONX_F(Device, "device"), JSONX_F(AppVersion, "appVersion"),
             JSONX_F(IP, "ip"), JSONX_F(CreatedAt, "createdAt"), JSONX_F(LastSeenAt, "lastSeenAt"),
             JSONX_F(Current, "current"));

struct Me {
  struct User User;
  std::vector<Identity> Identities;
  struct Roles Roles;
  struct Session Session;
  base::Time IdentityChangesUntil;  // linking and unlinking allowed until then
};
JSONX_RECORD(Me, JSONX_F(User, "user"), JSONX_F(Identities, "identities"), JSONX_F(Roles, "roles"),
             JSONX_F(Session, "session"), JSONX_F(IdentityChangesUntil, "identityChangesUntil"));

// Where a pending sign-in stands (LoginPoll::State).
enum class LoginState { Pending, Confirmed, Denied, Expired, Failed };
JSONX_ENUM(LoginState, {LoginState::Pending, "pending"}, {LoginState::Confirmed, "confirmed"},
           {LoginState::Denied, "denied"}, {LoginState::Expired, "expired"}, {LoginState::Failed, "failed"});

// The state of a pending sign-in: the answer of a poll and of an e-mail code.
// State stays the hub's text, so that a state this program does not know
// still reads; the sign-in turns it into a LoginState.
struct LoginPoll {
  std::string State;         // "pending", "confirmed", "denied", "expired" or "failed"
  std::string Failure;       // the reason, with "failed"
  std::string SessionToken;  // with "confirmed" for a sign-in
  std::optional<struct Me> Me;
};
JSONX_RECORD(LoginPoll, JSONX_F(State, "state"), JSONX_OPT(Failure, "failure"),
             JSONX_OPT(SessionToken, "sessionToken"), JSONX_OPT(Me, "me"));

struct Sessions {
  std::vector<Session> Sessions;
};
JSONX_RECORD(Sessions, JSONX_F(Sessions, "sessions"));

// A project of the user on the vote site.
struct Project {
  int64_t ID = 0;
  std::string Name;
  std::string Domain;
  bool InRating = false;
  std::vector<Server> Servers;
};
JSONX_RECORD(Project, JSONX_F(ID, "id"), JSONX_F(Name, "name"), JSONX_F(Domain, "domain"),
             JSONX_F(InRating, "inRating"), JSONX_F(Servers, "servers"));

// The user's projects on the vote site.
struct Projects {
  bool TelegramLinked = false;  // the hub finds the projects through Telegram
  std::vector<Project> Projects;
  base::Time SyncedAt;
};
JSONX_RECORD(Projects, JSONX_F(TelegramLinked, "telegramLinked"), JSONX_F(Projects, "projects"),
             JSONX_F(SyncedAt, "syncedAt"));

}  // namespace apitypes
