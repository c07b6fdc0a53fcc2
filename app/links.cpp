// The check of links that the page asks to open in the browser.
#include "app/service.h"
#include "pkg/base/unicode.h"
#include "pkg/urlx/urlx.h"

namespace app {

bool browserLink(const std::string& link, std::string* address) {
  urlx::URL u;
  if (!urlx::Parse(base::TrimSpace(link), &u)) return false;
  if (u.scheme != "https" || u.Hostname().empty() || u.userInfo || !u.opaque.empty()) return false;
  *address = u.String();
  return true;
}

}  // namespace app
