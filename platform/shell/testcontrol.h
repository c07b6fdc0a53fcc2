// The control socket of the application's test build: on a Unix socket the
// running app evaluates scripts in its windows, takes pictures of them,
// answers the pickers and reports its windows and trays. Only the test
// build of the program links it.
#pragma once

#include <functional>
#include <string>

#include "pkg/base/error.h"
#include "platform/shell/shell.h"

namespace platform::shell {

// Listens on a new Unix socket at path (only this user may connect) and
// answers one request per connection. The client sends "eval\n<script>"
// (runs the script in the first window made, the main window),
// "evalin\n<id>\n<script>" (the script in that window), "shot\n<png path>"
// (a picture of the first window's page), "tray\n" (the trays' titles and
// menu labels), "windows\n" (the open windows' ids and addresses) or
// "pick\n<path>" (the answer of the next file or folder picker), then closes
// its sending side; the answer is "ok\n<value as JSON>" or "err\n<message>".
// Anything already at path (a file, a link, a socket) is refused and left
// as it is. *stop closes the socket and removes it, if it is still the one
// made here.
base::Error StartTestControl(App& app, const std::string& path, std::function<void()>* stop);

}  // namespace platform::shell
