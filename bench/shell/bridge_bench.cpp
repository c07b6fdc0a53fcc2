// Window shell benchmark: how long the window takes to answer while its page
// floods the bridge with the largest calls it takes. Needs a display: run it
// under xvfb-run (see README.md).
//
// For each kind of call (ASCII text, lone surrogates, one deep nesting) the
// page posts 30 calls of exactly the bridge's bound at once, each straight to
// the bridge's script as the page runtime would; meanwhile another thread
// asks the window for its list of windows over and over (what the test
// control socket's "windows" request does) and keeps the time of each answer.
// The kinds to run may be named on the command line.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/fnv.h"
#include "platform/shell/gtk.h"
#include "platform/shell/shell.h"

using namespace platform::shell;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

using base::Fnv1a;

constexpr int kCalls = 30;

constexpr const char* kPage = R"html(<!doctype html><html><head><meta charset="utf-8"></head>
<body>bridge bench<script>
const max = @MAX@;
const id = tavrin.methodID('Echo');
let seq = 1000000;
// One call's text of exactly max characters.
const text = (kind, n) => {
  const head = '{"seq":' + n + ',"id":' + id + ',"args":[', tail = ']}';
  const room = max - head.length - tail.length;
  if (kind === 'ascii') return head + '"' + 'x'.repeat(room - 2) + '"' + tail;
  if (kind === 'surrogates') return head + '"' + '\ud800'.repeat(room - 2) + '"' + tail;
  const half = Math.floor(room / 2);
  return head + '['.repeat(half) + ']'.repeat(half) + ' '.repeat(room - 2 * half) + tail;
};
window.flood = (kind, count) => setTimeout(() => {
  const answers = {};
  let left = count;
  const t0 = performance.now();
  const on = (e) => {
    const got = JSON.parse(e.detail);
    if (got[0] < 1000000) return;
    const a = JSON.parse(got[1]);
    const key = a.ok ? 'ok' : a.error;
    answers[key] = (answers[key] || 0) + 1;
    if (--left > 0) return;
    document.removeEventListener('tavrin:answer', on);
    tavrin.call('Done', {kind, answers, ms: performance.now() - t0});
  };
  document.addEventListener('tavrin:answer', on);
  for (let i = 0; i < count; i++)
    document.dispatchEvent(new CustomEvent('tavrin:call', {detail: text(kind, ++seq)}));
}, 0);
tavrin.call('Ready');
</script></body></html>)html";

double Ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> kinds(argv + 1, argv + argc);
  if (kinds.empty()) kinds = {"ascii", "surrogates", "deep"};
  AppOptions ao;
  ao.id = "app.tavrin.bench";
  auto app = NewGtkApp(ao);
  App* a = app.get();
  std::mutex mu;
  bool ready = false;
  json done;
  std::string page = kPage;
  page.replace(page.find("@MAX@"), 5, std::to_string(kMaxCallText));
  app->SetAssets([&](const Request& r) {
    if (r.path != "/index.html") return Response::Text(404, "not found");
    Response resp = Response::Text(200, page);
    resp.Set("Content-Type", "text/html; charset=utf-8");
    return resp;
  });
  app->Bind([&](uint32_t id, const std::string& args) -> CallResult {
    std::lock_guard lk(mu);
    if (id == Fnv1a("main.AppService.Ready")) ready = true;
    if (id == Fnv1a("main.AppService.Done")) done = json::parse(args).at(0);
    return {true, "true", ""};
  });
  WindowOptions wo;
  wo.name = "main";
  wo.title = "bridge bench";
  wo.url = "/index.html";
  wo.bridge = true;
  Window* w = app->NewWindow(wo);
  int rc = 0;
  std::thread driver;
  app->OnStartup([&](base::Context) {
    driver = std::thread([&] {
      auto waitFor = [&](auto cond) {
        for (auto end = std::chrono::steady_clock::now() + 5min; std::chrono::steady_clock::now() < end;) {
          {
            std::lock_guard lk(mu);
            if (cond()) return true;
          }
          std::this_thread::sleep_for(10ms);
        }
        return false;
      };
      // The window's answers, asked one after another until stop holds.
      auto answers = [&](auto stop) {
        std::vector<double> ms;
        while (true) {
          {
            std::lock_guard lk(mu);
            if (stop()) break;
          }
          auto t = std::chrono::steady_clock::now();
          WindowListJSON(*a);
          ms.push_back(Ms(std::chrono::steady_clock::now() - t));
          std::this_thread::sleep_for(2ms);
        }
        std::sort(ms.begin(), ms.end());
        return ms;
      };
      auto report = [](const char* what, const std::vector<double>& ms, const std::string& more) {
        if (ms.empty()) return;
        printf("%-28s worst %7.1f ms  median %6.1f ms  (%zu answers)%s\n", what, ms.back(), ms[ms.size() / 2],
               ms.size(), more.c_str());
      };
      if (!waitFor([&] { return ready; })) {
        fprintf(stderr, "bridge_bench: the page did not start\n");
        rc = 1;
        a->Quit();
        return;
      }
      const auto idleEnd = std::chrono::steady_clock::now() + 1s;
      report("idle", answers([&] { return std::chrono::steady_clock::now() > idleEnd; }), "");
      for (const std::string& kind : kinds) {
        {
          std::lock_guard lk(mu);
          done = nullptr;
        }
        EvaluateScript(*a, w->ID(), std::string("flood('") + kind + "', " + std::to_string(kCalls) + "); 0");
        auto ms = answers([&] { return !done.is_null(); });
        std::string more;
        {
          std::lock_guard lk(mu);
          more = "  flood " + std::to_string(int(done["ms"].get<double>())) + " ms, answered " + done["answers"].dump();
        }
        report((std::to_string(kCalls) + " x 4 Mi " + kind).c_str(), ms, more);
      }
      a->Quit();
    });
  });
  if (base::Error e = app->Run()) {
    fprintf(stderr, "bridge_bench: %s\n", e.Message().c_str());
    rc = 1;
  }
  if (driver.joinable()) driver.join();
  return rc;
}
