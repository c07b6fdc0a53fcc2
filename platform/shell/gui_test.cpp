// The Linux window shell on a real (virtual) display. run_gui_test.sh starts
// it under xvfb-run inside a private session bus, with trayer as tray host,
// dunst as notification server and dbus-monitor recording Notify calls.
// ShellGtkNoDisplay runs without any display.
#include <arpa/inet.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <regex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "pkg/base/fnv.h"
#include "platform/shell/gtk.h"
#include "platform/shell/shell.h"
#include "platform/shell/testcontrol.h"
#include "tests/support/hangguard.h"
#include "tests/support/rawserver.h"
#include "tests/support/tempdir.h"

namespace platform::shell {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

using base::Fnv1a;

// Polls cond until it holds or the time (the hang guard) is up.
template <class F>
bool WaitFor(F cond, std::chrono::milliseconds limit = testsupport::kHangGuard) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string Output(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The whole run has a home of its own, with the desktop's download folder
// in it, so that a test can tell whether a view saved anything there. GLib
// reads these once, so they are set before any test runs.
class HomeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    home_ = std::make_unique<testsupport::TempDir>();
    const std::string& h = home_->path();
    std::filesystem::create_directories(h + "/.config");
    std::filesystem::create_directories(h + "/Downloads");
    testsupport::WriteFile(h + "/.config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
    setenv("HOME", h.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (h + "/.config").c_str(), 1);
    setenv("XDG_DOWNLOAD_DIR", (h + "/Downloads").c_str(), 1);
  }
  void TearDown() override { home_.reset(); }

 private:
  std::unique_ptr<testsupport::TempDir> home_;
};
::testing::Environment* const kHome = ::testing::AddGlobalTestEnvironment(new HomeEnvironment);

// The files in a folder and below it, as paths relative to it.
std::vector<std::string> FilesUnder(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (!it->is_directory(ec)) out.push_back(std::filesystem::relative(it->path(), dir, ec).string());
  return out;
}

// A loopback HTTP server for pages of another origin: each path has its
// answer (headers after the status line, then the body); any other path is
// answered 404. Two servers are two origins.
class PageServer {
 public:
  struct Page {
    std::string headers;  // "Content-Type: text/html\r\n..."
    std::string body;
  };
  std::string URL() const { return server_.URL(); }
  void Set(const std::string& path, Page p) {
    std::lock_guard lk(mu_);
    pages_[path] = std::move(p);
  }
  void HTML(const std::string& path, std::string body) {
    Set(path, {"Content-Type: text/html; charset=utf-8\r\n", std::move(body)});
  }
  // The first line of every request so far.
  std::vector<std::string> Lines() { return server_.Lines(); }

 private:
  // The answer to a request line "GET /path?query HTTP/1.1".
  std::string answer(const std::string& line) {
    std::string path;
    if (size_t sp = line.find(' '); sp != std::string::npos) path = line.substr(sp + 1, line.find(' ', sp + 1) - sp - 1);
    path = path.substr(0, path.find('?'));
    std::lock_guard lk(mu_);
    auto it = pages_.find(path);
    if (it == pages_.end()) return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    return "HTTP/1.1 200 OK\r\n" + it->second.headers + "Content-Length: " + std::to_string(it->second.body.size()) +
           "\r\nConnection: close\r\n\r\n" + it->second.body;
  }

  std::mutex mu_;
  std::map<std::string, Page> pages_;
  // Last: its thread answers from the pages above, and is joined first.
  testsupport::RawServer server_{[this](const std::string& line) { return answer(line); }};
};

// The lines below trayer's "panel" window in `xwininfo -root -tree`.
std::string PanelSubtree(const std::string& tree) {
  std::istringstream in(tree);
  std::string line, out;
  size_t indent = std::string::npos;
  while (std::getline(in, line)) {
    size_t ind = line.find_first_not_of(' ');
    if (indent == std::string::npos) {
      if (line.find("\"panel\": (\"panel\" \"trayer\")") != std::string::npos) indent = ind;
      continue;
    }
    if (ind == std::string::npos || ind <= indent) break;
    out += line + "\n";
  }
  return out;
}

// A 22x22 PNG in one colour, as the app's icon.
std::string TestIcon() {
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 22, 22);
  gdk_pixbuf_fill(p, 0x2f9e6bff);
  gchar* buf = nullptr;
  gsize size = 0;
  std::string out;
  if (gdk_pixbuf_save_to_buffer(p, &buf, &size, "png", nullptr, nullptr)) out.assign(buf, size);
  g_free(buf);
  g_object_unref(p);
  return out;
}

AppOptions TestOptions(std::string icon = "", std::shared_ptr<base::MemorySink> log = nullptr) {
  AppOptions o;
  o.id = "app.tavrin.test";
  o.iconPNG = std::move(icon);
  o.maxRequestBody = 1024;
  if (log) o.log = base::Logger(log);
  return o;
}

// Runs the app, with drive on a thread of its own once the loop runs (drive
// ends it with Quit).
// Kills (SIGKILL) every web process below this test process; how many.
int KillWebProcesses() {
  auto parentOf = [](pid_t pid) -> pid_t {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 1));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    return ppid;
  };
  int killed = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(e.path() / "comm");
    std::string c;
    std::getline(comm, c);
    if (c != "WebKitWebProces") continue;
    const pid_t pid = std::stoi(name);
    for (pid_t p = parentOf(pid); p > 1; p = parentOf(p)) {
      if (p != getpid()) continue;
      if (kill(pid, SIGKILL) == 0) killed++;
      break;
    }
  }
  return killed;
}

void RunDriven(App& app, const std::function<void()>& drive) {
  std::thread driver;
  app.OnStartup([&](base::Context) { driver = std::thread(drive); });
  base::Error err = app.Run();
  if (driver.joinable()) driver.join();
  ASSERT_FALSE(err) << err.Message();
}

std::string DataURL(const std::string& html) {
  gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(html.data()), html.size());
  std::string out = std::string("data:text/html;base64,") + b64;
  g_free(b64);
  return out;
}

// On the UI thread: the toplevel with that title.
GtkWidget* Toplevel(const std::string& title) {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
    if (t && title == t) found = GTK_WIDGET(l->data);
  }
  g_list_free(all);
  return found;
}


WindowOptions Win(std::string name, std::string url, bool bridge = false) {
  WindowOptions o;
  o.name = std::move(name);
  o.title = o.name;
  o.url = std::move(url);
  o.bridge = bridge;
  return o;
}

MenuItem Item(std::string label, std::function<void()> f) {
  MenuItem m;
  m.label = std::move(label);
  m.onClick = std::move(f);
  return m;
}

// The main page: exercises the runtime and reports what it saw with a last call.
constexpr const char* kMainPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>shell test</title></head>
<body style="background:#1d2a3a;color:#f0f0f0;font:24px sans-serif">
<h1>Tavrin shell test</h1><p id="state">running</p>
<script>
(async () => {
  const out = {};
  try {
    out.runtime = typeof window.tavrin;
    out.rawChannel = !!(window.webkit && window.webkit.messageHandlers.message);
    out.methodID = tavrin.methodID('Echo');
    out.echo = await tavrin.call('Echo', 1, 'two', {three: [3]}, null);
    try { await tavrin.call('Fail'); out.fail = 'resolved'; }
    catch (e) { out.fail = {isError: e instanceof Error, message: e.message}; }
    const got = new Promise((resolve) => {
      const off = tavrin.on('test:event', (v) => { off(); resolve(v); });
    });
    tavrin.on('test:event', () => { throw new Error('a failing listener'); });
    await tavrin.call('EmitPlease');
    out.event = await got;
    await tavrin.clipboard.set('clip \u2713');
    out.clip = await tavrin.clipboard.get();
    const r = await fetch('/echo?x=1&y=%20', {method: 'POST', body: 'hello body', headers: {'X-Test': 'yes'}});
    out.post = {status: r.status, type: r.headers.get('content-type'), answer: r.headers.get('x-answer'),
                body: await r.json()};
    const f = await fetch('/echo', {headers: {'X-Tavrin-Window': '999'}});
    out.forged = await f.json();
    out.guarded = (await fetch('/guarded')).status;
    out.missing = (await fetch('/missing')).status;
  } catch (e) {
    out.error = String(e && e.message || e);
  }
  document.getElementById('state').textContent = out.error ? 'failed' : 'passed';
  await tavrin.call('Report', out);
})();
</script></body></html>)html";

