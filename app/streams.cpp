// Streams, the vote site and the player window. Their page methods are the
// areas' own, bound to the states in the method table (methods.cpp); each
// makes its own time limit on a background context and answers the page's
// error codes. Here: the picture store's test settings, and the player's
// saved option and the raw messages of its window.
#include "app/service.h"

#include <string_view>

#include "app/run.h"

#include "client/player/player.h"
#include "pkg/base/unicode.h"

namespace app {

// ---- test settings of the picture store ----

streampics::Options picturesForTests(const char* entries, const char* caFile) {
  streampics::Options o;
  if (!entries || !*entries) return o;
  std::string_view rest = entries;
  while (!rest.empty()) {
    size_t cut = rest.find(';');
    std::string_view e = base::TrimSpace(rest.substr(0, cut));
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    // HOST:PORT:ADDR:PORT with ADDR the loopback address
    size_t a = e.find(':');
    size_t b = a == std::string_view::npos ? a : e.find(':', a + 1);
    if (b == std::string_view::npos || e.substr(b + 1).find("127.0.0.1:") != 0) continue;
    o.connectTo.emplace_back(e);
  }
  if (!o.connectTo.empty() && caFile && *caFile) o.caFile = caFile;
  return o;
}

// ---- player ----

void AppService::applyPlayerOptions(const settings::Settings& s) { player->ApplyOptions(s.PlayerOnTop); }

void AppService::onWindowMessage(shell::WindowID from, const std::string& message,
                                 const shell::MessageOrigin& origin) {
  player::Origin o{origin.origin, origin.topOrigin, origin.isMainFrame};
  player->OnWindowMessage(from, message, &o);
}

}  // namespace app
