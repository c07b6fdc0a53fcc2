// First-screen benchmark: the time from starting the real application
// (`tavrin` with its embedded page, against the dev hub) to the page's first
// screen, beside a bare WebKitGTK window that loads a one-line page, from its
// start to its first frame. Both are child processes started the same way;
// both times are read on the page's own clock (performance.timeOrigin plus
// the time of the animation frame) against the start of the child. Also
// prints the sizes of the page the application carries. Needs a display and
// a session bus: see README.md.
//
// The bare window also reports its second animation frame: WebKit serves the
// next frame only once the view's first frame has been composited, so that
// time bounds any page whose first screen waits for an asynchronous answer.
//
//   firstscreen_bench [--rounds=N] [--breakdown] [--against=PROGRAM]
//                                    the comparison (default 5 rounds); with
//                                    --breakdown, each start of the
//                                    application is shown step by step; with
//                                    --against, another build of the test
//                                    application starts in each round too,
//                                    the two taking turns at going first
//   firstscreen_bench --bare         the bare window (a child of the above)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "frontend/embed/pagefiles.h"

extern char** environ;

namespace {

using json = nlohmann::json;

double epochMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// ---- the bare window ----

// Posts its navigation start, its first animation frame, then the second.
constexpr const char* kBarePage =
    "<!doctype html><meta charset=utf-8><p>bare</p><script>const post = (v) => "
    "window.webkit.messageHandlers.frame.postMessage(v); post(performance.timeOrigin); requestAnimationFrame(() => { "
    "post(performance.timeOrigin + performance.now()); requestAnimationFrame(() => "
    "post(performance.timeOrigin + performance.now())); });</script>";

void onFrame(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer) {
  static int frames = 0;
  JSCValue* v = webkit_javascript_result_get_js_value(r);
  std::printf("%.3f\n", jsc_value_to_double(v));
  std::fflush(stdout);
  if (++frames == 3) gtk_main_quit();
}

int runBare() {
  gtk_init(nullptr, nullptr);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 1280, 800);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  g_signal_connect(ucm, "script-message-received::frame", G_CALLBACK(onFrame), nullptr);
  webkit_user_content_manager_register_script_message_handler(ucm, "frame");
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(ucm);
  gtk_container_add(GTK_CONTAINER(win), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kBarePage, "about:blank");
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}

// ---- children ----

