// Addresses taken apart the way a browser reads them, for the checks that
// decide which links the application opens or follows. A checked address is
// rebuilt from its checked parts (String), never passed on as it came.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.h"

namespace urlx {

struct URL {
  std::string scheme;      // lower case
  std::string opaque;      // "scheme:text" without a slash after the colon
  bool userInfo = false;   // "user@" before the host
  std::string host;        // with its port, as written
  std::string path;        // percent-decoded
  std::string rawPath;     // as written
  std::string rawQuery;    // after the first "?", as written
  bool hasQuery = false;   // a "?" was present
  bool fragment = false;   // a "#" was present
  std::string rawFragment; // after the "#", as written

  // The host without its port (and without brackets for IPv6).
  std::string Hostname() const;
  // The port, or "" when none was written.
  std::string Port() const;
  // scheme://host path ?query #fragment from the parts as written.
  std::string String() const;
};

// False when the text does not parse as an address: control characters, a
// bad percent escape, a port that is not digits, a colon in the first segment
// of a relative reference.
bool Parse(std::string_view text, URL* out);

// The address a reference (a Location header, say) names, read against the
// address base it came from: a reference with a scheme stands as it is, "//"
// takes base's scheme, "/" its origin, "?" its path, anything else replaces
// the last step of its path.
std::string Resolve(const URL& base, const std::string& ref);

// Percent-decoding; in a query component "+" stands for a blank.
bool Unescape(std::string_view s, bool query, std::string* out);

// "key=value" pairs joined by "&", each part percent-decoded. Empty pairs are
// skipped; a ";" or a bad escape refuses the whole query.
bool ParseQuery(std::string_view raw, std::vector<std::pair<std::string, std::string>>* out);

// The decoded value of the first pair named `name` of a raw query; "" when
// there is none or ParseQuery refuses the query.
std::string QueryValue(std::string_view raw, std::string_view name);

// True for a host on this machine: "localhost" in any case, or an IP literal
// (bracketed or not) in 127.0.0.0/8, IPv4-mapped 127.0.0.0/8 or ::1.
bool IsLoopback(std::string_view host);

// Why a plain http address is refused: only a loopback host may be reached
// without TLS. Callers wrap it with the address it concerns.
extern const base::Error ErrPlainRemote;

}  // namespace urlx
