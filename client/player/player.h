// The player window: a second window of the application that shows the
// hub's player page ("/embed/...") of one stream, reused for the next stream,
// optionally kept on top, and closed when its page asks (by the raw window
// message "tavrin:open-stream") to open the stream on its platform in the
// default browser.
//
// The service holds one Player, given the shell, the hub address, the
// interface language, the saved always-on-top choice, the browser opener and
// the log (Deps). The page method OpenStream is the Player's own (the
// service's method table binds it to it); the service applies the saved
// settings with ApplyOptions and hands the shell's raw window messages to
// OnWindowMessage.
//
// Locking: one mutex guards the window, the accepted link and the time of
// the last accepted request. It is held while talking to the shell, never
// across openURL or the closing of the window. The window's closing hook runs
// on the shell's UI thread and never waits for that mutex (a shell call made
// under it may be waiting for the UI thread): it queues the closed window,
// which the next holder of the mutex forgets.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/urlx/urlx.h"
#include "platform/shell/shell.h"

namespace player {

inline constexpr const char* kOpenStreamMessage = "tavrin:open-stream";
inline constexpr base::Duration kAskInterval = std::chrono::seconds(3);

// Who posted a raw message: the address of the posting document and of the
// top document, and whether it was the main frame.
struct Origin {
  std::string Origin;
  std::string TopOrigin;
  bool IsMainFrame = false;
};

struct Deps {
  // The shell's application; null until it is created.
  std::function<platform::shell::App*()> app;
  // The hub's base address, without a trailing slash.
  std::string hubURL;
  // The interface language, "en" or "ru".
  std::function<std::string()> lang;
  // The saved settings' playerOnTop (read when a window is created).
  std::function<bool()> playerOnTop;
  // Opens an address in the default browser.
  std::function<base::Error(const std::string& url)> openURL;
  base::Logger log;
  base::Clock* clock = nullptr;
};

// The window title for a stream name: control characters split the name
// into pieces joined by single blanks, blanks trimmed, at most 80
// characters, then " — Tavrin"; "Tavrin" alone for an empty name.
std::string Title(std::string_view name);
// The player address: the query's "lang" set to the language, "app" set to
// "1" when the stream link was accepted and removed otherwise, keys sorted.
std::string Address(urlx::URL u, const std::string& lang, bool linkAccepted);

class Player {
 public:
  explicit Player(Deps deps);
  ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // Opens the player window on the hub's player page of the stream, or turns
  // the open one to it. Fails with "invalid".
  base::Error OpenStream(const std::string& embed, const std::string& name, const std::string& link);
  // Sets the open window's always-on-top.
  void ApplyOptions(bool playerOnTop);
  // The raw window-message handler; a null origin counts as absent.
  void OnWindowMessage(platform::shell::WindowID window, const std::string& message, const Origin* origin);

  struct core;

 private:
  friend class PlayerProbe;
  // Whether a player window is open, and its accepted link.
  bool isOpen();
  std::string link();

  std::shared_ptr<core> c_;
};

}  // namespace player
