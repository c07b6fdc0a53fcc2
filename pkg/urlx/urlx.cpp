#include "pkg/urlx/urlx.h"

#include <algorithm>

namespace urlx {
namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const char kHex[] = "0123456789ABCDEF";

void pct(std::string& o, unsigned char c) {
  o += '%';
  o += kHex[c >> 4];
  o += kHex[c & 15];
}

bool unreserved(unsigned char c) { return isLetter(c) || isDigit(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

// Bytes that may stand in a written path as they are.
bool pathChar(unsigned char c) {
  if (unreserved(c)) return true;
  switch (c) {
    case '/': case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
    case ';': case '=': case ':': case '@':
      return true;
    default:
      return false;
  }
}

// Host name characters: unreserved, sub-delimiters and bytes of UTF-8 names.
bool hostChar(unsigned char c) {
  if (unreserved(c) || c >= 0x80) return true;
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

bool parseAuthority(std::string_view auth, URL* u) {
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
    u->hasUser = true;
    u->user = std::string(auth.substr(0, at));
    auth = auth.substr(at + 1);
  }
  std::string_view host = auth, port;
  if (auth.starts_with("[")) {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return false;
    host = auth.substr(1, close - 1);
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
    for (char c : host)
      if (!(isDigit(c) || hexValue(c) >= 0 || c == ':' || c == '.' || c == '%')) return false;
    u->ipv6 = true;
  } else {
    if (size_t c = auth.rfind(':'); c != std::string_view::npos) {
      host = auth.substr(0, c);
      port = auth.substr(c + 1);
    }
    for (char c : host)
      if (!hostChar(static_cast<unsigned char>(c))) return false;
  }
  for (char c : port)
    if (!isDigit(c)) return false;
  u->host = std::string(host);
  u->port = std::string(port);
  return true;
}

void escapeInto(std::string& o, std::string_view raw, bool (*keep)(unsigned char)) {
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c == '%' && i + 2 < raw.size() && hexValue(raw[i + 1]) >= 0 && hexValue(raw[i + 2]) >= 0) {
      o += raw.substr(i, 3);
      i += 2;
    } else if (keep(c)) {
      o += static_cast<char>(c);
    } else {
      pct(o, c);
    }
  }
}

// Removes "." and ".." segments of a path (reference resolution).
std::string removeDots(std::string_view p) {
  std::vector<std::string_view> out;
  bool trailing = false;
  size_t i = 0;
  if (p.starts_with("/")) i = 1;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    trailing = false;
    if (seg == ".") {
      trailing = true;
    } else if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailing = true;
    } else {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string r;
  for (auto seg : out) {
    r += '/';
    r += seg;
  }
  if (trailing && (r.empty() || r.back() != '/')) r += '/';
  return r.empty() ? "/" : r;
}

}  // namespace

