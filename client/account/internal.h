// Helpers of the account package that its tests reach directly.
#pragma once

#include <string>
#include <string_view>

#include "pkg/urlx/urlx.h"

namespace account {

// The link's QR code (error correction M, 4 pixels per module, a quiet zone
// of 4 modules) as "data:image/png;base64,..."; empty when it cannot be made.
std::string qrDataURL(const std::string& link);

// The device text from a host name and a system name.
std::string deviceName(const std::string& host, const std::string& system);

// The parts of an absolute address, split the way the sign-in checks need.
using urlParts = urlx::URL;

// False when the text does not parse as an address.
inline bool parseURL(std::string_view text, urlParts* out) { return urlx::Parse(text, out); }


}  // namespace account
