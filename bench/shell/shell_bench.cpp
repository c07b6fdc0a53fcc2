// Window shell benchmark: start-up to the page's first call answered, and
// the round trip of 1,000 small calls from the page (one after another, then
// all at once). Needs a display: run it under xvfb-run (see README.md).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "pkg/base/fnv.h"
#include "platform/shell/shell.h"

using namespace platform::shell;
using json = nlohmann::json;

namespace {

using base::Fnv1a;

// Timestamps sent to the host are timeOrigin plus now(), which is milliseconds since the Unix
// epoch, while the two loops need only now() differences. The sequential loop awaits each call
// before sending the next; the parallel one starts all n calls before awaiting any. Done goes last
// because it carries the finished r.
constexpr const char* kPage = R"html(<!doctype html><html><head><meta charset="utf-8"></head>
<body>bench<script>
(async () => {
  const r = {domReady: performance.timeOrigin + performance.now()};
  await tavrin.call('First');
  r.firstAnswered = performance.timeOrigin + performance.now();
  const n = 1000;
  let t = performance.now();
  for (let i = 0; i < n; i++) await tavrin.call('Small', i, 'x');
  r.sequentialMs = performance.now() - t;
  t = performance.now();
  const all = [];
  for (let i = 0; i < n; i++) all.push(tavrin.call('Small', i, 'x'));
  await Promise.all(all);
  r.parallelMs = performance.now() - t;
  r.n = n;
  await tavrin.call('Done', r);
})();
</script></body></html>)html";

// Gives the same unit and epoch as the page's timestamps, so the two can be subtracted. A steady
// clock has no such shared origin.
double EpochMs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
}

}  // namespace

int main() {
  auto t0 = std::chrono::system_clock::now();
  AppOptions ao;
  ao.id = "app.tavrin.bench";
  auto app = NewGtkApp(ao);
  App* a = app.get();
  json result;
  app->SetAssets([](const Request& r) {
    if (r.path != "/index.html") return Response::Text(404, "not found");
    Response resp = Response::Text(200, kPage);
    resp.Set("Content-Type", "text/html; charset=utf-8");
    return resp;
  });
  app->Bind([&](uint32_t id, const std::string& args) -> CallResult {
    // Echoes the arguments back as the result, so the measured time is almost all call overhead.
    if (id == Fnv1a("main.AppService.Small")) return {true, args, ""};
    if (id == Fnv1a("main.AppService.Done")) {
      // The arguments arrive as a JSON array, and the page passes r as the only one. It is stored
      // before Quit, since main reads it once Run returns.
      result = json::parse(args).at(0);
      a->Quit();
    }
    return {};
  });
  WindowOptions wo;
  wo.name = "main";
  wo.title = "shell bench";
  wo.url = "/index.html";
  wo.bridge = true;
  app->NewWindow(wo);
  if (base::Error e = app->Run()) {
    fprintf(stderr, "shell_bench: %s\n", e.Message().c_str());
    return 1;
  }
  // Still null if the loop ended without a Done call.
  if (result.is_null()) {
    fprintf(stderr, "shell_bench: the page did not finish\n");
    return 1;
  }
  // With t0 at 5000 ms and domReady at 5240, the start-up line prints 240.0.
  double start = EpochMs(t0);
  int n = result["n"];
  printf("start-up to page ready:        %8.1f ms\n", result["domReady"].get<double>() - start);
  printf("start-up to first call answered: %6.1f ms\n", result["firstAnswered"].get<double>() - start);
  printf("%d calls one after another:  %8.1f ms (%.3f ms a call)\n", n, result["sequentialMs"].get<double>(),
         result["sequentialMs"].get<double>() / n);
  // This is total time divided by n, not the latency of one call, as the calls overlap.
  printf("%d calls at once:            %8.1f ms (%.3f ms a call)\n", n, result["parallelMs"].get<double>(),
         result["parallelMs"].get<double>() / n);
  return 0;
}
