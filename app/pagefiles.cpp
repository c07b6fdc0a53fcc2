#include "app/pagefiles.h"

namespace app {

namespace {

constexpr std::string_view kIndex = R"(<!doctype html>
<html lang="ru">
<head>
<meta charset="utf-8">
<title>Tavrin</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<style>
  html, body { margin: 0; height: 100%; background: #232a38; color: #f0f3fa;
               font: 16px system-ui, sans-serif; }
  main { display: flex; flex-direction: column; align-items: center; justify-content: center; height: 100%; gap: 8px; }
  h1 { margin: 0; font-size: 40px; letter-spacing: 1px; }
  p { margin: 0; opacity: .7; }
</style>
</head>
<body>
<main>
  <h1>Tavrin</h1>
  <p>Tavrin Desktop <span id="version"></span></p>
  <p id="hub"></p>
</main>
<script>
  // The stand-in page shows that calls and events reach the application.
  (async () => {
    const t = window.tavrin;
    if (!t) return;
    const hub = document.getElementById('hub');
    const show = (s) => { hub.textContent = s.url + ': ' + s.state + (s.reason ? ' (' + s.reason + ')' : ''); };
    t.on('hub:status', show);
    try {
      const info = await t.call('Info');
      document.getElementById('version').textContent = info.version;
      show(await t.call('HubStatus'));
    } catch (e) {
      hub.textContent = String(e.message || e);
    }
  })();
</script>
</body>
</html>
)";

}  // namespace

bool pageFile(std::string_view path, PageFile* out) {
  if (path == "/" || path == "/index.html") {
    *out = PageFile{kIndex, "text/html; charset=utf-8"};
    return true;
  }
  return false;
}

platform::shell::Handler pageFiles() {
  return [](const platform::shell::Request& r) {
    if (r.method != "GET" && r.method != "HEAD") return platform::shell::Response::Text(405, "method not allowed");
    PageFile f;
    if (!pageFile(r.path, &f)) return platform::shell::Response::Text(404, "404 page not found\n");
    platform::shell::Response resp;
    resp.Set("Content-Type", std::string(f.contentType));
    resp.Set("X-Content-Type-Options", "nosniff");
    resp.Set("Cache-Control", "no-cache");
    resp.body = std::string(f.body);
    return resp;
  };
}

}  // namespace app