bool Unescape(std::string_view s, bool query, std::string* out) {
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

bool Parse(std::string_view s, URL* out) {
  URL u;
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  if (size_t hash = s.find('#'); hash != std::string_view::npos) {
    u.hasFragment = true;
    u.fragment = std::string(s.substr(hash + 1));
    s = s.substr(0, hash);
  }
  std::string_view rest = s;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (isLetter(c)) continue;
    if ((isDigit(c) || c == '+' || c == '-' || c == '.') && i > 0) continue;
    if (c == ':') {
      if (i == 0) return false;
      for (char x : s.substr(0, i)) u.scheme.push_back(isLetter(x) ? static_cast<char>(x | 0x20) : x);
      rest = s.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.hasQuery = true;
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!u.scheme.empty() && !rest.starts_with("/")) {
    u.opaque = std::string(rest);
    *out = std::move(u);
    return true;
  }
  if (u.scheme.empty()) {
    // A relative reference: a colon in its first segment would read as a scheme.
    size_t colon = rest.find(':'), slash = rest.find('/');
    if (colon != std::string_view::npos && colon < slash) return false;
  }
  if (rest.starts_with("//")) {
    std::string_view auth = rest.substr(2);
    size_t slash = auth.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : auth.substr(slash);
    auth = auth.substr(0, slash);
    u.hasAuthority = true;
    if (!parseAuthority(auth, &u)) return false;
  }
  u.rawPath = std::string(rest);
  if (!Unescape(rest, false, &u.path)) return false;
  *out = std::move(u);
  return true;
}

std::string URL::Host() const {
  std::string h = ipv6 ? "[" + host + "]" : host;
  if (!port.empty()) h += ":" + port;
  return h;
}

std::string URL::String() const {
  std::string o;
  if (!scheme.empty()) o += scheme + ":";
  if (!opaque.empty()) {
    o += opaque;
  } else {
    if (hasAuthority) {
      o += "//";
      if (hasUser) o += user + "@";
      o += Host();
    }
    std::string p;
    escapeInto(p, rawPath, pathChar);
    if (hasAuthority && !p.empty() && p.front() != '/') o += '/';
    o += p;
  }
  if (hasQuery) o += "?" + rawQuery;
  if (hasFragment) o += "#" + fragment;
  return o;
}

bool ParseQuery(std::string_view raw, Values* out) {
  out->clear();
  bool ok = true;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string k, v;
    if (pair.find(';') != std::string_view::npos || !Unescape(pair.substr(0, eq), true, &k) ||
        (eq != std::string_view::npos && !Unescape(pair.substr(eq + 1), true, &v))) {
      ok = false;
      continue;
    }
    out->emplace_back(std::move(k), std::move(v));
  }
  return ok;
}

std::string QueryEscape(std::string_view s) {
  std::string o;
  for (unsigned char c : s) {
    if (unreserved(c))
      o += static_cast<char>(c);
    else if (c == ' ')
      o += '+';
    else
      pct(o, c);
  }
  return o;
}

std::string EncodeQuery(const Values& v) {
  Values sorted = v;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string o;
  for (const auto& [k, val] : sorted) {
    if (!o.empty()) o += '&';
    o += QueryEscape(k) + "=" + QueryEscape(val);
  }
  return o;
}

void DelValue(Values* v, const std::string& key) {
  std::erase_if(*v, [&](const auto& m) { return m.first == key; });
}

void SetValue(Values* v, const std::string& key, const std::string& value) {
  DelValue(v, key);
  v->emplace_back(key, value);
}

bool Resolve(const URL& base, std::string_view ref, URL* out) {
  URL r;
  if (!Parse(ref, &r)) return false;
  if (!r.scheme.empty()) {
    if (r.opaque.empty() && !r.rawPath.empty()) r.rawPath = removeDots(r.rawPath);
    if (!Unescape(r.rawPath, false, &r.path)) return false;
    *out = std::move(r);
    return true;
  }
  URL u = base;
  u.hasFragment = r.hasFragment;
  u.fragment = r.fragment;
  if (r.hasAuthority) {
    u.hasAuthority = true;
    u.hasUser = r.hasUser;
    u.user = r.user;
    u.host = r.host;
    u.ipv6 = r.ipv6;
    u.port = r.port;
    u.rawPath = removeDots(r.rawPath);
    u.hasQuery = r.hasQuery;
    u.rawQuery = r.rawQuery;
  } else if (r.rawPath.empty()) {
    if (r.hasQuery) {
      u.hasQuery = true;
      u.rawQuery = r.rawQuery;
    }
  } else {
    std::string merged;
    if (r.rawPath.starts_with("/")) {
      merged = r.rawPath;
    } else {
      std::string_view bp = base.rawPath;
      size_t slash = bp.rfind('/');
      merged = (slash == std::string_view::npos ? std::string("/") : std::string(bp.substr(0, slash + 1))) +
               r.rawPath;
    }
    u.rawPath = removeDots(merged);
    u.hasQuery = r.hasQuery;
    u.rawQuery = r.rawQuery;
  }
  if (!Unescape(u.rawPath, false, &u.path)) return false;
  *out = std::move(u);
  return true;
}

}  // namespace urlx
