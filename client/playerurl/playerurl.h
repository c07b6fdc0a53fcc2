// Which addresses the player window may show, and which stream links may go
// to the default browser.
//
//   urlx::URL u;
//   if (playerurl::Check(hubURL + embed, hubURL, &u)) ...   // ErrPlayerURL
//   std::string link;
//   if (playerurl::BrowserLink(stream.URL, &link)) ...
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/urlx/urlx.h"

namespace playerurl {

// "этот адрес нельзя открыть в окне плеера".
extern const base::Error ErrPlayerURL;

// The player page policy: an https address with a host and no user
// information, on the same server as the https base (host names equal
// without regard to case, ports equal with a missing port counting as 443),
// whose path begins "/embed/" with something after it and holds no dot
// segment or escape (neither the decoded nor the escaped path, lower-cased,
// contains "..", "%2e", a backslash or "%5c"). The parsed address goes to out.
base::Error Check(std::string_view address, std::string_view base, urlx::URL* out);

// The browser link test: an https address with a host and no user
// information (blanks trimmed), written out again.
bool BrowserLink(std::string_view link, std::string* out);

}  // namespace playerurl
