// Helpers of the account package that its tests reach directly.
#pragma once

#include <string>
#include <string_view>

namespace account {

// The link's QR code (error correction M, 4 pixels per module, a quiet zone
// of 4 modules) as "data:image/png;base64,..."; empty when it cannot be made.
std::string qrDataURL(const std::string& link);

// Standard Base64 with padding.
std::string base64Encode(std::string_view data);

// The device text from a host name and a system name.
std::string deviceName(const std::string& host, const std::string& system);

// The parts of an absolute address, split the way the sign-in checks need.
struct urlParts {
  std::string scheme;    // lower case
  std::string opaque;    // "scheme:text" without a slash after the colon
  bool userInfo = false;  // "user@" before the host
  std::string host;      // with its port, as written
  std::string path;      // percent-decoded
  std::string rawQuery;  // after the first "?", as written
  bool fragment = false;  // a "#" was present
};

// False when the text does not parse as an address.
bool parseURL(std::string_view text, urlParts* out);

}  // namespace account