// The secondary page (shown from a data address, as the player shows the
// hub's page): no bridge; its requests to the page's origin, one with a
// body, are refused before they reach the asset chain; reports over the raw
// channel.
constexpr const char* kSecondPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"></head><body style="background:#402020">second
<script>
(async () => {
  const rep = {bridge: !!window.webkit.messageHandlers.bridge, runtime: typeof window.tavrin};
  const tryFetch = async (path, init) => {
    try { return (await fetch('tavrin://app' + path, init)).status; } catch (e) { return 'refused'; }
  };
  rep.guarded = await tryFetch('/guarded', {});
  rep.forged = await tryFetch('/echo', {headers: {'X-Tavrin-Window': '@MAIN@'}});
  rep.posted = await tryFetch('/echo', {method: 'POST', body: 'x'.repeat(1 << 20)});
  window.webkit.messageHandlers.message.postMessage(JSON.stringify(rep));
})();
</script></body></html>)html";

TEST(ShellGtkNoDisplay, RunFailsCleanly) {
  if (getenv("DISPLAY") || getenv("WAYLAND_DISPLAY")) GTEST_SKIP() << "a display is set";
  auto app = NewGtkApp(TestOptions());
  Window* w = app->NewWindow(Win("main", "/index.html", true));
  ASSERT_NE(w, nullptr);
  w->Show();
  EXPECT_FALSE(w->IsVisible());
  EXPECT_EQ(app->PickPath(PickOptions{}), "");
  EXPECT_TRUE(app->SetClipboard("x"));
  // No display, and on the test's private bus no notification server can start.
  auto n = app->NewNotifier();
  EXPECT_TRUE(n->Start());
  EXPECT_TRUE(n->Send("n1", "title", "body"));
  bool started = false;
  app->OnStartup([&](base::Context) { started = true; });
  base::Error err = app->Run();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("display"), std::string::npos) << err.Message();
  EXPECT_FALSE(started);
  EXPECT_FALSE(PrimaryWorkArea().found);
}

// What a notification carries is text: markup in it is escaped, and bytes
// that are not UTF-8 are replaced, so the server shows what was sent.
TEST(ShellGtkNoDisplay, NotificationTextIsEscaped) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"Lineage II — Interlude", "Lineage II — Interlude"},
      {"<a href=\"https://evil.example/\">sign in</a>", "&lt;a href=&quot;https://evil.example/&quot;&gt;sign in&lt;/a&gt;"},
      {"<b>bold</b> & 'quoted'", "&lt;b&gt;bold&lt;/b&gt; &amp; &apos;quoted&apos;"},
      {"&amp; stays visible", "&amp;amp; stays visible"},
      {"<img src=x>", "&lt;img src=x&gt;"},
      {"bad \xff\xfe bytes", "bad \xef\xbf\xbd\xef\xbf\xbd bytes"},
      {"cut \xe2\x80", "cut \xef\xbf\xbd\xef\xbf\xbd"},
      {std::string("nul\0after", 9), "nul\xef\xbf\xbd" "after"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NotificationText(c.in), c.out) << c.in;
}

// The test control socket removes nothing to make room: whatever is at its
// path stays as it is, and at the end it removes only the socket it made.
TEST(ShellGtkNoDisplay, TestControlRefusesAPathItDidNotMake) {
  testsupport::TempDir dir;
  auto app = NewGtkApp(TestOptions());
  auto bound = [](const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  };
  testsupport::WriteFile(dir / "target", "precious");
  const std::string file = dir / "file", link = dir / "link", dangling = dir / "dangling", sock = dir / "sock";
  testsupport::WriteFile(file, "precious");
  ASSERT_EQ(::symlink((dir / "target").c_str(), link.c_str()), 0);
  ASSERT_EQ(::symlink((dir / "missing").c_str(), dangling.c_str()), 0);
  const int other = bound(sock);
  for (const std::string& path : {file, link, dangling, sock}) {
    std::function<void()> stop;
    EXPECT_TRUE(StartTestControl(*app, path, &stop)) << path;
    EXPECT_FALSE(stop);
  }
  ::close(other);
  EXPECT_EQ(ReadFile(file), "precious");
  EXPECT_EQ(ReadFile(dir / "target"), "precious");
  struct stat st;
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::lstat(dangling.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_NE(::lstat((dir / "missing").c_str(), &st), 0);
  ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));

  // A free path: the socket is made for this user only, answers and goes at the end.
  const std::string fresh = dir / "ctl";
  std::function<void()> stop;
  ASSERT_FALSE(StartTestControl(*app, fresh, &stop));
  ASSERT_EQ(::lstat(fresh.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u);
  int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", fresh.c_str());
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::write(c, "what\n", 5), 5);
  ::shutdown(c, SHUT_WR);
  char buf[64];
  ssize_t n = ::read(c, buf, sizeof buf);
  ::close(c);
  EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0), "err\nunknown request");
  stop();
  EXPECT_NE(::lstat(fresh.c_str(), &st), 0);

  // A file put in the socket's place meanwhile is not removed.
  ASSERT_FALSE(StartTestControl(*app, fresh, &stop));
  ASSERT_EQ(::unlink(fresh.c_str()), 0);
  testsupport::WriteFile(fresh, "precious");
  stop();
  EXPECT_EQ(ReadFile(fresh), "precious");
}

// What the handlers saw, written from worker and UI threads.
struct Seen {
  std::mutex mu;
  json report;
  bool reported = false;
  std::string raw;
  WindowID rawFrom = 0;
  std::string rawOrigin;
  std::vector<Request> requests;
  std::atomic<int> activated{0};
  std::string activatedID;
  std::vector<std::string> order;
  bool handlerOnUI = false;
};

