// What tests read of a player: whether its window is open, and the stream
// link it accepted.
#pragma once

#include <string>

#include "client/player/player.h"

namespace player {

class PlayerProbe {
 public:
  static bool isOpen(Player& p) { return p.isOpen(); }
  static std::string link(Player& p) { return p.link(); }
};

}  // namespace player
