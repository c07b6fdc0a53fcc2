/*
 * Maps numeric call ids to service methods and carries a call from JSON text to JSON answer.
 * Methods() builds the table once, and Dispatcher indexes it by MethodID. For a call, the handler
 * looks up the id, splits the argument array with Args::Parse and runs the table entry, which
 * decodes each argument to its parameter's type. A successful answer then passes through
 * ExactIntegers; failures come back as a result with an error text.
 */
#include "app/methods.h"

#include <algorithm>
#include <cstddef>
#include <unordered_map>
#include <utility>

#include "app/records.h"
#include "client/account/account.h"
#include "client/hubstatus/hubstatus.h"
#include "client/player/player.h"
#include "client/publish/job.h"
#include "client/selfupdate/box.h"
#include "client/streams/streams.h"
#include "client/votesite/votesite.h"
#include "pkg/apitypes/account.h"
#include "pkg/base/fnv.h"

namespace app {

// The id follows from the name alone, so renaming a method changes its id and the caller must use
// the new one.
uint32_t MethodID(std::string_view name) { return base::Fnv1a(std::string("main.AppService.").append(name)); }

base::Error Args::Parse(const std::string& json, Args* out) {
  // With exceptions switched off, malformed text gives a discarded value instead of a throw.
  nlohmann::json v = nlohmann::json::parse(json, nullptr, false);
  if (v.is_discarded() || !v.is_array()) return base::NewError(kBadArguments);
  out->values_.clear();
  // Each element is kept as JSON text because its target type is known only in Get. From [5,"12"]
  // come 5 and "12" with its quotes, and the opening quote is how Get recognises a string.
  for (const auto& e : v) out->values_.push_back(e.dump());
  return {};
}

// Checks the form only: "-12" and "007" pass, while "", "-" and "+5" fail. Whether the number fits
// the target type is decided by from_chars in Get.
bool Args::decimalText(const std::string& json, std::string* out) {
  nlohmann::json v = nlohmann::json::parse(json, nullptr, false);
  if (v.is_discarded() || !v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  size_t i = s.starts_with('-') ? 1 : 0;
  // Refuses both the empty string and a lone minus, which have no digit for the loop below to
  // reject.
  if (i == s.size()) return false;
  for (size_t k = i; k < s.size(); k++)
    if (s[k] < '0' || s[k] > '9') return false;
  *out = s;
  return true;
}

// Scans the text once without building a JSON tree, which is how untouched parts keep their exact
// bytes. It expects valid JSON and does not report errors.
std::string ExactIntegers(std::string_view json) {
  // The largest integer a double holds exactly, 2^53−1.
  constexpr std::string_view kMax = "9007199254740991";
  std::string out;
  out.reserve(json.size());
  size_t i = 0;
  while (i < json.size()) {
    char c = json[i];
    if (c == '"') {
      // Strings, object keys included, are copied whole so that digits inside them are not taken
      // for numbers. A backslash skips the next character as well, so an escaped quote does not
      // end the string.
      size_t j = i + 1;
      while (j < json.size() && json[j] != '"') j += json[j] == '\\' ? 2 : 1;
      // The skip can step past the end when a string is not closed, so the end is capped before
      // slicing.
      j = std::min(j + 1, json.size());
      out.append(json.substr(i, j - i));
      i = j;
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      size_t j = i + 1;
      bool integer = true;
      while (j < json.size()) {
        char d = json[j];
        // A fraction or exponent marks the number as not an integer but stays part of it, so 1e20
        // is copied whole and unquoted.
        if (d == '.' || d == 'e' || d == 'E' || d == '+' || d == '-') {
          integer = false;
        } else if (d < '0' || d > '9') {
          break;
        }
        j++;
      }
      std::string_view num = json.substr(i, j - i);
      std::string_view digits = num.starts_with('-') ? num.substr(1) : num;
      // JSON integers have no leading zeros, so more digits means larger, and at equal length text
      // order is numeric order. 9007199254740992 has 16 digits like kMax and sorts after it, so it
      // is quoted; -9007199254740991 is compared without its sign and stays a number.
      bool big = integer && (digits.size() > kMax.size() || (digits.size() == kMax.size() && digits > kMax));
      if (big) out.push_back('"');
      out.append(num);
      if (big) out.push_back('"');
      i = j;
      continue;
    }
    out.push_back(c);
    i++;
  }
  return out;
}

namespace {

// Gives failures found before a method runs the same shape as those from the method itself: "null"
// as the answer and the message beside it.
shell::CallResult fail(const base::Error& e) { return shell::CallResult{false, "null", e.Message()}; }

}  // namespace

// The table is filled on the first call and constant from then on, so pointers to its entries,
// such as those Dispatcher keeps, stay valid.
const std::vector<Method>& Methods() {
  static const std::vector<Method> all = [] {
    // Rows with two member pointers name the area object first. It is dereferenced when the call
    // runs, not here, so the service must hold that object by the time a call arrives.
    std::vector<Method> m = {
        // ---- core ----
        PageMethod("Info", &AppService::Info),
        PageMethod("Settings", &AppService::Settings),
        PageMethod("SaveSettings", &AppService::SaveSettings),
        PageMethod("HubStatus", &AppService::HubStatus),
        PageMethod("CheckHub", &AppService::CheckHub),
        PageMethod("OpenInBrowser", &AppService::OpenInBrowser),
        // ---- account ----
        PageMethod("Account", &AppService::Account),
        PageMethod("RefreshAccount", &AppService::RefreshAccount),
        PageMethod("SignIn", &AppService::SignIn),
        PageMethod("SignInEmail", &AppService::SignInEmail),
        PageMethod("SubmitEmailCode", &AppService::SubmitEmailCode),
        PageMethod("OpenSignIn", &AppService::OpenSignIn),
        PageMethod("CopySignInLink", &AppService::CopySignInLink),
        PageMethod("CancelSignIn", &AppService::CancelSignIn),
        PageMethod("SignOut", &AppService::SignOut),
        PageMethod("Devices", &AppService::Devices),
        PageMethod("RevokeDevice", &AppService::RevokeDevice),
        PageMethod("UnlinkIdentity", &AppService::UnlinkIdentity),
        PageMethod("MyProjects", &AppService::MyProjects),
        // ---- tray ----
        PageMethod("SetLanguage", &AppService::SetLanguage),
        // ---- streams, vote site and player ----
        PageMethod("Streams", &AppService::streams, &streams::State::Streams),
        PageMethod("Announcements", &AppService::streams, &streams::State::Announcements),
        PageMethod("SearchProjects", &AppService::streams, &streams::State::SearchProjects),
        PageMethod("MyChannels", &AppService::streams, &streams::State::MyChannels),
        PageMethod("AddChannel", &AppService::streams, &streams::State::AddChannel),
        PageMethod("SetChannelProject", &AppService::streams, &streams::State::SetChannelProject),
        PageMethod("RemoveChannel", &AppService::streams, &streams::State::RemoveChannel),
        PageMethod("ProjectChannels", &AppService::streams, &streams::State::ProjectChannels),
        PageMethod("HideProjectChannel", &AppService::streams, &streams::State::HideProjectChannel),
        PageMethod("AdminChannels", &AppService::streams, &streams::State::AdminChannels),
        PageMethod("AdminHideChannel", &AppService::streams, &streams::State::AdminHideChannel),
        PageMethod("SiteAnnounces", &AppService::site, &votesite::State::SiteAnnounces),
        PageMethod("SiteRating", &AppService::site, &votesite::State::SiteRating),
        PageMethod("VoteState", &AppService::site, &votesite::State::VoteState),
        PageMethod("VoteOptions", &AppService::site, &votesite::State::VoteOptions),
        PageMethod("Vote", &AppService::site, &votesite::State::Vote),
        PageMethod("OpenServerSite", &AppService::site, &votesite::State::OpenServerSite),
        PageMethod("OpenStream", &AppService::player, &player::Player::OpenStream),
        // ---- publishing ----
        PageMethod("PickPackageSource", &AppService::job, &publish::Job::PickPackageSource),
        PageMethod("PackageSource", &AppService::job, &publish::Job::PackageSource),
        PageMethod("StartPublish", &AppService::job, &publish::Job::StartPublish),
        PageMethod("ContinuePublish", &AppService::job, &publish::Job::ContinuePublish),
        PageMethod("CancelPublish", &AppService::job, &publish::Job::CancelPublish),
        PageMethod("PublishState", &AppService::job, &publish::Job::State),
        // ---- self-update ----
        PageMethod("UpdateState", &AppService::update, &selfupdate::UpdateBox::State),
        PageMethod("CheckUpdate", &AppService::update, &selfupdate::UpdateBox::CheckUpdate),
        PageMethod("InstallUpdate", &AppService::update, &selfupdate::UpdateBox::InstallUpdate),
        PageMethod("DismissUpdateNote", &AppService::update, &selfupdate::UpdateBox::DismissUpdateNote),
    };
    // The other areas append before the table is returned; growing it later could move the entries
    // and break pointers to them.
    addLibraryMethods(m);
    addGameMethods(m);
    addConsoleMethods(m);
    return m;
  }();
  return all;
}

// The handler keeps a reference to the service, which must outlive it; the map is shared between
// copies of the handler.
shell::CallHandler Dispatcher(AppService& s) {
  auto byID = std::make_shared<std::unordered_map<uint32_t, const Method*>>();
  // Names must hash to different ids: on a clash the later entry would replace the earlier one.
  for (const Method& m : Methods()) (*byID)[MethodID(m.name)] = &m;
  return [&s, byID](uint32_t id, const std::string& argsJSON) {
    auto it = byID->find(id);
    // The id is checked first, so an unknown method is reported even when its arguments are
    // malformed too.
    if (it == byID->end()) return fail(base::NewError("unknown_method"));
    Args a;
    if (base::Error e = Args::Parse(argsJSON, &a)) return fail(e);
    // The optional hook sees "call:" and the name once the array has parsed, but before single
    // arguments are decoded, so a call with an ill-typed argument still reaches it. The text lives
    // only until the hook returns.
    if (s.hooks.callSteps) s.hooks.callSteps(("call:" + it->second->name).c_str());
    shell::CallResult r = it->second->call(s, a);
    // Done here once for the whole table, so methods can answer plain 64-bit integers. A failed
    // call's error text is left alone.
    if (r.ok) r.json = ExactIntegers(r.json);
    return r;
  };
}

}  // namespace app