TEST(ShellGtkGUI, PageCallsEventsAssetsTrayNotifications) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "no display (run through run_gui_test.sh)";
  std::string artifacts = getenv("TAVRIN_ARTIFACTS") ? getenv("TAVRIN_ARTIFACTS") : "build/dev/artifacts";
  std::string notifyLog = getenv("TAVRIN_NOTIFY_LOG") ? getenv("TAVRIN_NOTIFY_LOG") : "";

  std::string icon = TestIcon();
  ASSERT_FALSE(icon.empty());
  auto log = std::make_shared<base::MemorySink>();
  auto app = NewGtkApp(TestOptions(icon, log));
  App* a = app.get();
  Seen seen;

  WindowID mainID = 0;
  app->Bind([&](uint32_t id, const std::string& args) -> CallResult {
    {
      std::lock_guard lk(seen.mu);
      seen.handlerOnUI = seen.handlerOnUI || a->OnUIThread();
    }
    if (id == Fnv1a("main.AppService.Echo"))
      return {true, json{{"id", id}, {"args", json::parse(args)}}.dump(), ""};
    if (id == Fnv1a("main.AppService.Fail")) return {false, "null", "boom: \"quoted\" ✗"};
    if (id == Fnv1a("main.AppService.EmitPlease")) {
      a->Emit("test:event", R"({"n":42,"s":"ü"})");
      return {};
    }
    if (id == Fnv1a("main.AppService.Report")) {
      std::lock_guard lk(seen.mu);
      seen.report = json::parse(args).at(0);
      seen.reported = true;
      return {};
    }
    return {false, "null", "unknown method"};
  });
  app->SetAssets([&](const Request& r) -> Response {
    {
      std::lock_guard lk(seen.mu);
      seen.requests.push_back(r);
    }
    if (r.path == "/index.html") {
      Response resp = Response::Text(200, kMainPage);
      resp.Set("Content-Type", "text/html; charset=utf-8");
      return resp;
    }
    if (r.path == "/guarded") {
      // What the request guard does: only the main window's view passes.
      if (r.Get(kWindowHeader) != std::to_string(mainID)) return Response::Text(403, "forbidden");
      return Response::Text(200, "ok");
    }
    if (r.path == "/echo") {
      int count = 0;
      for (const Header& h : r.headers)
        if (strcasecmp(h.name.c_str(), kWindowHeader) == 0) count++;
      Response resp = Response::Text(201, json{{"method", r.method},
                                               {"path", r.path},
                                               {"query", r.query},
                                               {"body", r.body},
                                               {"test", r.Get("X-Test")},
                                               {"window", r.Get(kWindowHeader)},
                                               {"windowHeaders", count}}
                                              .dump());
      resp.Set("Content-Type", "application/json");
      resp.Set("X-Answer", "ok");
      return resp;
    }
    return Response::Text(404, "not found");
  });
  app->OnRawMessage([&](WindowID from, const std::string& text, const MessageOrigin& origin) {
    std::lock_guard lk(seen.mu);
    seen.raw = text;
    seen.rawOrigin = origin.origin;
    seen.rawFrom = from;
  });

  WindowOptions mo = Win("main", "/index.html", true);
  mo.title = "Tavrin shell test";
  mo.width = 900;
  mo.height = 600;
  mo.minWidth = 400;
  mo.minHeight = 300;
  mo.background = "#1d2a3a";
  Window* main = app->NewWindow(mo);
  mainID = main->ID();
  std::string secondPage = kSecondPage;
  secondPage.replace(secondPage.find("@MAIN@"), 6, std::to_string(mainID));
  const std::string secondURL = DataURL(secondPage);
  WindowOptions so = Win("player", secondURL);
  so.allowAddress = [secondURL](const std::string& a) { return a == secondURL; };
  so.width = 320;
  so.height = 200;
  Window* second = app->NewWindow(so);
  EXPECT_NE(main->ID(), second->ID());
  EXPECT_EQ(main->Name(), "main");

  Tray* tray = app->NewTray();
  tray->SetTooltip("Tavrin shell test tray");
  MenuItem sep;
  sep.separator = true;
  tray->SetMenu({Item("Open", [] {}), sep, Item("Quit", [a] { a->Quit(); })});
  tray->OnClick([] {});

  std::thread driver;
  base::Context startCtx = base::Context::Background();
  bool ctxDoneAtShutdown = false;
  app->OnStartup([&](base::Context ctx) {
    startCtx = ctx;
    {
      std::lock_guard lk(seen.mu);
      seen.order.push_back("startup");
    }
    driver = std::thread([&] {
      // 1. The main page's round trips.
      EXPECT_TRUE(WaitFor([&] {
        std::lock_guard lk(seen.mu);
        return seen.reported;
      })) << "the main page never reported";
      // 2. The secondary page's raw report.
      EXPECT_TRUE(WaitFor([&] {
        std::lock_guard lk(seen.mu);
        return !seen.raw.empty();
      })) << "the second page never reported";

      // 3. A picture of the main page.
      std::string png = artifacts + "/shell-main.png";
      base::Error se = SaveSnapshotPNG(*a, mainID, png);
      EXPECT_FALSE(se) << se.Message();
      EXPECT_EQ(ReadFile(png).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
      auto [state, ee] = EvaluateScript(*a, mainID, "document.getElementById('state').textContent");
      EXPECT_FALSE(ee) << ee.Message();
      EXPECT_EQ(state, "\"passed\"");

      // 4. The tray icon is embedded in trayer: below trayer's panel window
      //    sits a window of our class, named with the tray's text.
      bool embedded = WaitFor(
          [&] {
            std::string sub = PanelSubtree(Output("xwininfo -root -tree 2>/dev/null"));
            return sub.find("(\"app.tavrin.test\"") != std::string::npos &&
                   sub.find("\"Tavrin shell test tray\"") != std::string::npos;
          });
      EXPECT_TRUE(embedded) << Output("xwininfo -root -tree 2>&1");

      // 5. Notifications: the Notify call reaches the server; the same id
      //    replaces the earlier one; the default action comes back.
      auto n = a->NewNotifier();
      n->SetActionLabel("Open the test app");
      n->OnActivated([&](const std::string& id) {
        std::lock_guard lk(seen.mu);
        seen.activatedID = id;
        seen.activated++;
      });
      base::Error ne = n->Start();
      EXPECT_FALSE(ne) << ne.Message();
      ne = n->Send("n1", "Tavrin test", "first body");
      EXPECT_FALSE(ne) << ne.Message();
      ne = n->Send("n1", "Tavrin test", "second body");
      EXPECT_FALSE(ne) << ne.Message();
      if (!notifyLog.empty()) {
        EXPECT_TRUE(WaitFor([&] { return ReadFile(notifyLog).find("second body") != std::string::npos; }))
            << ReadFile(notifyLog);

        // The second Notify names the first one's server id as the one it replaces.
        std::string log = ReadFile(notifyLog);
        size_t at = log.rfind("member=Notify");
        ASSERT_NE(at, std::string::npos);
        size_t u = log.find("uint32 ", at);
        ASSERT_NE(u, std::string::npos);
        EXPECT_NE(std::stoul(log.substr(u + 7)), 0u) << log.substr(at, 400);
        // The activating button carries the label it was given.
        EXPECT_NE(log.find("string \"Open the test app\""), std::string::npos) << log.substr(at, 600);
      }
      if (system("command -v dunstctl >/dev/null 2>&1") == 0) {
        WaitFor([&] { return Output("dunstctl count displayed").find('1') != std::string::npos; });
        EXPECT_EQ(system("dunstctl action 0 >/dev/null 2>&1"), 0);
        EXPECT_TRUE(WaitFor([&] { return seen.activated > 0; })) << "no activation";
        std::lock_guard lk(seen.mu);
        EXPECT_EQ(seen.activatedID, "n1");
      }
      // A name from the hub with markup in it reaches the server as text.
      ne = n->Send("n2", "Tavrin <i>test</i>", "<a href=\"https://evil.example/\">Project</a> & co");
      EXPECT_FALSE(ne) << ne.Message();
      if (!notifyLog.empty()) {
        const std::string escaped = "string \"&lt;a href=&quot;https://evil.example/&quot;&gt;Project&lt;/a&gt; &amp; co\"";
        EXPECT_TRUE(WaitFor([&] { return ReadFile(notifyLog).find("Project") != std::string::npos; }));
        const std::string sent = ReadFile(notifyLog);
        EXPECT_NE(sent.find(escaped), std::string::npos) << sent;
        EXPECT_NE(sent.find("string \"Tavrin &lt;i&gt;test&lt;/i&gt;\""), std::string::npos) << sent;
        EXPECT_EQ(sent.find("<a href"), std::string::npos) << sent;
      }
      EXPECT_FALSE(n->Stop());

      // 6. Work area, windows.
      WorkArea wa = PrimaryWorkArea();
      EXPECT_TRUE(wa.found);
      EXPECT_GT(wa.width, 0);
      EXPECT_GT(wa.height, 0);

      EXPECT_TRUE(second->IsVisible());
      second->Hide();
      EXPECT_FALSE(second->IsVisible());
      second->Show();
      EXPECT_TRUE(second->IsVisible());
      second->SetTitle("second, retitled");
      second->SetAlwaysOnTop(true);
      main->Focus();
      EXPECT_TRUE(WaitFor([&] { return main->IsFocused(); })) << "main never got the focus";

      std::atomic<int> asked{0}, closed{0};
      second->OnClosing([&] { return ++asked == 1; });  // refuses once
      second->OnClosed([&] { closed++; });
      second->Close();
      EXPECT_EQ(asked, 1);
      EXPECT_EQ(closed, 0);
      EXPECT_TRUE(second->IsVisible());
      second->Close();
      EXPECT_EQ(asked, 2);
      EXPECT_TRUE(WaitFor([&] { return closed == 1; }));
      second->Show();  // a closed window ignores what it is told
      EXPECT_FALSE(second->IsVisible());

      // The shell's own records reach the app's logger.
      a->Emit("test:broken", "{not json");
      EXPECT_TRUE(WaitFor([&] { return log->Text().find("shell: event test:broken dropped") != std::string::npos; }))
          << log->Text();

      // The main window hides instead of closing; the app keeps running.
      main->OnClosing([&] {
        main->Hide();
        return true;
      });
      main->Close();
      EXPECT_FALSE(main->IsVisible());
      a->RunOnUIAndWait([&] { EXPECT_TRUE(a->OnUIThread()); });
      EXPECT_FALSE(startCtx.Done());
      a->Quit();
    });
  });
  app->OnShutdown([&] {
    std::lock_guard lk(seen.mu);
    seen.order.push_back("shutdown");
    ctxDoneAtShutdown = startCtx.Done();
  });

  base::Error err = app->Run();
  if (driver.joinable()) driver.join();
  ASSERT_FALSE(err) << err.Message();

  std::lock_guard lk(seen.mu);
  EXPECT_EQ(seen.order, (std::vector<std::string>{"startup", "shutdown"}));
  EXPECT_TRUE(ctxDoneAtShutdown);
  EXPECT_FALSE(seen.handlerOnUI);

  // What the main page saw.
  const json& r = seen.report;
  EXPECT_FALSE(r.contains("error")) << r.dump(2);
  EXPECT_EQ(r.value("runtime", ""), "object");
  EXPECT_EQ(r.value("rawChannel", true), false);
  EXPECT_EQ(r.value("methodID", 0u), Fnv1a("main.AppService.Echo"));
  EXPECT_EQ(r["echo"], json::parse(R"({"id":)" + std::to_string(Fnv1a("main.AppService.Echo")) +
                                   R"(,"args":[1,"two",{"three":[3]},null]})"));
  EXPECT_EQ(r["fail"], json::parse(R"({"isError":true,"message":"boom: \"quoted\" ✗"})"));
  EXPECT_EQ(r["event"], json::parse(R"({"n":42,"s":"ü"})"));
  EXPECT_EQ(r.value("clip", ""), "clip ✓");
  EXPECT_EQ(r["post"]["status"], 201);
  EXPECT_EQ(r["post"]["type"], "application/json");
  EXPECT_EQ(r["post"]["answer"], "ok");
  EXPECT_EQ(r["post"]["body"]["method"], "POST");
  EXPECT_EQ(r["post"]["body"]["query"], "x=1&y=%20");
  EXPECT_EQ(r["post"]["body"]["body"], "hello body");
  EXPECT_EQ(r["post"]["body"]["test"], "yes");
  EXPECT_EQ(r["post"]["body"]["window"], std::to_string(mainID));
  // The page's own window-id header is replaced by the real one.
  EXPECT_EQ(r["forged"]["window"], std::to_string(mainID));
  EXPECT_EQ(r["forged"]["windowHeaders"], 1);
  EXPECT_EQ(r["guarded"], 200);
  EXPECT_EQ(r["missing"], 404);

  // What the secondary page saw: no bridge; none of its requests reached
  // the asset chain.
  EXPECT_EQ(seen.rawFrom, second->ID());
  EXPECT_EQ(seen.rawOrigin, secondURL);
  json s = json::parse(seen.raw, nullptr, false);
  ASSERT_FALSE(s.is_discarded()) << seen.raw;
  EXPECT_EQ(s["bridge"], false);
  EXPECT_EQ(s["runtime"], "undefined");
  for (const char* k : {"guarded", "forged", "posted"}) EXPECT_NE(s[k], 200) << k << ": " << s.dump();
  for (const Request& q : seen.requests) EXPECT_EQ(q.Get(kWindowHeader), std::to_string(mainID)) << q.path;
}

