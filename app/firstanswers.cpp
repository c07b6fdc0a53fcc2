/*
 * Puts the results of a fixed list of calls into the HTML page as it is served, and replays events
 * that fire while the page starts. A page request opens the event window, then a task collects
 * answers while the request waits up to a limit and splices in what is ready. From then on each
 * event is both sent and kept, until the first call through pageCalls sends the kept ones again
 * and closes the window.
 */
#include "app/firstanswers.h"

#include <condition_variable>
#include <memory>

#include "app/methods.h"

namespace app {

std::string documentWithAnswers(std::string_view document,
                                const std::vector<std::pair<std::string, std::string>>& answers) {
  const size_t head = document.find("</head>");
  // Without a closing head tag there is no place to insert, so the text comes back unchanged.
  if (head == std::string_view::npos || answers.empty()) return std::string(document);
  std::string data = "{";
  for (const auto& [name, json] : answers) {
    // A size above 1 means an entry already follows the opening brace, so two answers give
    // {"A":1,"B":2}.
    if (data.size() > 1) data += ',';
    data += '"';
    data += name;
    data += "\":";
    data += json;
  }
  data += '}';
  std::string out;
  out.reserve(document.size() + data.size() + 128);
  out.append(document.substr(0, head));
  out += "<script type=\"application/json\" id=\"";
  out += kFirstAnswersID;
  out += "\">";
  // A "<" stands only inside JSON strings, where \u003c reads the same.
  for (char c : data) {
    if (c == '<')
      out += "\\u003c";
    else
      out += c;
  }
  out += "</script>\n  ";
  out.append(document.substr(head));
  return out;
}

namespace {

// The answers the document's task has taken so far.
struct taken {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> answers;
  bool done = false;
};

}  // namespace

shell::Handler withFirstAnswers(FirstAnswers o, shell::Handler next) {
  auto opts = std::make_shared<const FirstAnswers>(std::move(o));
  return [opts, next = std::move(next)](const shell::Request& r) {
    shell::Response resp = next(r);
    if (r.method != "GET" || (r.path != "/" && r.path != "/index.html") || resp.status != 200) return resp;
    // Shared ownership, because after a timeout the task may still be writing here when this
    // request has returned.
    auto t = std::make_shared<taken>();
    // Must come before the task starts: an event sent after an answer was taken would otherwise
    // not be kept.
    if (opts->taking) opts->taking();
    opts->run([t, calls = opts->calls] {
      for (std::string_view name : kFirstCalls) {
        shell::CallResult c = calls(MethodID(name), "[]");
        // Locked only after the call returns, so a slow call doesn't hold up the waiting request.
        std::lock_guard l(t->mu);
        if (c.ok) t->answers.emplace_back(std::string(name), std::move(c.json));
      }
      {
        std::lock_guard l(t->mu);
        t->done = true;
      }
      t->cv.notify_all();
    });
    std::vector<std::pair<std::string, std::string>> answers;
    bool done;
    {
      std::unique_lock l(t->mu);
      done = t->cv.wait_for(l, opts->limit, [&] { return t->done; });
      // Copied, not moved, since a late task can still append to the original.
      answers = t->answers;
    }
    if (!done)
      opts->log.Warn("страница открыта без части первых ответов",
                     {{"ready", static_cast<int64_t>(answers.size())}, {"of", static_cast<int64_t>(kFirstCalls.size())}});
    resp.body = documentWithAnswers(resp.body, answers);
    return resp;
  };
}

void startEvents::Open() {
  std::lock_guard l(mu_);
  open_ = true;
  kept_.clear();
}

void startEvents::Emit(const std::string& name, const std::string& json, const Send& send) {
  std::lock_guard l(mu_);
  if (open_) {
    // Erasing before appending moves a repeated name to the end: a, b, a is kept as b, a.
    std::erase_if(kept_, [&](const auto& e) { return e.first == name; });
    kept_.emplace_back(name, json);
  }
  send(name, json);
}

void startEvents::Called(const Send& send) {
  std::lock_guard l(mu_);
  if (!open_) return;
  open_ = false;
  // The mutex is held and not recursive, so send must not call back into this object.
  for (const auto& [name, json] : kept_) send(name, json);
  kept_.clear();
}

}  // namespace app

namespace app {

shell::Handler AppService::withPageDocument(shell::Handler next) {
  FirstAnswers o;
  o.calls = Dispatcher(*this);
  o.run = [this](std::function<void()> f) { spawn(std::move(f)); };
  o.taking = [this] { pageStart.Open(); };
  o.log = log;
  return withFirstAnswers(std::move(o), std::move(next));
}

// The document's own calls use a separate Dispatcher, so they don't close the window; only calls
// arriving here do.
shell::CallHandler AppService::pageCalls() {
  return [this, calls = Dispatcher(*this)](uint32_t id, const std::string& argsJSON) {
    pageStart.Called([this](const std::string& name, const std::string& json) {
      if (shell::App* a = app.load()) a->Emit(name, json);
    });
    return calls(id, argsJSON);
  };
}

}  // namespace app