struct Child {
  pid_t pid = -1;
  int out = -1;  // its standard output, when read
};

Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool readOut,
            const std::string& logPath = "/dev/null") {
  int fds[2] = {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (readOut) {
    if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawn_file_actions_addopen(&fa, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  Child c;
  if (posix_spawn(&c.pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) {
    std::fprintf(stderr, "firstscreen_bench: cannot start %s\n", args[0]);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  if (readOut) {
    close(fds[1]);
    c.out = fds[0];
  }
  return c;
}

// Reads the child's output until it holds a line matching re, within the time.
std::optional<std::smatch> readUntil(int fd, const std::regex& re, std::string* buf, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    std::smatch m;
    if (std::regex_search(*buf, m, re)) return m;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      char tmp[4096];
      ssize_t n = read(fd, tmp, sizeof tmp);
      if (n <= 0) break;
      buf->append(tmp, static_cast<size_t>(n));
    }
  }
  return std::nullopt;
}

// The dev hub: the one child that outlives the starts.
pid_t hubPid = -1;

// Whether a process other than the dev hub is still a child of this one.
bool startLeftovers() {
  const std::string self = std::to_string(getpid());
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name == std::to_string(hubPid)) continue;
    FILE* f = std::fopen((e.path() / "stat").c_str(), "r");
    if (!f) continue;
    char buf[512];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    // pid (comm) state ppid ...: the command name may hold spaces, so the
    // fields are read after its closing parenthesis.
    const char* close = std::strrchr(buf, ')');
    char state = 0;
    int ppid = 0;
    if (close && std::sscanf(close + 1, " %c %d", &state, &ppid) == 2 && std::to_string(ppid) == self && state != 'Z')
      return true;
  }
  return false;
}

// Ends a start: the child, then every process it left behind (WebKit's web
// and network processes outlive the window by a second or more), so that
// the next start does not share the machine with this one's ending. This
// program is their subreaper, so they become its children when theirs ends.
void stop(Child& c, int sig = SIGTERM) {
  if (c.pid <= 0) return;
  kill(c.pid, sig);
  int st = 0;
  for (int i = 0; i < 300 && waitpid(c.pid, &st, WNOHANG) == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (waitpid(c.pid, &st, WNOHANG) == 0) {
    kill(c.pid, SIGKILL);
    waitpid(c.pid, &st, 0);
  }
  if (c.out >= 0) close(c.out);
  c = Child{};
  // A guard against a hang only: the leftovers end within seconds.
  for (int i = 0; i < 3000; i++) {
    while (true) {
      pid_t p = waitpid(-1, &st, WNOHANG);
      if (p <= 0) break;
    }
    if (!startLeftovers()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// One request on the application's test control socket; its answer text.
std::optional<std::string> control(const std::string& sock, const std::string& request) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  (void)!::write(fd, request.data(), request.size());
  ::shutdown(fd, SHUT_WR);
  std::string out;
  char tmp[4096];
  ssize_t n;
  while ((n = ::read(fd, tmp, sizeof tmp)) > 0) out.append(tmp, static_cast<size_t>(n));
  ::close(fd);
  if (!out.starts_with("ok\n")) return std::nullopt;
  return out.substr(3);
}

std::vector<std::string> baseEnv() {
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) env.emplace_back(*e);
  return env;
}

// ---- one round each ----

struct BareTimes {
  double navigation = 0;          // the page's navigation start
  double first = 0, second = 0;  // the first and the second animation frame
};

BareTimes bareRound(const std::string& self) {
  std::string buf;
  double t0 = epochMs();
  Child c = spawn({self, "--bare"}, baseEnv(), true);
  auto m = readUntil(c.out, std::regex(R"(^([0-9.]+)\n([0-9.]+)\n([0-9.]+)\n)"), &buf, 60000);
  stop(c);
  if (!m) {
    std::fprintf(stderr, "firstscreen_bench: the bare window showed no frame\n");
    std::exit(1);
  }
  return BareTimes{std::stod((*m)[1].str()) - t0, std::stod((*m)[2].str()) - t0, std::stod((*m)[3].str()) - t0};
}

// The page's own record of the start, read once the first screen is there:
// the document's navigation, the first paint and the marks, each
// against the moment the child was started. A document event that has not
// fired yet reads 0 in the navigation entry; it comes back as null.
constexpr const char* kBreakdownScript =
    "eval\n(() => { const o = performance.timeOrigin, out = [['navigation start', 0]];"
    " const n = performance.getEntriesByType('navigation')[0];"
    " if (n) for (const k of ['responseEnd', 'domInteractive', 'domContentLoadedEventEnd', 'loadEventStart']) out.push(['document ' + k, n[k] > 0 ? n[k] : null]);"
    " for (const e of performance.getEntriesByType('paint')) out.push([e.name, e.startTime]);"
    " for (const e of performance.getEntriesByType('mark')) out.push(['mark ' + e.name, e.startTime]);"
    " return JSON.stringify(out.map(([k, t]) => [k, t === null ? null : o + t])); })()";

void printBreakdown(const std::string& sock, double t0) {
  auto r = control(sock, kBreakdownScript);
  json v = r ? json::parse(*r, nullptr, false) : json();
  if (v.is_string()) v = json::parse(v.get<std::string>(), nullptr, false);
  if (!v.is_array()) return;
  std::vector<std::pair<double, std::string>> rows;
  std::vector<std::string> notYet;
  for (const json& e : v) {
    if (!e.is_array() || e.size() != 2 || !e[0].is_string()) continue;
    if (e[1].is_number())
      rows.emplace_back(e[1].get<double>() - t0, e[0].get<std::string>());
    else if (e[1].is_null())
      notYet.push_back(e[0].get<std::string>());
  }
  std::sort(rows.begin(), rows.end());
  for (const auto& [t, what] : rows) std::printf("    %8.1f ms  %s\n", t, what.c_str());
  for (const std::string& what : notYet) std::printf("     not yet    %s\n", what.c_str());
}

// One start of an application. Every start of one program is given the same
// data folder, as a user's later starts use one (the unmeasured first start
// makes it), like the bare window's web profile.
double appRound(const std::string& binary, const std::string& data, const std::string& hubURL, const std::string& work,
                const std::string& name, bool breakdown) {
  const std::string sock = work + "/ctl-" + name + ".sock";
  std::vector<std::string> env;
  for (auto& e : baseEnv())
    if (!e.starts_with("TAVRIN_HEADLESS=")) env.push_back(e);
  env.push_back("LOCALAPPDATA=" + data);
  env.push_back("TAVRIN_TEST_HUB=" + hubURL);
  env.push_back("TAVRIN_TEST_CONTROL=" + sock);
  double t0 = epochMs();
  Child c = spawn({binary}, env, false, work + "/tavrin-" + name + ".log");
  const std::string ask =
      "eval\n(() => { const m = performance.getEntriesByName('tavrin:first-screen')[0];"
      " return m ? performance.timeOrigin + m.startTime : null; })()";
  std::optional<double> at;
  // The mark carries its own time, so the page is first asked after two
  // seconds, when a start on a quiet machine is long over, and then four
  // times a second: each question is work in the start it falls into (the
  // bare window is never asked).
  std::this_thread::sleep_for(std::chrono::milliseconds(1750));
  for (int i = 0; i < 240 && !at; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    auto r = control(sock, ask);
    if (!r) continue;
    json v = json::parse(*r, nullptr, false);
    if (v.is_number()) at = v.get<double>();
  }
  if (at && breakdown) printBreakdown(sock, t0);
  stop(c);
  if (!at) {
    std::fprintf(stderr, "firstscreen_bench: the application showed no first screen (log: %s/tavrin-%s.log)\n",
                 work.c_str(), name.c_str());
    std::exit(1);
  }
  return *at - t0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// ---- the sizes of the page the application carries ----

void printSizes() {
  const pagefiles::File* index = pagefiles::Find("/index.html");
  std::string html = index ? std::string(index->data) : "";
  std::vector<std::string> atStart;
  std::regex src(R"re(<script\b[^>]*\bsrc="\.?(/[^"]+)")re");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), src); it != std::sregex_iterator(); ++it)
    atStart.push_back((*it)[1].str());
  size_t start = 0, later = 0, styles = 0, fonts = 0, other = 0, scripts = 0;
  for (const pagefiles::File& f : pagefiles::All()) {
    size_t n = f.data.size();
    if (f.path.ends_with(".js")) {
      scripts++;
      (std::find(atStart.begin(), atStart.end(), f.path) != atStart.end() ? start : later) += n;
    } else if (f.path.ends_with(".css")) {
      styles += n;
    } else if (f.path.ends_with(".woff2")) {
      fonts += n;
    } else {
      other += n;
    }
  }
  auto kb = [](size_t n) { return static_cast<double>(n) / 1000.0; };
  std::printf("page in the application: script at start %.1f kB (goal < 300 kB), %zu scripts in all %.1f kB, style %.1f kB, "
              "fonts %.1f kB, other %.1f kB\n",
              kb(start), scripts, kb(start + later), kb(styles), kb(fonts), kb(other));
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  bool breakdown = false;
  std::string against;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--bare") return runBare();
    if (a == "--breakdown") breakdown = true;
    if (a.starts_with("--rounds=")) rounds = std::max(1, std::atoi(a.c_str() + 9));
    if (a.starts_with("--against=")) against = a.substr(10);
  }
  signal(SIGPIPE, SIG_IGN);
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const std::string self = std::filesystem::canonical("/proc/self/exe");
  char tmpl[] = "/tmp/tavrin-firstscreen-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string work = tmpl;

  Child hub = spawn({DEVHUB_BINARY, "--port=0", "--data=" + work + "/node"}, baseEnv(), true);
  hubPid = hub.pid;
  std::string hubOut;
  auto m = readUntil(hub.out, std::regex(R"(dev hub: (http://127\.0\.0\.1:\d+)\n)"), &hubOut, 30000);
  if (!m) {
    std::fprintf(stderr, "firstscreen_bench: the dev hub did not start\n");
    stop(hub);
    return 1;
  }
  const std::string url = (*m)[1].str();
  // The dev hub prints on; its output is drained so it never blocks.
  std::thread drain([fd = hub.out] {
    char tmp[4096];
    while (read(fd, tmp, sizeof tmp) > 0) {
    }
  });

  // One start of each first, unmeasured: the first start of a program reads
  // its files from disk.
  bareRound(self);
  appRound(TAVRIN_BINARY, work + "/data", url, work, "0", false);
  if (!against.empty()) appRound(against, work + "/data-against", url, work, "0-against", false);
  std::vector<double> bare, bare2, app, other;
  for (int r = 1; r <= rounds; r++) {
    const std::string name = std::to_string(r);
    const BareTimes b = bareRound(self);
    bare.push_back(b.first);
    bare2.push_back(b.second);
    // The two applications take turns at going first.
    auto runOther = [&] {
      if (breakdown) std::printf("round %d: the other application step by step:\n", r);
      other.push_back(appRound(against, work + "/data-against", url, work, name + "-against", breakdown));
    };
    if (!against.empty() && r % 2 == 0) runOther();
    if (breakdown) std::printf("round %d: bare window navigation start %.1f ms; the application step by step:\n", r, b.navigation);
    app.push_back(appRound(TAVRIN_BINARY, work + "/data", url, work, name, breakdown));
    if (!against.empty() && r % 2 == 1) runOther();
    std::printf("round %d: bare window first frame %7.1f ms (second frame %7.1f ms), application first screen %7.1f ms",
                r, b.first, b.second, app.back());
    if (!against.empty()) std::printf(", the other %7.1f ms", other.back());
    std::printf("\n");
    std::fflush(stdout);
  }
  kill(hub.pid, SIGTERM);
  int st = 0;
  waitpid(hub.pid, &st, 0);
  drain.join();
  close(hub.out);
  std::filesystem::remove_all(work);

  double b = median(bare), b2 = median(bare2), a = median(app);
  std::printf("median of %d: bare window first frame %.1f ms, application first screen %.1f ms: %.2fx (goal <= 1.15x)\n",
              rounds, b, a, a / b);
  std::printf("median of %d: bare window second frame %.1f ms: application first screen %.2fx of it\n", rounds, b2,
              a / b2);
  if (!other.empty()) {
    double o = median(other);
    std::printf("median of %d: the other application (%s) first screen %.1f ms: %.2fx\n", rounds, against.c_str(), o,
                o / b);
  }
  printSizes();
  return 0;
}