// A page's hostile script: takes over a window's intrinsics that a script
// of the shell might use to build or send its message (Object.prototype.toJSON,
// JSON.stringify, Object.defineProperty, Function.prototype.call) and keeps
// what passes through them: the key names of every object in seen, any "key"
// member in stolen. tamper(w).realStringify is the untouched JSON.stringify.
constexpr const char* kTamperJS = R"js(
const tamper = (w) => {
  const t = {seen: [], stolen: [], realStringify: w.JSON.stringify};
  const realDefine = w.Object.defineProperty;
  const look = (v) => {
    if (!v || typeof v !== 'object') return;
    t.seen.push(Object.keys(v).join(','));
    if (typeof v.key === 'string') t.stolen.push(v.key);
  };
  realDefine(w.Object.prototype, 'toJSON', {
    value: function () { look(this); return this; }, writable: true, configurable: true});
  w.JSON.stringify = function (...a) { look(a[0]); return Reflect.apply(t.realStringify, this, a); };
  w.Object.defineProperty = function (...a) { look(a[0]); look(a[2]); return Reflect.apply(realDefine, this, a); };
  w.Function.prototype.call = function (self, ...a) { look(self); a.forEach(look); return Reflect.apply(this, self, a); };
  return t;
};
)js";

// The main view shows only the page: no foreign address, no frame of another
// origin, no drop; and only the page's top frame may call. A frame of the
// page that takes over the page's intrinsics and its own learns no key and
// cannot call.
constexpr const char* kTrustPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>trust</title><script>
window.innerReady = new Promise((resolve) => { window.setInnerReady = resolve; });
window.pageCalled = new Promise((resolve) => { window.setPageCalled = resolve; });
window.ownFrame = new Promise((resolve) => { window.innerDone = resolve; });
</script></head><body>
<iframe id="own" src="/inner.html"></iframe>
<iframe id="foreign" src="@FOREIGN@"></iframe>
<script>
window.marker = 'first page';
const raw = async (via, what) => {
  try {
    const answer = JSON.parse(await via.postMessage(JSON.stringify({id: @ECHO@, args: [what]})));
    return answer.ok ? 'called' : answer.error;
  } catch (e) { return 'threw: ' + e; }
};
(async () => {
  const out = {};
  const handlers = window.webkit && window.webkit.messageHandlers;
  out.keyless = handlers && handlers.bridge ? await raw(handlers.bridge, 'keyless') : 'no handler';
  const blank = document.createElement('iframe');
  document.body.append(blank);
  const inBlank = blank.contentWindow.webkit && blank.contentWindow.webkit.messageHandlers;
  out.blank = inBlank && inBlank.bridge ? await raw(inBlank.bridge, 'blank') : 'no handler';
  await window.innerReady;
  out.echo = await tavrin.call('Echo', 'page');
  window.setPageCalled();
  out.inner = await window.ownFrame;
  await tavrin.call('Report', out);
})();
</script></body></html>)html";

constexpr const char* kInnerPage = R"html(<!doctype html><html><body>inner<script>@TAMPER@
(async () => {
  const onPage = tamper(parent), own = tamper(window);
  parent.setInnerReady();
  await parent.pageCalled;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const b = handlers && handlers.bridge;
  const r = {runtime: typeof window.tavrin, answer: 'no handler', seen: onPage.seen.length > 0,
             stolen: onPage.stolen.concat(own.stolen)};
  try {
    if (b) {
      const a = JSON.parse(await b.postMessage(own.realStringify({id: @ECHO@, args: ['inner']})));
      r.answer = a.ok ? 'called' : a.error;
    }
    if (b && r.stolen.length) {
      const forged = own.realStringify({id: @ECHO@, args: ['forged'], key: r.stolen[0]});
      await Reflect.apply(Object.getPrototypeOf(b).postMessage, b, [forged]);
    }
  } catch (e) { r.error = String(e); }
  parent.innerDone(r);
})();
</script></body></html>)html";

