#include "app/methods.h"

#include <unordered_map>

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

}  // namespace

// The library front's methods, answered by a stand-in until it lands.
extern const char* const kLibraryStandIns[];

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
    for (const char* const* n = kLibraryStandIns; *n; n++)
      m.push_back({*n, [](AppService&, const Args&) { return fail(base::NewError(kNotAvailable)); }});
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
    return it->second->call(s, a);
  };
}

}  // namespace app
