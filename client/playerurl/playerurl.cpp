/*
 * Judges addresses on their parsed parts, so case, ports and escapes cannot hide a different
 * server or path. Check and BrowserLink share the https test, and both write out only on success.
 */
#include "client/playerurl/playerurl.h"

#include "pkg/base/unicode.h"

namespace playerurl {

const base::Error ErrPlayerURL = base::NewError("этот адрес нельзя открыть в окне плеера");

namespace {

bool httpsWithHost(std::string_view text, urlx::URL* u) {
  if (!urlx::Parse(text, u)) return false;
  return u->scheme == "https" && !u->Hostname().empty() && !u->userInfo;
}

// Lets "hub.example" and "hub.example:443" compare equal.
std::string portOf(const urlx::URL& u) { return u.Port().empty() ? "443" : u.Port(); }

// Escapes are sought in the decoded path too: "%252e" decodes once to "%2e", which a second
// decoding would turn into a dot.
bool dotFree(const std::string& p) {
  std::string l = base::ToLower(p);
  for (std::string_view bad : {"..", "%2e", "\\", "%5c"})
    if (l.find(bad) != std::string::npos) return false;
  return true;
}

}  // namespace

base::Error Check(std::string_view address, std::string_view base, urlx::URL* out) {
  urlx::URL u, b;
  if (!httpsWithHost(base::TrimSpace(address), &u)) return ErrPlayerURL;
  if (!urlx::Parse(base, &b) || b.scheme != "https" || b.Hostname().empty()) return ErrPlayerURL;
  if (!base::EqualFold(u.Hostname(), b.Hostname()) || portOf(u) != portOf(b)) return ErrPlayerURL;
  if (u.path.size() < 7 || !u.path.starts_with("/embed/")) return ErrPlayerURL;
  if (!dotFree(u.path) || !dotFree(u.rawPath)) return ErrPlayerURL;
  if (out) *out = std::move(u);
  return {};
}

bool BrowserLink(std::string_view link, std::string* out) {
  urlx::URL u;
  if (!httpsWithHost(base::TrimSpace(link), &u)) return false;
  *out = u.String();
  return true;
}

}  // namespace playerurl