TEST(ShellGtkGUI, MainViewShowsOnlyThePage) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "no display (run through run_gui_test.sh)";
  auto log = std::make_shared<base::MemorySink>();
  auto app = NewGtkApp(TestOptions("", log));
  App* a = app.get();
  const uint32_t echo = Fnv1a("main.AppService.Echo");
  // The foreign frame would call too; it must never load.
  const std::string foreign =
      DataURL("<script>window.webkit.messageHandlers.bridge.postMessage(JSON.stringify({id: " +
              std::to_string(echo) + ", args: ['foreign']}));</script>");
  std::mutex mu;
  std::vector<std::string> echoed;
  json report;
  bool reported = false;
  app->Bind([&](uint32_t id, const std::string& args) -> CallResult {
    std::lock_guard lk(mu);
    if (id == echo) {
      echoed.push_back(json::parse(args).at(0).get<std::string>());
      return {true, "\"echoed\"", ""};
    }
    if (id == Fnv1a("main.AppService.Report")) {
      report = json::parse(args).at(0);
      reported = true;
    }
    return {};
  });
  app->SetAssets([&](const Request& r) -> Response {
    std::string page = r.path == "/index.html" ? kTrustPage : r.path == "/inner.html" ? kInnerPage : "";
    if (page.empty()) return Response::Text(404, "not found");
    for (size_t at; (at = page.find("@ECHO@")) != std::string::npos;) page.replace(at, 6, std::to_string(echo));
    if (size_t at = page.find("@FOREIGN@"); at != std::string::npos) page.replace(at, 9, foreign);
    if (size_t at = page.find("@TAMPER@"); at != std::string::npos) page.replace(at, 8, kTamperJS);
    Response resp = Response::Text(200, page);
    resp.Set("Content-Type", "text/html; charset=utf-8");
    return resp;
  });
  WindowOptions mo = Win("main", "/index.html", true);
  mo.title = "trust main";
  Window* main = app->NewWindow(mo);
  const WindowID id = main->ID();
  auto refused = [&](const std::string& what) {
    return WaitFor([&] { return log->Text().find("shell: window main: " + what) != std::string::npos; });
  };

  RunDriven(*app, [&] {
    EXPECT_TRUE(WaitFor([&] {
      std::lock_guard lk(mu);
      return reported;
    })) << "the page never reported";
    EXPECT_TRUE(refused("data:text/html;base64,")) << log->Text();
    {
      std::lock_guard lk(mu);
      // Only the runtime's calls reached the service.
      EXPECT_EQ(echoed, std::vector<std::string>{"page"});
      // The page's own world has no handler of the shell's at all.
      EXPECT_EQ(report.value("keyless", ""), "no handler") << report.dump();
      EXPECT_EQ(report.value("blank", ""), "no handler") << report.dump();
      // The frame saw the page's call go through the intrinsics it took
      // over, and learnt no key from it.
      EXPECT_EQ(report["inner"], json::parse(R"({"runtime":"undefined","answer":"no handler","seen":true,"stolen":[]})"))
          << report.dump();
      EXPECT_FALSE(std::regex_search(report.dump(), std::regex("[0-9a-f]{64}"))) << report.dump();
      EXPECT_EQ(report["echo"], "echoed");
    }

    // Told to show a foreign page (as a dropped link would), the view keeps its own.
    const size_t before = log->Text().size();
    main->SetURL(DataURL("<title>foreign</title>"));
    EXPECT_TRUE(WaitFor([&] { return log->Text().find(" refused", before) != std::string::npos; })) << log->Text();
    EXPECT_EQ(EvaluateScript(*a, id, "window.marker").first, "\"first page\"");
    EXPECT_EQ(EvaluateScript(*a, id, "location.href").first, "\"tavrin://app/index.html\"");

    // Nothing can be dropped on the view.
    bool dropTarget = true;
    a->RunOnUIAndWait([&] {
      GtkWidget* w = Toplevel("trust main");
      GtkWidget* view = w ? gtk_bin_get_child(GTK_BIN(w)) : nullptr;
      dropTarget = !view || gtk_drag_dest_get_target_list(view) != nullptr ||
                   gtk_drag_dest_find_target(view, nullptr, nullptr) != GDK_NONE;
    });
    EXPECT_FALSE(dropTarget);
    a->Quit();
  });
}

// A call the bridge cannot take, too long or nested too deep for its
// script, or with text that is not UTF-16 (a lone surrogate, as it is or
// escaped), is answered with an error (no call reaches the service), so that
// the page's promise settles; the bridge goes on taking calls after them.
// The bound holds for the call as the bridge writes it out again: a lone
// surrogate grows to six characters there, and 1e9 to ten.
constexpr const char* kHardCallsPage = R"html(<!doctype html><html><body>hard calls<script>
(async () => {
  const out = {};
  const settle = async (...args) => {
    try { await tavrin.call('Echo', ...args); return 'resolved'; } catch (e) { return e.message; }
  };
  // A call written by the page itself, straight to the bridge's script.
  const direct = (seq, args) => new Promise((resolve) => {
    document.addEventListener('tavrin:answer', function on(e) {
      const got = JSON.parse(e.detail);
      if (got[0] !== seq) return;
      document.removeEventListener('tavrin:answer', on);
      const answer = JSON.parse(got[1]);
      resolve(answer.ok ? 'resolved' : answer.error);
    });
    const detail = '{"seq":' + seq + ',"id":' + tavrin.methodID('Echo') + ',"args":[' + args + ']}';
    document.dispatchEvent(new CustomEvent('tavrin:call', {detail}));
  });
  out.longest = await settle('x'.repeat(@LONGEST@));
  out.tooLong = await settle('x'.repeat(@LONGEST@ + 1));
  out.deep = await direct(1000000, '['.repeat(60000) + ']'.repeat(60000));
  let deep = [];
  for (let i = 0; i < 60000; i++) deep = [deep];
  out.deepFromTheRuntime = (await settle(deep)) !== 'resolved';
  out.lone = await direct(1000001, '"' + '\ud800'.repeat(1 << 20) + '"');
  out.loneEscaped = await direct(1000002, '"a\\udc00b"');
  out.backslash = await direct(1000003, '"\\\\ud800"');
  out.pair = await direct(1000004, '"\ud83d\ude00","\\ud83d\\ude00"');
  out.grows = await direct(1000005, Array(@GROWS@).fill('1e9').join(','));
  out.after = await settle('after');
  await tavrin.call('Report', out);
})();
</script></body></html>)html";

