// Absolute web addresses taken apart the way the standard library of a
// browser-facing client reads them, and written out again.
//
//   urlx::URL u;
//   if (!urlx::Parse("https://pics.example.net:443/a%20b?x=1", &u)) ...
//   u.scheme == "https"; u.host == "pics.example.net"; u.port == "443";
//   u.path == "/a b"; u.rawPath == "/a%20b"; u.rawQuery == "x=1";
//   u.String() == "https://pics.example.net:443/a%20b?x=1"
//
// Parse refuses control characters, a bad escape in the path, a host with
// characters a host name cannot hold and a port that is not all digits. It
// does not judge the scheme or the host: the callers' policies do.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace urlx {

struct URL {
  std::string scheme;      // lower case; empty for a relative reference
  std::string opaque;      // "mailto:x" style text after the colon (no "/")
  bool hasAuthority = false;  // "//" followed
  bool hasUser = false;    // user information ("user@") before the host
  std::string user;        // the user information as written
  std::string host;        // the host name as written, without brackets or port
  bool ipv6 = false;       // the host was written in brackets
  std::string port;        // digits, empty when none
  std::string path;        // percent-decoded
  std::string rawPath;     // as written (still escaped)
  bool hasQuery = false;   // a "?" was present
  std::string rawQuery;    // after the first "?", as written
  bool hasFragment = false;
  std::string fragment;    // after "#", as written

  // host[:port], with brackets for an IPv6 host.
  std::string Host() const;
  // The address written out again: scheme://[user@]host[:port]path[?query][#fragment].
  // The path is escaped where a byte may not stand in a path as it is.
  std::string String() const;
};

// False when the text does not parse.
bool Parse(std::string_view text, URL* out);

// Query members in their order.
using Values = std::vector<std::pair<std::string, std::string>>;

// "k=v" pairs joined by "&" (each part unescaped, "+" a blank); empty pairs
// are skipped. A pair with a bad escape or a ";" is left out and makes the
// result false; the good pairs are still given.
bool ParseQuery(std::string_view raw, Values* out);
// The members sorted by key (stable), "k=v" escaped and joined by "&".
std::string EncodeQuery(const Values& v);
// Sets a key to one value, replacing every earlier member of that key.
void SetValue(Values* v, const std::string& key, const std::string& value);
// Removes every member of the key.
void DelValue(Values* v, const std::string& key);

// Letters, digits and "-_.~" stay, a blank becomes "+", every other byte %XX.
std::string QueryEscape(std::string_view s);
// Percent-decoding; in a query part "+" is a blank. False on a bad escape.
bool Unescape(std::string_view s, bool query, std::string* out);

// Resolves a reference (such as a Location header) against an absolute base
// address; false when the reference does not parse.
bool Resolve(const URL& base, std::string_view ref, URL* out);

}  // namespace urlx
