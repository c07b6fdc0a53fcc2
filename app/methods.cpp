#include "app/methods.h"

#include <algorithm>
#include <cstddef>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace app {

uint32_t MethodID(std::string_view name) {
  uint32_t h = 2166136261u;
  auto add = [&](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 16777619u;
    }
  };
  add("main.AppService.");
  add(name);
  return h;
}

base::Error Args::Parse(const std::string& json, Args* out) {
  nlohmann::json v = nlohmann::json::parse(json, nullptr, false);
  if (v.is_discarded() || !v.is_array()) return base::NewError(kBadArguments);
  out->values_.clear();
  for (const auto& e : v) out->values_.push_back(e.dump());
  return {};
}

bool Args::decimalText(const std::string& json, std::string* out) {
  nlohmann::json v = nlohmann::json::parse(json, nullptr, false);
  if (v.is_discarded() || !v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  size_t i = s.starts_with('-') ? 1 : 0;
  if (i == s.size()) return false;
  for (size_t k = i; k < s.size(); k++)
    if (s[k] < '0' || s[k] > '9') return false;
  *out = s;
  return true;
}

std::string ExactIntegers(std::string_view json) {
  // The largest integer a double holds exactly, 2^53−1.
  constexpr std::string_view kMax = "9007199254740991";
  std::string out;
  out.reserve(json.size());
  size_t i = 0;
  while (i < json.size()) {
    char c = json[i];
    if (c == '"') {
      size_t j = i + 1;
      while (j < json.size() && json[j] != '"') j += json[j] == '\\' ? 2 : 1;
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
        if (d == '.' || d == 'e' || d == 'E' || d == '+' || d == '-') {
          integer = false;
        } else if (d < '0' || d > '9') {
          break;
        }
        j++;
      }
      std::string_view num = json.substr(i, j - i);
      std::string_view digits = num.starts_with('-') ? num.substr(1) : num;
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

using shell::CallResult;

template <class T>
CallResult ok(const T& v) {
  return CallResult{true, jsonx::Encode(v), ""};
}
CallResult none() { return CallResult{true, "null", ""}; }
CallResult fail(const base::Error& e) { return CallResult{false, "null", e.Message()}; }

// A method that never fails and takes no argument.
template <class F>
Method plain(const char* name, F f) {
  return Method{name, [f](AppService& s, const Args&) { return ok(f(s)); }};
}

// A method with positional arguments of the types Ts that fills a result of
// type Out (std::nullptr_t: none) and fails with the error's text.
template <class Out, class... Ts, class F, size_t... I>
CallResult forwardCall(AppService& s, const Args& a, const F& f, std::index_sequence<I...>) {
  std::tuple<Ts...> in;
  base::Error e;
  ((e = e ? e : a.Get(I, &std::get<I>(in))), ...);
  if (e) return fail(e);
  Out out{};
  if (base::Error err = f(s, std::get<I>(in)..., &out)) return fail(err);
  if constexpr (std::is_same_v<Out, std::nullptr_t>)
    return none();
  else
    return ok(out);
}

template <class Out, class... Ts, class F>
std::function<CallResult(AppService&, const Args&)> forwardTo(F f) {
  return
      [f](AppService& s, const Args& a) { return forwardCall<Out, Ts...>(s, a, f, std::index_sequence_for<Ts...>{}); };
}

}  // namespace

const std::vector<Method>& Methods() {
  static const std::vector<Method> all = [] {
    std::vector<Method> m = {
        // ---- core ----
        plain("Info", [](AppService& s) { return s.Info(); }),
        plain("Settings", [](AppService& s) { return s.Settings(); }),
        {"SaveSettings",
         [](AppService& s, const Args& a) {
           settings::Settings in, out;
           if (base::Error e = a.Get(0, &in)) return fail(e);
           if (base::Error e = s.SaveSettings(in, &out)) return fail(e);
           return ok(out);
         }},
        plain("HubStatus", [](AppService& s) { return s.HubStatus(); }),
        plain("CheckHub", [](AppService& s) { return s.CheckHub(); }),
        {"OpenInBrowser",
         [](AppService& s, const Args& a) {
           std::string link;
           if (base::Error e = a.Get(0, &link)) return fail(e);
           if (base::Error e = s.OpenInBrowser(link)) return fail(e);
           return none();
         }},
        // ---- account ----
        plain("Account", [](AppService& s) { return s.Account(); }),
        plain("RefreshAccount", [](AppService& s) { return s.RefreshAccount(); }),
        {"SignIn",
         [](AppService& s, const Args& a) {
           std::string provider;
           if (base::Error e = a.Get(0, &provider)) return fail(e);
           if (base::Error e = s.SignIn(provider)) return fail(e);
           return none();
         }},
        {"SignInEmail",
         [](AppService& s, const Args& a) {
           std::string email, lang;
           if (base::Error e = a.Get(0, &email)) return fail(e);
           if (base::Error e = a.Get(1, &lang)) return fail(e);
           return ok(s.SignInEmail(email, lang));
         }},
        {"SubmitEmailCode",
         [](AppService& s, const Args& a) {
           std::string code;
           if (base::Error e = a.Get(0, &code)) return fail(e);
           return ok(s.SubmitEmailCode(code));
         }},
        {"OpenSignIn",
         [](AppService& s, const Args& a) {
           bool inBrowser = false;
           if (base::Error e = a.Get(0, &inBrowser)) return fail(e);
           if (base::Error e = s.OpenSignIn(inBrowser)) return fail(e);
           return none();
         }},
        {"CopySignInLink",
         [](AppService& s, const Args&) {
           if (base::Error e = s.CopySignInLink()) return fail(e);
           return none();
         }},
        {"CancelSignIn",
         [](AppService& s, const Args&) {
           s.CancelSignIn();
           return none();
         }},
        {"SignOut",
         [](AppService& s, const Args&) {
           s.SignOut();
           return none();
         }},
        {"Devices",
         [](AppService& s, const Args&) {
           apitypes::Sessions out;
           if (base::Error e = s.Devices(&out)) return fail(e);
           return ok(out);
         }},
        {"RevokeDevice",
         [](AppService& s, const Args& a) {
           int64_t id = 0;
           if (base::Error e = a.Get(0, &id)) return fail(e);
           if (base::Error e = s.RevokeDevice(id)) return fail(e);
           return none();
         }},
        {"UnlinkIdentity",
         [](AppService& s, const Args& a) {
           std::string provider;
           if (base::Error e = a.Get(0, &provider)) return fail(e);
           if (base::Error e = s.UnlinkIdentity(provider)) return fail(e);
           return none();
         }},
        {"MyProjects",
         [](AppService& s, const Args&) {
           apitypes::Projects out;
           if (base::Error e = s.MyProjects(&out)) return fail(e);
           return ok(out);
         }},
        // ---- tray ----
        {"SetLanguage",
         [](AppService& s, const Args& a) {
           std::string lang;
           if (base::Error e = a.Get(0, &lang)) return fail(e);
           s.SetLanguage(lang);
           return none();
         }},
        // ---- streams, vote site and player ----
        {"Streams", forwardTo<apitypes::Streams, bool>(
                        [](AppService& s, bool force, apitypes::Streams* out) { return s.Streams(force, out); })},
        {"Announcements",
         forwardTo<apitypes::Announcements, bool>(
             [](AppService& s, bool force, apitypes::Announcements* out) { return s.Announcements(force, out); })},
        {"SearchProjects", forwardTo<std::vector<apitypes::ProjectRef>, std::string>(
                               [](AppService& s, const std::string& text, std::vector<apitypes::ProjectRef>* out) {
                                 return s.SearchProjects(text, out);
                               })},
        {"MyChannels",
         forwardTo<apitypes::MyChannels>([](AppService& s, apitypes::MyChannels* out) { return s.MyChannels(out); })},
        {"AddChannel", forwardTo<apitypes::Channel, std::string, int64_t>(
                           [](AppService& s, const std::string& url, int64_t project, apitypes::Channel* out) {
                             return s.AddChannel(url, project, out);
                           })},
        {"SetChannelProject", forwardTo<apitypes::Channel, int64_t, int64_t>(
                                  [](AppService& s, int64_t channel, int64_t project, apitypes::Channel* out) {
                                    return s.SetChannelProject(channel, project, out);
                                  })},
        {"RemoveChannel", forwardTo<std::nullptr_t, int64_t>([](AppService& s, int64_t channel, std::nullptr_t*) {
           return s.RemoveChannel(channel);
         })},
        {"ProjectChannels", forwardTo<std::vector<apitypes::Channel>, int64_t>(
                                [](AppService& s, int64_t project, std::vector<apitypes::Channel>* out) {
                                  return s.ProjectChannels(project, out);
                                })},
        {"HideProjectChannel",
         forwardTo<std::vector<apitypes::Channel>, int64_t, int64_t, bool>(
             [](AppService& s, int64_t project, int64_t channel, bool hide, std::vector<apitypes::Channel>* out) {
               return s.HideProjectChannel(project, channel, hide, out);
             })},
        {"AdminChannels", forwardTo<apitypes::AdminChannels, std::string>(
                              [](AppService& s, const std::string& text, apitypes::AdminChannels* out) {
                                return s.AdminChannels(text, out);
                              })},
        {"AdminHideChannel", forwardTo<apitypes::Channel, int64_t, bool, std::string>(
                                 [](AppService& s, int64_t channel, bool hide, const std::string& note,
                                    apitypes::Channel* out) { return s.AdminHideChannel(channel, hide, note, out); })},
        {"SiteAnnounces", forwardTo<apitypes::SiteList, bool>([](AppService& s, bool force, apitypes::SiteList* out) {
           return s.SiteAnnounces(force, out);
         })},
        {"SiteRating", forwardTo<apitypes::SiteList, std::string, bool>(
                           [](AppService& s, const std::string& period, bool force, apitypes::SiteList* out) {
                             return s.SiteRating(period, force, out);
                           })},
        {"VoteState",
         forwardTo<apitypes::VoteState>([](AppService& s, apitypes::VoteState* out) { return s.VoteState(out); })},
        {"VoteOptions",
         forwardTo<apitypes::VoteState, int64_t>(
             [](AppService& s, int64_t server, apitypes::VoteState* out) { return s.VoteOptions(server, out); })},
        {"Vote", forwardTo<apitypes::VoteResult, int64_t, std::string, int64_t>(
                     [](AppService& s, int64_t server, const std::string& character, int64_t stars,
                        apitypes::VoteResult* out) { return s.Vote(server, character, stars, out); })},
        {"OpenServerSite", forwardTo<std::nullptr_t, int64_t>([](AppService& s, int64_t server, std::nullptr_t*) {
           return s.OpenServerSite(server);
         })},
        {"OpenStream", forwardTo<std::nullptr_t, std::string, std::string, std::string>(
                           [](AppService& s, const std::string& embed, const std::string& name, const std::string& link,
                              std::nullptr_t*) { return s.OpenStream(embed, name, link); })},
        // ---- publishing ----
        {"PickPackageSource",
         [](AppService& s, const Args& a) {
           std::string kind;
           if (base::Error e = a.Get(0, &kind)) return fail(e);
           return ok(s.PickPackageSource(kind));
         }},
        {"PackageSource",
         [](AppService& s, const Args& a) {
           int64_t packageID = 0;
           if (base::Error e = a.Get(0, &packageID)) return fail(e);
           return ok(s.PackageSource(packageID));
         }},
        {"StartPublish",
         [](AppService& s, const Args& a) {
           int64_t projectID = 0, packageID = 0;
           std::string path;
           if (base::Error e = a.Get(0, &projectID)) return fail(e);
           if (base::Error e = a.Get(1, &packageID)) return fail(e);
           if (base::Error e = a.Get(2, &path)) return fail(e);
           if (base::Error e = s.StartPublish(projectID, packageID, path)) return fail(e);
           return none();
         }},
        {"ContinuePublish",
         [](AppService& s, const Args&) {
           if (base::Error e = s.ContinuePublish()) return fail(e);
           return none();
         }},
        {"CancelPublish",
         [](AppService& s, const Args&) {
           s.CancelPublish();
           return none();
         }},
        plain("PublishState", [](AppService& s) { return s.PublishState(); }),
        // ---- self-update ----
        plain("UpdateState", [](AppService& s) { return s.UpdateState(); }),
        {"CheckUpdate",
         [](AppService& s, const Args&) {
           selfupdate::UpdateState st;
           if (base::Error e = s.CheckUpdate(&st)) return fail(e);
           return ok(st);
         }},
        {"InstallUpdate",
         [](AppService& s, const Args&) {
           if (base::Error e = s.InstallUpdate()) return fail(e);
           return none();
         }},
        plain("DismissUpdateNote", [](AppService& s) { return s.DismissUpdateNote(); }),
    };
    addLibraryMethods(m);
    addGameMethods(m);
    addConsoleMethods(m);
    return m;
  }();
  return all;
}

shell::CallHandler Dispatcher(AppService& s) {
  auto byID = std::make_shared<std::unordered_map<uint32_t, const Method*>>();
  for (const Method& m : Methods()) (*byID)[MethodID(m.name)] = &m;
  return [&s, byID](uint32_t id, const std::string& argsJSON) {
    auto it = byID->find(id);
    if (it == byID->end()) return fail(base::NewError("unknown_method"));
    Args a;
    if (base::Error e = Args::Parse(argsJSON, &a)) return fail(e);
    CallResult r = it->second->call(s, a);
    if (r.ok) r.json = ExactIntegers(r.json);
    return r;
  };
}

}  // namespace app