TEST(ShellGtkGUI, CallsTheBridgeCannotTakeAreAnswered) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "no display (run through run_gui_test.sh)";
  auto app = NewGtkApp(TestOptions());
  std::mutex mu;
  std::vector<std::string> echoed;  // each call's arguments
  json report;
  bool reported = false;
  app->Bind([&](uint32_t id, const std::string& args) -> CallResult {
    std::lock_guard lk(mu);
    if (id == Fnv1a("main.AppService.Echo")) echoed.push_back(args);
    if (id == Fnv1a("main.AppService.Report")) {
      report = json::parse(args).at(0);
      reported = true;
    }
    return {true, "true", ""};
  });
  // The longest argument whose call, {"seq":1,"id":<id>,"args":["..."]},
  // still fits the bound.
  const size_t frame = std::string(R"({"seq":1,"id":)").size() + std::to_string(Fnv1a("main.AppService.Echo")).size() +
                       std::string(R"(,"args":[""]})").size();
  const std::string longest = std::to_string(kMaxCallText - frame);
  app->SetAssets([&](const Request& r) -> Response {
    if (r.path != "/index.html") return Response::Text(404, "not found");
    std::string page = kHardCallsPage;
    for (size_t at; (at = page.find("@LONGEST@")) != std::string::npos;) page.replace(at, 9, longest);
    page.replace(page.find("@GROWS@"), 7, std::to_string(kMaxCallText / 8));
    Response resp = Response::Text(200, page);
    resp.Set("Content-Type", "text/html; charset=utf-8");
    return resp;
  });
  app->NewWindow(Win("main", "/index.html", true));
  RunDriven(*app, [&] {
    EXPECT_TRUE(WaitFor([&] {
      std::lock_guard lk(mu);
      return reported;
    })) << "a call's promise never settled";
    {
      std::lock_guard lk(mu);
      EXPECT_EQ(report, json::parse(R"({"longest":"resolved","tooLong":"call_too_large","deep":"bad_call",
                                        "deepFromTheRuntime":true,"lone":"bad_call","loneEscaped":"bad_call",
                                        "backslash":"resolved","pair":"resolved","grows":"call_too_large",
                                        "after":"resolved"})"))
          << report.dump();
      // The calls that resolved reached the service, nothing else.
      EXPECT_EQ(echoed.size(), 4u);
      if (echoed.size() == 4) {
        EXPECT_EQ(echoed[0].size(), kMaxCallText - frame + std::string(R"([""])").size());
        EXPECT_EQ(echoed[1], R"(["\\ud800"])");
        EXPECT_EQ(echoed[2], "[\"\U0001F600\",\"\U0001F600\"]");
        EXPECT_EQ(echoed[3], R"(["after"])");
      }
    }
    app->Quit();
  });
}

// A view without the bridge: only its main frame's page has the raw
// channel, which says who posted from what the page cannot change; a frame
// of another origin in it that takes over its own intrinsics learns no key
// and gets nothing through; each load of the page has a key of its own; and
// the main frame goes only where the window's options allow.
TEST(ShellGtkGUI, SecondaryViewKnowsWhoPosted) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "no display (run through run_gui_test.sh)";
  auto log = std::make_shared<base::MemorySink>();
  auto app = NewGtkApp(TestOptions("", log));
  App* a = app.get();
  PageServer hub, other;
  const std::string page = hub.URL() + "/embed/x";
  auto fill = [&](std::string html) {
    for (auto [mark, value] : {std::pair<std::string, std::string>{"@PAGE@", page}, {"@FRAME@", other.URL() + "/frame"}})
      for (size_t at; (at = html.find(mark)) != std::string::npos;) html.replace(at, mark.size(), value);
    return html;
  };
  other.HTML("/frame", fill(std::string("<script>") + kTamperJS + R"js(
const t = tamper(window);
const tried = [];
const handlers = window.webkit && window.webkit.messageHandlers;
const h = handlers && handlers.message;
if (h) { h.postMessage('tavrin:open-stream'); tried.push('handler'); }
document.dispatchEvent(new CustomEvent('tavrin:message', {detail: 'tavrin:open-stream'}));
try {
  top.document.dispatchEvent(new CustomEvent('tavrin:message', {detail: 'tavrin:open-stream'}));
  tried.push('top document');
} catch (e) {}
if (h && t.stolen.length) {
  const forged = t.realStringify({key: t.stolen[0], text: 'tavrin:open-stream', origin: '@PAGE@', main: true});
  Reflect.apply(Object.getPrototypeOf(h).postMessage, h, [forged]);
  tried.push('forged');
}
top.postMessage(t.realStringify({tried, stolen: t.stolen}), '*');
</script>)js"));
  hub.HTML("/embed/x", fill(std::string("<title>player page</title><script>") + kTamperJS + R"js(
window.mine = tamper(window);
window.frameReport = null;
addEventListener('message', (e) => {
  window.frameReport = e.data;
  window.webkit.messageHandlers.message.postMessage('main done');
});
window.webkit.messageHandlers.message.postMessage('main hello');
</script><iframe src="@FRAME@"></iframe>)js"));
  struct Got {
    std::string text;
    MessageOrigin from;
  };
  std::mutex mu;
  std::vector<Got> got;
  app->OnRawMessage([&](WindowID, const std::string& text, const MessageOrigin& from) {
    std::lock_guard lk(mu);
    got.push_back({text, from});
  });
  WindowOptions po = Win("player", page);
  po.allowAddress = [page](const std::string& address) { return address == page; };
  Window* player = app->NewWindow(po);
  const WindowID id = player->ID();
  auto count = [&](const std::string& text) {
    std::lock_guard lk(mu);
    return std::count_if(got.begin(), got.end(), [&](const Got& g) { return g.text == text; });
  };

  RunDriven(*app, [&] {
    for (int load = 1; load <= 2; load++) {
      SCOPED_TRACE("load " + std::to_string(load));
      if (load == 2) EvaluateScript(*a, id, "location.reload(); 0");
      EXPECT_TRUE(WaitFor([&] { return count("main done") == load; })) << "the frame never reported";
      EXPECT_EQ(count("main hello"), load);
      const std::string frame = EvaluateScript(*a, id, "window.frameReport").first;
      EXPECT_EQ(json::parse(frame, nullptr, false), json::parse(R"("{\"tried\":[],\"stolen\":[]}")")) << frame;
      const std::string mine = EvaluateScript(*a, id, "window.mine.stolen").first;
      EXPECT_EQ(mine, "[]");
      std::lock_guard lk(mu);
      EXPECT_EQ(got.size(), size_t(2 * load));  // the main frame's, and nothing of the frame's
      for (const Got& g : got) {
        EXPECT_TRUE(g.text == "main hello" || g.text == "main done") << g.text;
        EXPECT_EQ(g.from.origin, page) << g.text;
        EXPECT_EQ(g.from.topOrigin, page) << g.text;
        EXPECT_TRUE(g.from.isMainFrame) << g.text;
        EXPECT_FALSE(std::regex_search(g.text, std::regex("[0-9a-f]{64}"))) << g.text;
      }
    }
    // A main frame led elsewhere stays where it was.
    player->SetURL(DataURL("<title>elsewhere</title>"));
    EXPECT_TRUE(WaitFor([&] { return log->Text().find("shell: window player: data:") != std::string::npos; }))
        << log->Text();
    EXPECT_EQ(EvaluateScript(*a, id, "document.title").first, "\"player page\"");
    a->Quit();
  });
}

// On the UI thread: the web view of the toplevel with that title.
GtkWidget* ViewOf(const std::string& title) {
  GtkWidget* w = Toplevel(title);
  return w ? gtk_bin_get_child(GTK_BIN(w)) : nullptr;
}

// On the UI thread: whether a menu is shown anywhere.
bool MenuShown() {
  bool shown = false;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
    if (gtk_widget_get_visible(GTK_WIDGET(l->data)) && child && GTK_IS_MENU(child)) shown = true;
  }
  g_list_free(all);
  return shown;
}

// On the UI thread: a click of that button at (x, y) in the widget, as the
// pointer would give it.
void Click(GtkWidget* w, int x, int y, guint button) {
  GdkWindow* gw = gtk_widget_get_window(w);
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gw));
  for (GdkEventType t : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* e = gdk_event_new(t);
    e->button.window = GDK_WINDOW(g_object_ref(gw));
    e->button.send_event = TRUE;
    e->button.time = GDK_CURRENT_TIME;
    e->button.x = x;
    e->button.y = y;
    e->button.button = button;
    gdk_event_set_device(e, gdk_seat_get_pointer(seat));
    gtk_main_do_event(e);
    gdk_event_free(e);
  }
}

void RightClick(GtkWidget* w, int x, int y) { Click(w, x, y, 3); }

void LeftClick(GtkWidget* w, int x, int y) { Click(w, x, y, 1); }

