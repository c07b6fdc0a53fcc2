// The page's first frame is its first screen: the page's document carries
// the answers of the calls the page makes before its first screen, so the
// page reads them while its script starts instead of waiting for the bridge.
// The answers are the calls' own (the dispatcher's JSON texts); one that is
// missing the page asks for as usual.
#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/log.h"
#include "platform/shell/shell.h"

namespace app {

namespace shell = platform::shell;

// The calls whose answers the document carries: the six records of the
// page's boot, the library move and the library's three.
inline constexpr std::array<std::string_view, 10> kFirstCalls = {
    "Info",        "Settings", "HubStatus", "Account",        "PublishState",
    "UpdateState", "LibraryMove", "Library", "InstalledGames", "Downloads"};

// The id of the element that carries them.
inline constexpr std::string_view kFirstAnswersID = "first-answers";

// The document with the answers put in before the end of its head, as the
// element <script type="application/json" id="first-answers"> holding one
// JSON object of method name to answer (data, not script: the content
// policy stays as it is). Every "<" of it is written as \u003c, so no text of
// an answer can end the element. A document without the end of a head, or
// no answers, leaves the document as it is.
std::string documentWithAnswers(std::string_view document,
                                const std::vector<std::pair<std::string, std::string>>& answers);

struct FirstAnswers {
  shell::CallHandler calls;  // answers the page's calls (the dispatcher)
  // Runs a task on a thread of its own.
  std::function<void(std::function<void()>)> run;
  // How long the document waits for the answers; those not ready by then
  // are left out and the page asks for them itself.
  base::Duration limit = std::chrono::seconds(1);
  // Called before the first answer is taken.
  std::function<void()> taking;
  base::Logger log;  // tells of a document that went without some answers
};

// The route of the page's document ("/" and "/index.html" by GET): the next
// handler's document with the answers of kFirstCalls (a failed call is left
// out), taken on a thread of o.run, in the order of kFirstCalls; every other
// request goes to the next handler as it is.
shell::Handler withFirstAnswers(FirstAnswers o, shell::Handler next);

// Events the page could miss while it starts: those sent after its document
// took its answers and before its script listens. The page listens before
// it makes its first call, so on that call they are sent once more (the
// last of each name, in the order they were last sent); from then on events
// go out only once.
class startEvents {
 public:
  using Send = std::function<void(const std::string& name, const std::string& json)>;
  // The document takes its answers: events from here on are kept.
  void Open();
  // Sends one event, keeping it while the page starts.
  void Emit(const std::string& name, const std::string& json, const Send& send);
  // The page has called: the kept events go out once more.
  void Called(const Send& send);

 private:
  // Held while an event is sent, so that one sent again never overtakes a
  // newer one of its name.
  std::mutex mu_;
  bool open_ = false;
  std::vector<std::pair<std::string, std::string>> kept_;
};

}  // namespace app
