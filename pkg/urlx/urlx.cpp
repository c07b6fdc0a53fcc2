/*
 * Splits an address into parts, puts them back together, resolves references against a base and
 * recognises loopback hosts, all on text without any name lookup. Parse cuts in a fixed order:
 * fragment, scheme, query, then authority and path, checking the host and decoding only the path.
 * Hostname and Port split the stored host again on demand, relying on the shape Parse has checked.
 * String and Resolve work from the raw parts, so escapes survive unchanged.
 */
#include "pkg/urlx/urlx.h"

#include <arpa/inet.h>

#include <cstring>

#include "pkg/base/unicode.h"

namespace urlx {

const base::Error ErrPlainRemote = base::NewError("без https можно обращаться только к локальному адресу");
namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Where the port's colon is in a host part, or npos: after the closing
// bracket of an IPv6 literal, else the only colon.
size_t portColon(std::string_view h) {
  // For a bracketed host the search starts at the closing bracket, passing over the colons of the
  // address: in "[::1]:80" it starts at 4 and finds 5.
  size_t from = 0;
  if (!h.empty() && h.front() == '[') {
    from = h.find(']');
    if (from == std::string_view::npos) return std::string_view::npos;
  }
  return h.find(':', from);
}

// The host part with an optional port: a name that is not empty, no escapes,
// no colon outside brackets, a port of digits only.
bool validHost(std::string_view h) {
  if (h.find('%') != std::string_view::npos) return false;
  std::string_view name = h, port;
  if (!h.empty() && h.front() == '[') {
    size_t close = h.find(']');
    if (close == std::string_view::npos) return false;
    name = h.substr(1, close - 1);
    std::string_view after = h.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
  } else if (size_t colon = h.find(':'); colon != std::string_view::npos) {
    name = h.substr(0, colon);
    port = h.substr(colon + 1);
    if (port.find(':') != std::string_view::npos) return false;
  }
  if (name.empty()) return false;
  for (char c : port)
    if (!isDigit(c)) return false;
  return true;
}

}  // namespace

bool Unescape(std::string_view s, bool query, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" has size 2, and 0 + 2 >= 2 refuses it. "%41"
      // gives 4 * 16 + 1 = 65, an "A".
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

// Splits before decoding, so an escaped "%26" or "%3D" stays part of its key or value. Pairs are
// appended to what out already holds, and those read before a refusal stay there.
bool ParseQuery(std::string_view raw, std::vector<std::pair<std::string, std::string>>* out) {
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) return false;
    size_t eq = pair.find('=');
    std::string k, v;
    // Without "=" eq is npos, so the whole pair becomes the key and the value stays empty.
    if (!Unescape(pair.substr(0, eq), true, &k)) return false;
    if (eq != std::string_view::npos && !Unescape(pair.substr(eq + 1), true, &v)) return false;
    out->emplace_back(std::move(k), std::move(v));
  }
  return true;
}

std::string QueryValue(std::string_view raw, std::string_view name) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!ParseQuery(raw, &pairs)) return "";
  for (auto& [k, v] : pairs)
    if (k == name) return std::move(v);
  return "";
}

bool Parse(std::string_view s, URL* out) {
  *out = URL{};
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  // The fragment goes first: a "?" or ":" after "#" belongs to it and must not start a query or
  // end a scheme.
  if (size_t hash = s.find('#'); hash != std::string_view::npos) {
    out->fragment = true;
    out->rawFragment = std::string(s.substr(hash + 1));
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
    // Reached at the first character that cannot be in a scheme; unless it was the colon, rest is
    // still the whole text and scheme is empty.
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    out->hasQuery = true;
    out->rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest.front() != '/') {
    if (!out->scheme.empty()) {
      // Nothing is decoded here: path and rawPath stay empty, and a bad escape is not refused.
      out->opaque = std::string(rest);
      return true;
    }
    // A relative reference: a colon in its first segment would read as a scheme.
    size_t colon = rest.find(':'), slash = rest.find('/');
    if (colon != std::string_view::npos && colon < slash) return false;
  } else if (rest.starts_with("//") && !rest.starts_with("///")) {
    std::string_view auth = rest.substr(2);
    // The authority ends at the first slash before "@" is looked for, so an "@" in the path cannot
    // move the host. The last "@" counts, and what precedes it is dropped, leaving only the flag:
    // "user:pw@host" keeps "host".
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
  out->rawPath = std::string(rest);
  return Unescape(rest, false, &out->path);
}

std::string Resolve(const URL& base, const std::string& ref) {
  URL r;
  if (Parse(ref, &r) && !r.scheme.empty()) return ref;
  // Tested before "/", which would match it too and keep base's host.
  if (ref.starts_with("//")) return base.scheme + ":" + ref;
  std::string origin = base.scheme + "://" + base.host;
  if (ref.starts_with("/")) return origin + ref;
  if (ref.starts_with("?")) return origin + base.rawPath + ref;
  if (ref.starts_with("#")) return origin + base.rawPath + (base.hasQuery ? "?" + base.rawQuery : "") + ref;
  // For "/p/q.png" the last slash is at 2, so "/p/" is kept; an empty path gives "/". Dot segments
  // such as "../" are left as written.
  size_t slash = base.rawPath.rfind('/');
  return origin + (slash == std::string::npos ? std::string("/") : base.rawPath.substr(0, slash + 1)) + ref;
}

bool IsLoopback(std::string_view host) {
  if (base::EqualFold(host, "localhost")) return true;
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  unsigned char a[16];
  if (inet_pton(AF_INET, h.c_str(), a) == 1) return a[0] == 127;
  if (inet_pton(AF_INET6, h.c_str(), a) == 1) {
    static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a, one, 16) == 0) return true;
    return std::memcmp(a, mapped, 12) == 0 && a[12] == 127;
  }
  return false;
}

std::string URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    size_t close = h.find(']');
    // With "[::1]:80" close is 4, so the 3 characters from 1 on are "::1".
    return std::string(h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return std::string(h.substr(0, portColon(h)));
}

std::string URL::Port() const {
  std::string_view h = host;
  size_t colon = portColon(h);
  return colon == std::string_view::npos ? std::string() : std::string(h.substr(colon + 1));
}

std::string URL::String() const {
  std::string o;
  if (!scheme.empty()) o += scheme + ":";
  if (!opaque.empty()) {
    o += opaque;
  } else {
    if (!host.empty()) o += "//" + host;
    o += rawPath;
  }
  // The flags decide, not the text, so an empty query or fragment keeps its "?" or "#".
  if (hasQuery) o += "?" + rawQuery;
  if (fragment) o += "#" + rawFragment;
  return o;
}

}  // namespace urlx