// Counts the views' context-menu requests, whatever their handlers answer.
struct MenuRequests {
  std::mutex mu;
  std::map<gpointer, int> count;
  gulong hook = 0;
  guint signal = 0;

  void Install(GtkWidget* view) {
    signal = g_signal_lookup("context-menu", G_OBJECT_TYPE(view));
    hook = g_signal_add_emission_hook(
        signal, 0,
        [](GSignalInvocationHint*, guint n, const GValue* params, gpointer self) -> gboolean {
          auto* m = static_cast<MenuRequests*>(self);
          std::lock_guard lk(m->mu);
          if (n > 0) m->count[g_value_get_object(&params[0])]++;
          return TRUE;
        },
        this, nullptr);
  }
  void Remove() {
    if (hook) g_signal_remove_emission_hook(signal, hook);
  }
  int Of(gpointer view) {
    std::lock_guard lk(mu);
    return count[view];
  }
};

// The player's main frame stays on the pages its options allow: neither the
// page nor one of its frames (after a click in it) sends it to a local
// document (about:, data:, blob:), which no response policy would see. A
// frame's own empty document still works.
TEST(ShellGtkGUI, PlayerMainFrameStaysOnItsPage) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "no display (run through run_gui_test.sh)";
  auto log = std::make_shared<base::MemorySink>();
  auto app = NewGtkApp(TestOptions("", log));
  App* a = app.get();
  PageServer hub, other;
  other.HTML("/frame",
             "<body style='margin:0;height:100vh' onclick=\"top.location = 'about:blank'\">frame</body>");
  hub.HTML("/embed/x", "<title>embed</title><body style='margin:0'>"
                       "<iframe id=frame style='position:absolute;left:0;top:0;width:200px;height:200px;border:0' src='" +
                           other.URL() + "/frame'></iframe><iframe id=blank style='margin-top:220px'></iframe></body>");
  const std::string embed = hub.URL() + "/embed/x";
  WindowOptions po = Win("player", embed);
  po.title = "local player";
  po.width = po.height = 400;
  po.allowAddress = [prefix = hub.URL() + "/embed/"](const std::string& u) { return u.starts_with(prefix); };
  Window* player = app->NewWindow(po);
  const WindowID id = player->ID();

  RunDriven(*app, [&] {
    ASSERT_TRUE(WaitFor([&] {
      return EvaluateScript(*a, id, "document.readyState === 'complete' && document.title").first == "\"embed\"";
    }));
    const struct {
      const char* name;
      const char* script;  // run by the page; none: a click in the frame
      const char* refused;
    } cases[] = {
        {"about:blank", "location.href = 'about:blank'", "about:blank"},
        {"about:srcdoc", "location.href = 'about:srcdoc'", "about:srcdoc"},
        {"data:", "location.href = 'data:text/html,<title>data</title>'", "data:text/html"},
        {"blob:", "location.href = URL.createObjectURL(new Blob(['<title>blob</title>'], {type: 'text/html'}))",
         "blob:"},
        {"the frame, after a click", nullptr, "about:blank"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      if (EvaluateScript(*a, id, "location.href").first != json(embed).dump()) {
        player->SetURL(embed);  // the case before took it away
        ASSERT_TRUE(WaitFor([&] {
          return EvaluateScript(*a, id, "document.readyState === 'complete' && document.title").first == "\"embed\"";
        }));
      }
      const size_t before = log->Text().size();
      if (c.script) {
        EvaluateScript(*a, id, std::string(c.script) + "; 0");
      } else {
        a->RunOnUIAndWait([&] {
          if (GtkWidget* v = ViewOf("local player")) LeftClick(v, 50, 50);
        });
      }
      EXPECT_TRUE(WaitFor([&] {
        return log->Text().find(std::string("shell: window player: ") + c.refused, before) != std::string::npos ||
               EvaluateScript(*a, id, "location.href").first != json(embed).dump();
      })) << log->Text();
      EXPECT_EQ(EvaluateScript(*a, id, "location.href").first, json(embed).dump());
      EXPECT_EQ(EvaluateScript(*a, id, "document.title").first, "\"embed\"");
    }
    EXPECT_EQ(EvaluateScript(*a, id,
                             "const d = document.getElementById('blank').contentDocument;"
                             "d.body.textContent = 'written'; d.body.textContent")
                  .first,
              "\"written\"");
    a->Quit();
  });
}

// The player's main frame shows only the page it was pinned to last, also
// where no response comes to check: a frame of that page going back in the
// joint history (to the page pinned before, which WebKit would take from its
// back/forward cache), or sending the top to an address whose load fails
// (WebKit's error page). Each is refused and logged, and the page stays.
TEST(ShellGtkGUI, PlayerMainFrameStaysOnThePagePinnedLast) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "no display (run through run_gui_test.sh)";
  auto log = std::make_shared<base::MemorySink>();
  auto app = NewGtkApp(TestOptions("", log));
  App* a = app.get();
  PageServer hub, other;
  testsupport::RawServer dead;  // takes the request and closes without an answer
  const std::string first = hub.URL() + "/embed/1", failing = dead.URL() + "/embed/9";
  hub.HTML("/embed/1", "<title>one</title>");
  other.HTML("/back", "<script>history.back();</script>");
  other.HTML("/away", "<script>top.location = '" + failing + "';</script>");
  std::mutex mu;
  std::string pinned = first;
  WindowOptions po = Win("player", first);
  po.allowAddress = [&](const std::string& u) {
    std::lock_guard lk(mu);
    return u == pinned;
  };
  Window* player = app->NewWindow(po);
  const WindowID id = player->ID();
  auto title = [&] {
    return EvaluateScript(*a, id, "document.readyState === 'complete' && document.title").first;
  };

  RunDriven(*app, [&] {
    ASSERT_TRUE(WaitFor([&] { return title() == "\"one\""; }));
    const struct {
      const char* page;
      const char* frame;
      std::string refused;
    } cases[] = {
        {"/embed/3", "/back", first},
        {"/embed/4", "/away", failing},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.frame);
      const std::string page = hub.URL() + c.page;
      hub.HTML(c.page, std::string("<title>pinned</title><iframe src='") + other.URL() + c.frame + "'></iframe>");
      {
        std::lock_guard lk(mu);
        pinned = page;
      }
      const size_t before = log->Text().size(), asked = other.Lines().size();
      player->SetURL(page);
      const std::string refusal = "shell: window player: " + c.refused + " refused";
      // Refused, or the frame has asked and the top has left the page.
      EXPECT_TRUE(WaitFor([&] {
        if (log->Text().find(refusal, before) != std::string::npos) return true;
        if (other.Lines().size() == asked) return false;
        const std::string t = title();
        return t != "false" && t != "\"pinned\"";
      })) << log->Text();
      EXPECT_EQ(EvaluateScript(*a, id, "location.href").first, json(page).dump());
      EXPECT_EQ(title(), "\"pinned\"");
      EXPECT_NE(log->Text().find(refusal, before), std::string::npos) << log->Text();
    }
    a->Quit();
  });
}

