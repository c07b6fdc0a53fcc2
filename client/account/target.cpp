// Checks on the sign-in links the hub sends. A link is taken apart the way a
// browser would read it, every part is checked, and the links the
// application opens are rebuilt from the checked parts alone.
#include <utility>
#include <vector>

#include "client/account/account.h"
#include "client/account/internal.h"

namespace account {
namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; in a query component "+" stands for a blank.
bool unescape(std::string_view s, bool query, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return false;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && query) {
      out->push_back(' ');
    } else {
      out->push_back(c);
    }
  }
  return true;
}

// The host part with an optional port: no escapes, a port of digits only.
bool validHost(std::string_view h) {
  if (h.find('%') != std::string_view::npos) return false;
  std::string_view port;
  if (!h.empty() && h.front() == '[') {
    size_t close = h.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = h.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
  } else if (size_t colon = h.rfind(':'); colon != std::string_view::npos) {
    port = h.substr(colon + 1);
  }
  for (char c : port)
    if (!isDigit(c)) return false;
  return true;
}

// "key=value" pairs joined by "&", each part percent-decoded. Empty pairs are
// skipped; a ";" or a bad escape refuses the whole query.
bool parseQuery(std::string_view raw, std::vector<std::pair<std::string, std::string>>* out) {
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) return false;
    size_t eq = pair.find('=');
    std::string k, v;
    if (!unescape(pair.substr(0, eq), true, &k)) return false;
    if (eq != std::string_view::npos && !unescape(pair.substr(eq + 1), true, &v)) return false;
    out->emplace_back(std::move(k), std::move(v));
  }
  return true;
}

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

bool parseURL(std::string_view s, urlParts* out) {
  *out = urlParts{};
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  if (size_t hash = s.find('#'); hash != std::string_view::npos) {
    out->fragment = true;
    s = s.substr(0, hash);
  }
  // The scheme: a letter, then letters, digits, "+", "-" or ".", up to ":".
  std::string_view rest = s;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (isLetter(c)) continue;
    if ((isDigit(c) || c == '+' || c == '-' || c == '.') && i > 0) continue;
    if (c == ':') {
      if (i == 0) return false;
      for (char x : s.substr(0, i)) out->scheme.push_back(isLetter(x) ? static_cast<char>(x | 0x20) : x);
      rest = s.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    out->rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest.front() != '/') {
    if (!out->scheme.empty()) {
      out->opaque = std::string(rest);
      return true;
    }
    // A relative reference: a colon in its first segment would read as a scheme.
    size_t colon = rest.find(':'), slash = rest.find('/');
    if (colon != std::string_view::npos && colon < slash) return false;
  } else if (rest.starts_with("//") && !rest.starts_with("///")) {
    std::string_view auth = rest.substr(2);
    size_t slash = auth.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : auth.substr(slash);
    auth = auth.substr(0, slash);
    if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
      out->userInfo = true;
      auth = auth.substr(at + 1);
    }
    if (!validHost(auth)) return false;
    out->host = std::string(auth);
  }
  return unescape(rest, false, &out->path);
}

base::Error ParseTarget(const std::string& provider, const std::string& link, const std::string& hubAddress,
                        Target* out) {
  urlParts u;
  if (!parseURL(link, &u) || u.userInfo || u.fragment || !u.opaque.empty()) return ErrBadTarget;
  std::vector<std::pair<std::string, std::string>> q;
  if (!parseQuery(u.rawQuery, &q) || q.empty()) return ErrBadTarget;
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
