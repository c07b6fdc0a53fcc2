// Checks on the sign-in links the hub sends. A link is taken apart the way a
// browser would read it, every part is checked, and the links the
// application opens are rebuilt from the checked parts alone.
#include <utility>
#include <vector>

#include "client/account/account.h"
#include "client/account/internal.h"
#include "pkg/urlx/urlx.h"

namespace account {
namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool allOf(std::string_view s, bool (*ok)(char)) {
  for (char c : s)
    if (!ok(c)) return false;
  return true;
}
bool keyChar(char c) { return isLetter(c) || isDigit(c) || c == '_' || c == '-'; }
bool botChar(char c) { return isLetter(c) || isDigit(c) || c == '_'; }

// ^[A-Za-z0-9_-]{32}$
bool validKey(std::string_view s) { return s.size() == 32 && allOf(s, keyChar); }
// ^[A-Za-z][A-Za-z0-9_]{4,31}$
bool validBot(std::string_view s) { return s.size() >= 5 && s.size() <= 32 && isLetter(s[0]) && allOf(s, botChar); }

}  // namespace

base::Error ParseTarget(const std::string& provider, const std::string& link, const std::string& hubAddress,
                        Target* out) {
  urlParts u;
  if (!parseURL(link, &u) || u.userInfo || u.fragment || !u.opaque.empty()) return ErrBadTarget;
  std::vector<std::pair<std::string, std::string>> q;
  if (!urlx::ParseQuery(u.rawQuery, &q) || q.empty()) return ErrBadTarget;
  for (const auto& [k, v] : q)
    if (k != q.front().first) return ErrBadTarget;  // a second distinct key
  const std::string& key = q.front().first;
  const std::string& value = q.front().second;

  if (provider == "google") {
    urlParts h;
    if (!parseURL(hubAddress, &h) || h.host.empty()) return ErrBadTarget;
    if (u.scheme != h.scheme || u.host != h.host || u.path != "/auth/google/start") return ErrBadTarget;
    if (key != "r" || !validKey(value)) return ErrBadTarget;
    *out = Target{h.scheme + "://" + h.host + "/auth/google/start?r=" + value, ""};
    return {};
  }
  if (provider == "telegram") {
    if (u.scheme != "https" || u.host != kTelegramHost || !u.path.starts_with("/")) return ErrBadTarget;
    std::string bot = u.path.substr(1);
    if (!validBot(bot)) return ErrBadTarget;
    if (key != "start" || !value.starts_with("app_") || !validKey(std::string_view(value).substr(4)))
      return ErrBadTarget;
    *out = Target{std::string("https://") + kTelegramHost + "/" + bot + "?start=" + value,
                  "tg://resolve?domain=" + bot + "&start=" + value};
    return {};
  }
  return ErrBadTarget;
}

}  // namespace account