// Neither view saves a file, and neither opens WebKit's own menu on a right
// click (Back, Reload, "Download Linked File").
TEST(ShellGtkGUI, ViewsSaveNothingAndOpenNoMenu) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "no display (run through run_gui_test.sh)";
  const std::string downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  const std::string home = g_get_home_dir();
  ASSERT_EQ(downloads, home + "/Downloads");
  ASSERT_TRUE(FilesUnder(downloads).empty());
  auto log = std::make_shared<base::MemorySink>();
  auto app = NewGtkApp(TestOptions("", log));
  App* a = app.get();
  const std::string attachment = "Content-Type: text/plain\r\nContent-Disposition: attachment; filename=\"planted.txt\"\r\n";
  PageServer hub;
  hub.HTML("/embed/page", "<title>embed</title><p>player page</p>");
  hub.Set("/embed/file", {attachment, "planted by the player page"});
  app->SetAssets([&](const Request&) -> Response {
    Response resp = Response::Text(200, "<!doctype html><title>own</title><p>main page</p>");
    resp.Set("Content-Type", "text/html");
    return resp;
  });
  WindowOptions mo = Win("main", "/index.html", true);
  mo.title = "downloads main";
  mo.width = mo.height = 300;
  mo.x = 10;
  mo.y = 10;
  Window* main = app->NewWindow(mo);
  WindowOptions po = Win("player", hub.URL() + "/embed/page");
  po.title = "downloads player";
  po.width = po.height = 300;
  po.x = 400;
  po.y = 10;
  po.allowAddress = [prefix = hub.URL() + "/embed/"](const std::string& u) { return u.starts_with(prefix); };
  Window* player = app->NewWindow(po);
  MenuRequests menus;

  RunDriven(*app, [&] {
    const struct {
      Window* w;
      const char* title;
      const char* page;
      const char* file;
    } views[] = {{main, "downloads main", "\"own\"", nullptr}, {player, "downloads player", "\"embed\"", "'/embed/file'"}};
    for (const auto& v : views) {
      SCOPED_TRACE(v.title);
      ASSERT_TRUE(WaitFor([&] { return EvaluateScript(*a, v.w->ID(), "document.title").first == v.page; }));
      // An answer to be saved as a file (the main view reaches only the
      // page's own files, which WebKit does not save).
      if (v.file) {
        const size_t before = log->Text().size();
        EvaluateScript(*a, v.w->ID(), std::string("location.href = ") + v.file + "; 0");
        EXPECT_TRUE(WaitFor([&] {
          return !FilesUnder(downloads).empty() ||
                 log->Text().find("shell: window player: download of " + hub.URL() + "/embed/file refused", before) !=
                     std::string::npos;
        })) << log->Text();
        EXPECT_EQ(FilesUnder(downloads), std::vector<std::string>{});
        EXPECT_EQ(EvaluateScript(*a, v.w->ID(), "document.title").first, v.page);
      }

      // A right click on the page.
      gpointer view = nullptr;
      a->RunOnUIAndWait([&] {
        GtkWidget* w = ViewOf(v.title);
        view = w;
        if (!w) return;
        if (!menus.hook) menus.Install(w);
        RightClick(w, 100, 100);
      });
      ASSERT_NE(view, nullptr);
      EXPECT_TRUE(WaitFor([&] { return menus.Of(view) > 0; })) << "no context menu was asked for";
      bool shown = true;
      a->RunOnUIAndWait([&] { shown = MenuShown(); });
      EXPECT_FALSE(shown);
    }
    for (const std::string& f : FilesUnder(home))
      EXPECT_EQ(ReadFile(home + "/" + f).find("planted by"), std::string::npos) << f;
    a->RunOnUIAndWait([&] { menus.Remove(); });
    a->Quit();
  });
}

// The main window asks to start maximised and restores to its placement; a
// body larger than a route takes is refused before it reaches the chain.
TEST(ShellGtkGUI, MainWindowMaximisedAndBodiesCapped) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "no display (run through run_gui_test.sh)";
  auto app = NewGtkApp(TestOptions());
  App* a = app.get();
  std::atomic<int> reached{0};
  app->SetAssets([&](const Request& r) -> Response {
    if (r.path != "/index.html") reached++;
    Response resp = Response::Text(200, r.path == "/index.html" ? "<!doctype html><title>max</title>" : "ok");
    resp.Set("Content-Type", "text/html");
    return resp;
  });
  WindowOptions mo = Win("main", "/index.html", true);
  mo.title = "maximised main";
  mo.maximised = true;
  mo.x = 40;
  mo.y = 30;
  mo.width = 700;
  mo.height = 500;
  Window* main = app->NewWindow(mo);
  const WindowID id = main->ID();
  RunDriven(*app, [&] {
    EXPECT_TRUE(WaitFor([&] { return EvaluateScript(*a, id, "document.title").first == "\"max\""; }));
    bool maximised = false;
    a->RunOnUIAndWait([&] {
      GtkWidget* w = Toplevel("maximised main");
      maximised = w && gtk_window_is_maximized(GTK_WINDOW(w));
    });
    EXPECT_TRUE(maximised);
    // What the window asked of the desktop: maximised, and (no window
    // manager runs here) the restored placement as its geometry.
    const std::string state = Output("xprop -name 'maximised main' _NET_WM_STATE");
    EXPECT_NE(state.find("_NET_WM_STATE_MAXIMIZED_VERT"), std::string::npos) << state;
    EXPECT_NE(state.find("_NET_WM_STATE_MAXIMIZED_HORZ"), std::string::npos) << state;
    const std::string geometry = Output("xwininfo -name 'maximised main'");
    EXPECT_NE(geometry.find("Absolute upper-left X:  40\n"), std::string::npos) << geometry;
    EXPECT_NE(geometry.find("Absolute upper-left Y:  30\n"), std::string::npos) << geometry;
    EXPECT_NE(geometry.find("Width: 700\n"), std::string::npos) << geometry;
    EXPECT_NE(geometry.find("Height: 500\n"), std::string::npos) << geometry;

    // Large bodies: refused at the cap, never read whole.
    EvaluateScript(*a, id, R"(
      const big = new Uint8Array(32 << 20);
      Promise.all(Array.from({length: 8}, () =>
        fetch('/sink', {method: 'POST', body: big}).then((r) => r.status, (e) => String(e))))
        .then((all) => { window.statuses = all; });
      0)");
    std::string got;
    EXPECT_TRUE(WaitFor([&] {
      got = EvaluateScript(*a, id, "window.statuses || null").first;
      return !got.empty() && got != "null";
    })) << got;
    EXPECT_EQ(got, json(std::vector<int>(8, 413)).dump());
    EXPECT_EQ(reached, 0);
    a->Quit();
  });
}

// A web process that dies takes the page with it: the view loads the page
// again, and it runs once more.
TEST(ShellGtkGUI, AViewWhoseWebProcessDiesLoadsItsPageAgain) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "no display (run through run_gui_test.sh)";
  auto app = NewGtkApp(TestOptions());
  App* a = app.get();
  std::atomic<int> loads{0};
  app->SetAssets([&](const Request& r) -> Response {
    if (r.path == "/index.html") loads++;
    Response resp = Response::Text(200, "<!doctype html><title>again</title>");
    resp.Set("Content-Type", "text/html");
    return resp;
  });
  const WindowID id = app->NewWindow(Win("main", "/index.html", true))->ID();
  RunDriven(*app, [&] {
    const auto shown = [&] { return EvaluateScript(*a, id, "document.title + (window.marker || '')").first; };
    EXPECT_TRUE(WaitFor([&] { return shown() == "\"again\""; }));
    EvaluateScript(*a, id, "window.marker = ' before'; 0");
    EXPECT_EQ(shown(), "\"again before\"");
    const int before = loads;
    EXPECT_GT(KillWebProcesses(), 0);
    EXPECT_TRUE(WaitFor([&] { return shown() == "\"again\""; })) << shown();
    EXPECT_GT(loads.load(), before);
    a->Quit();
  });
}

// The loop also ends when the last window closes.
TEST(ShellGtkGUI, RunEndsWithTheLastWindow) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "no display (run through run_gui_test.sh)";
  auto app = NewGtkApp(TestOptions());
  app->SetAssets([](const Request&) { return Response::Text(200, "hello"); });
  Window* w = app->NewWindow(Win("only", "/"));
  std::vector<std::string> order;
  app->OnStartup([&](base::Context) {
    order.push_back("startup");
    w->Close();
  });
  w->OnClosed([&] { order.push_back("closed"); });
  app->OnShutdown([&] { order.push_back("shutdown"); });
  base::Error err = app->Run();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(order, (std::vector<std::string>{"startup", "closed", "shutdown"}));
}

}  // namespace
}  // namespace platform::shell
