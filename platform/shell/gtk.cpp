// The Linux window shell: GTK 3 windows holding WebKitGTK 4.1 views, the
// ayatana indicator as tray icon, libnotify notifications.
//
// Threads. The UI thread is the one that made the app (NewGtkApp) and must be
// the one that calls Run(). Work for it goes through UIQueue: one idle source
// per task on the default main context, so tasks also run inside nested loops
// (file dialogs, clipboard reads). Once the loop has ended, tasks posted from
// other threads are dropped (RunOnUIAndWait returns at once), so a thread
// that waits for the UI while the app shuts down never hangs.
//
// Page calls and asset requests run on a worker pool that grows on demand up
// to kMaxWorkers threads; their answers are handed back on the UI thread.
// Run() joins the pool after OnShutdown, so no handler runs after it returns.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <libayatana-appindicator/app-indicator.h>
#pragma GCC diagnostic pop

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_map>

#include "pkg/base/fnv.h"
#include "pkg/base/strings.h"
#include "pkg/base/sync.h"
#include "platform/shell/gtk.h"
#include "platform/shell/shell.h"

namespace platform::shell {

namespace gtkdetail {
extern const char kRuntimeJS[];
}

namespace {

using json = nlohmann::json;

using base::Fnv1a;

// Call ids the shell answers itself (the page runtime's clipboard).
constexpr uint32_t kClipboardSetID = Fnv1a("shell.Clipboard.Set");
constexpr uint32_t kClipboardGetID = Fnv1a("shell.Clipboard.Get");

constexpr size_t kMaxWorkers = 64;

// Where the key of the shell's scripts goes in their source.
constexpr std::string_view kKeyMark = "__TAVRIN_KEY__";

// The shell's own scripts run in a script world of their own: page code
// cannot see their objects (the keys among them) nor change the intrinsics
// they use, and only scripts of this world reach the shell's message
// handlers. The page talks to them through events on its own document, each
// carrying a string; a frame of another document has no way to that
// document's listeners.
constexpr const char* kShellWorld = "tavrin-shell";

// The bridge's side of the main view, in the shell's world of the page's top
// frame: takes a call {"seq", "id", "args"} from a "tavrin:call" event of the
// page runtime, writes {"id", "args"} out again and posts that text with
// the key, and hands the answer back as a "tavrin:answer" event
// whose detail is [seq, answer text]. A call of more than kMaxCallText
// characters is answered "call_too_large", unread when the page's text is
// that long and otherwise as written out again (a lone surrogate grows to
// six characters there). One this world cannot read or write again (nested
// too deep, say) is answered "bad_call", and so is text that is not UTF-16:
// JSON.stringify writes every lone surrogate as a \udXXX escape and no
// other character of that range so. The runtime puts the sequence number
// first, so that even such a call gets its answer and the page's promise
// settles.
constexpr const char kBridgeWorldJS[] = R"js((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const bridge = handlers && handlers.bridge;
  if (!bridge || window.top !== window) return;
  const key = '__TAVRIN_KEY__';
  const maxCall = __TAVRIN_MAX_CALL__;
  const doc = document;
  // An escape of a surrogate, after any number of escaped backslashes.
  const lone = /(?:^|[^\\])(?:\\\\)*\\ud[89a-f]/;
  const answer = (seq, text) =>
    doc.dispatchEvent(new CustomEvent('tavrin:answer', { detail: JSON.stringify([seq, text]) }));
  const refuse = (seq, code) => {
    if (Number.isSafeInteger(seq)) answer(seq, JSON.stringify({ ok: false, error: code }));
  };
  doc.addEventListener('tavrin:call', (e) => {
    const detail = e.detail;
    if (typeof detail !== 'string') return;
    const head = /^\{"seq":(\d{1,15})[,}]/.exec(detail.slice(0, 24));
    const first = head ? Number(head[1]) : NaN;
    if (detail.length > maxCall) return refuse(first, 'call_too_large');
    let call, text;
    try {
      call = JSON.parse(detail);
    } catch (err) {
      return refuse(first, 'bad_call');
    }
    if (!call || typeof call !== 'object' || !Number.isSafeInteger(call.seq)) return;
    const seq = call.seq;
    try {
      text = JSON.stringify({ id: call.id, args: call.args });
    } catch (err) {
      return refuse(seq, 'bad_call');
    }
    if (text.indexOf('\\ud') >= 0 && lone.test(text)) return refuse(seq, 'bad_call');
    if (text.length > maxCall) return refuse(seq, 'call_too_large');
    bridge.postMessage({ key, call: text }).then(
      (got) => answer(seq, String(got)),
      () => answer(seq, '{"ok":false,"error":"the shell did not answer"}'));
  });
})();)js";

// A view without the bridge, in the shell's world of the main frame: a
// "tavrin:message" event's text goes to the "message" handler with the key of
// this page load, the document's address and whether it is the top frame,
// all as this world sees them. The key comes from the shell once the load
// has committed (set as __shellKey); what is posted before it waits.
constexpr const char kRawWorldJS[] = R"js((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.message;
  if (!handler || window.top !== window) return;
  let key = null;
  const waiting = [];
  const send = (text) =>
    handler.postMessage(JSON.stringify({ key, text, origin: location.href, main: window.top === window }));
  const take = (k) => {
    if (typeof k !== 'string') return;
    key = k;
    while (waiting.length) send(waiting.shift());
  };
  const early = self.__shellKey;
  Object.defineProperty(self, '__shellKey', { set: take, get: () => undefined, configurable: false });
  take(early);
  document.addEventListener('tavrin:message', (e) => {
    const text = e.detail;
    if (typeof text !== 'string') return;
    if (key === null) {
      if (waiting.length < 16) waiting.push(text);
      return;
    }
    send(text);
  });
})();)js";

// The page's side of that channel, in the page's own world of the main frame:
// window.webkit.messageHandlers.message.postMessage(text) as a page expects
// it. It holds nothing of the shell's.
constexpr const char kRawPageJS[] = R"js((() => {
  'use strict';
  if (window.top !== window || window.webkit) return;
  const doc = document;
  const dispatch = doc.dispatchEvent.bind(doc);
  const Message = CustomEvent;
  const stringify = JSON.stringify;
  const message = Object.freeze({
    postMessage: (m) => {
      dispatch(new Message('tavrin:message', { detail: typeof m === 'string' ? m : String(stringify(m)) }));
    },
  });
  Object.defineProperty(window, 'webkit', {
    value: Object.freeze({ messageHandlers: Object.freeze({ message }) }),
    writable: false,
    configurable: false,
  });
})();)js";

// A key of 32 random bytes in hexadecimal.
// At most three times a minute: a view's own loads of a page again (after
// its web process ended, after a refused document) take a turn here, so that
// a page that ends the same way each time is not loaded for ever.
using Turns = std::deque<std::chrono::steady_clock::time_point>;
bool TakeTurn(Turns& turns) {
  const auto now = std::chrono::steady_clock::now();
  while (!turns.empty() && now - turns.front() > std::chrono::minutes(1)) turns.pop_front();
  if (turns.size() >= 3) return false;
  turns.push_back(now);
  return true;
}

std::string NewKey() {
  unsigned char b[32];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::abort();  // no randomness: no safe bridge either
    got += size_t(n);
  }
  return base::Hex(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

// The bridge's key, made once per process.
const std::string& ProcessKey() {
  static const std::string key = NewKey();
  return key;
}

// Compares in time that depends on the length only.
bool SameKey(std::string_view got, std::string_view want) {
  if (got.size() != want.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < got.size(); i++) diff |= static_cast<unsigned char>(got[i] ^ want[i]);
  return diff == 0;
}

// Where the bound of a call's size goes in the bridge script.
constexpr std::string_view kMaxCallMark = "__TAVRIN_MAX_CALL__";

std::string WithKey(std::string source) {
  for (size_t at; (at = source.find(kKeyMark)) != std::string::npos;) source.replace(at, kKeyMark.size(), ProcessKey());
  for (size_t at; (at = source.find(kMaxCallMark)) != std::string::npos;)
    source.replace(at, kMaxCallMark.size(), std::to_string(kMaxCallText));
  return source;
}

// An address for the log: without its query and fragment, at most 120 bytes.
std::string LogAddress(std::string_view u) { return std::string(u.substr(0, std::min<size_t>(u.find_first_of("?#"), 120))); }

// Whether an address names a document the view makes itself, with no
// response from anywhere.
bool MadeInPlace(const std::string& address) {
  const char* scheme = g_uri_peek_scheme(address.c_str());  // lower case; static
  if (!scheme) return false;
  std::string_view s = scheme;
  return s == "about" || s == "data" || s == "blob";
}

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string TakeString(char* s) {
  std::string r = s ? s : "";
  g_free(s);
  return r;
}

// ---- The UI thread's task queue ------------------------------------------

class UIQueue : public std::enable_shared_from_this<UIQueue> {
 public:
  UIQueue() : ui_(std::this_thread::get_id()) {}

  bool OnUI() const { return std::this_thread::get_id() == ui_; }

  void Post(std::function<void()> f) {
    if (OnUI()) {
      f();
      return;
    }
    enqueue(std::move(f));
  }

  void PostAndWait(std::function<void()> f) {
    if (OnUI()) {
      f();
      return;
    }
    std::shared_ptr<Task> t = enqueue(std::move(f));
    if (!t) return;
    std::unique_lock lk(t->m);
    t->cv.wait(lk, [&] { return t->done; });
  }

  // Always queued, also from the UI thread (runs after the current callback).
  void Later(std::function<void()> f) { enqueue(std::move(f)); }

  // On the UI thread once the loop has ended: drops what is still queued and
  // every later post from another thread.
  void Stop() {
    std::vector<std::shared_ptr<Task>> dropped;
    {
      std::lock_guard lk(m_);
      stopped_ = true;
      dropped.assign(pending_.begin(), pending_.end());
      pending_.clear();
    }
    for (auto& t : dropped) {
      if (t->source) g_source_remove(t->source);
      finish(*t);
    }
  }

 private:
  struct Task {
    std::function<void()> f;
    guint source = 0;
    std::list<std::shared_ptr<Task>>::iterator pos;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  struct Ref {
    std::shared_ptr<UIQueue> q;
    std::shared_ptr<Task> t;
  };

  static void finish(Task& t) {
    std::lock_guard lk(t.m);
    t.done = true;
    t.cv.notify_all();
  }

  std::shared_ptr<Task> enqueue(std::function<void()> f) {
    auto t = std::make_shared<Task>();
    t->f = std::move(f);
    std::lock_guard lk(m_);
    if (stopped_) return nullptr;
    t->pos = pending_.insert(pending_.end(), t);
    // Added under our lock: dispatch takes it too, so source is set first.
    t->source = g_idle_add_full(G_PRIORITY_DEFAULT, &UIQueue::dispatch, new Ref{shared_from_this(), t},
                                [](gpointer p) { delete static_cast<Ref*>(p); });
    return t;
  }

  static gboolean dispatch(gpointer p) {
    Ref* r = static_cast<Ref*>(p);
    {
      std::lock_guard lk(r->q->m_);
      if (r->q->stopped_) return G_SOURCE_REMOVE;
      r->q->pending_.erase(r->t->pos);
      r->t->source = 0;
    }
    std::function<void()> f = std::move(r->t->f);
    f();
    finish(*r->t);
    return G_SOURCE_REMOVE;
  }

  std::thread::id ui_;
  std::mutex m_;
  bool stopped_ = false;
  std::list<std::shared_ptr<Task>> pending_;
};

// The queue of the live app, for PrimaryWorkArea.
std::mutex gQueueMu;
std::weak_ptr<UIQueue> gQueue;

// ---- Records of the shell and the toolkit --------------------------------

// GLib takes one writer per process: it hands warnings and worse to the
// logger of the live app that has one, and drops the rest; without such an
// app, GLib's own writer has them.
std::mutex gLogMu;
const void* gLogOwner = nullptr;
std::optional<base::Logger> gLog;

GLogWriterOutput WriteRecord(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
  std::optional<base::Logger> log;
  {
    std::lock_guard lk(gLogMu);
    log = gLog;
  }
  if (!log) return g_log_writer_default(level, fields, n, nullptr);
  const bool severe = level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL);
  if (!severe && !(level & G_LOG_LEVEL_WARNING)) return G_LOG_WRITER_HANDLED;
  std::string_view message, domain;
  for (gsize i = 0; i < n; i++) {
    std::string_view key = fields[i].key;
    if (key != "MESSAGE" && key != "GLIB_DOMAIN") continue;
    std::string_view value = fields[i].length < 0 ? std::string_view(static_cast<const char*>(fields[i].value))
                                                  : std::string_view(static_cast<const char*>(fields[i].value),
                                                                     size_t(fields[i].length));
    (key == "MESSAGE" ? message : domain) = value;
  }
  std::vector<base::Attr> attrs;
  if (!domain.empty()) attrs.emplace_back("domain", domain);
  log->Log(severe ? base::Level::Error : base::Level::Warn, message, attrs);
  return G_LOG_WRITER_HANDLED;
}

void RouteRecords(const void* owner, const std::optional<base::Logger>& log) {
  static std::once_flag once;
  if (log) std::call_once(once, [] { g_log_set_writer_func(WriteRecord, nullptr, nullptr); });
  std::lock_guard lk(gLogMu);
  gLogOwner = owner;
  gLog = log;
}

void StopRouting(const void* owner) {
  std::lock_guard lk(gLogMu);
  if (gLogOwner != owner) return;
  gLogOwner = nullptr;
  gLog.reset();
}

class GtkShellApp;

// ---- Windows ------------------------------------------------------------

class ShellWindow final : public Window {
 public:
  ShellWindow(GtkShellApp* app, WindowID id, WindowOptions o, base::Context parent)
      : app_(app), id_(id), opts_(std::move(o)) {
    auto [ctx, cancel] = base::WithCancel(parent);
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~ShellWindow() override { cancel_(); }

  WindowID ID() const override { return id_; }
  std::string Name() const override { return opts_.name; }
  const WindowOptions& Options() const { return opts_; }
  base::Context Ctx() const { return ctx_; }

  void Show() override;
  void Hide() override;
  void Focus() override;
  void Minimise() override;
  void Restore() override;
  bool IsMinimised() const override { return minimised_; }
  bool IsVisible() const override { return visible_; }
  bool IsFocused() const override { return focused_; }
  void SetURL(const std::string& url) override;
  void SetTitle(const std::string& title) override;
  void SetAlwaysOnTop(bool on) override;
  void Close() override;

  void OnClosing(std::function<bool()> hook) override {
    std::lock_guard lk(mu_);
    closing_ = std::move(hook);
  }
  void OnClosed(std::function<void()> hook) override {
    std::lock_guard lk(mu_);
    closed_ = std::move(hook);
  }

  // UI thread only.
  void Create(WebKitWebContext* web, GdkPixbuf* icon);
  void Destroy() {
    if (win_) gtk_widget_destroy(win_);
  }
  bool Alive() const { return win_ != nullptr; }
  WebKitWebView* View() const { return view_; }
  bool Bridge() const { return opts_.bridge; }
  // The key of the raw channel for the document the main frame shows now;
  // empty before the first load has committed.
  const std::string& RawKey() const { return rawKey_; }
  GtkWindow* Gtk() const { return win_ ? GTK_WINDOW(win_) : nullptr; }

 private:
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);
  static void onDestroy(GtkWidget*, gpointer self);
  static gboolean onState(GtkWidget*, GdkEventWindowState* e, gpointer self);
  static void onActive(GObject*, GParamSpec*, gpointer self);
  static void onVisible(GtkWidget* w, gpointer self);
  static gboolean onBridge(WebKitUserContentManager*, JSCValue* v, WebKitScriptMessageReply* reply,
                           gpointer self);
  static void onRaw(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer self);
  static gboolean onDecide(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer self);
  static void onLoad(WebKitWebView* v, WebKitLoadEvent e, gpointer self);
  static gboolean onLoadFailed(WebKitWebView* v, WebKitLoadEvent e, const char* address, GError* err, gpointer self);
  static void onProcessEnded(WebKitWebView* v, WebKitWebProcessTerminationReason why, gpointer self);
  bool mainFrameMayShow(const std::string& address) const;

  void ui(std::function<void()> f);

  GtkShellApp* app_;
  WindowID id_;
  WindowOptions opts_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;

  GtkWidget* win_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::atomic<bool> visible_{false}, minimised_{false}, focused_{false};
  std::string rawKey_;  // UI thread
  std::string shown_;   // UI thread: the main frame's last document it was allowed to show
  Turns reloads_;   // UI thread: after a web process ended
  Turns restores_;  // UI thread: after a refused document

  std::mutex mu_;
  std::function<bool()> closing_;
  std::function<void()> closed_;
};

// ---- Tray -----------------------------------------------------------------

class ShellTray final : public Tray {
 public:
  explicit ShellTray(GtkShellApp* app) : app_(app) {}
  ~ShellTray() override;

  void SetTooltip(const std::string& text) override;
  void SetMenu(std::vector<MenuItem> items) override;
  void OnClick(std::function<void()> f) override {
    std::lock_guard lk(mu_);
    click_ = std::move(f);
  }
  void OnDoubleClick(std::function<void()> f) override {
    std::lock_guard lk(mu_);
    doubleClick_ = std::move(f);
  }

  // UI thread only.
  void Create(const std::string& id, const std::string& icon);
  void Hide();
  nlohmann::json State() const;  // the indicator's title and the menu's labels, for tests

 private:
  void buildMenu();

  GtkShellApp* app_;
  AppIndicator* ind_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GtkWidget* click_item_ = nullptr;
  std::vector<MenuItem> items_;
  std::mutex mu_;
  std::function<void()> click_, doubleClick_;
};

// ---- Notifications --------------------------------------------------------

class ShellNotifier final : public Notifier {
 public:
  ShellNotifier(std::shared_ptr<UIQueue> q, std::string appName, std::string icon)
      : q_(std::move(q)), appName_(std::move(appName)), icon_(std::move(icon)) {}
  ~ShellNotifier() override { base::Drop(Stop(), "cleanup"); }

  base::Error Start() override;
  base::Error Stop() override;
  base::Error Send(const std::string& id, const std::string& title, const std::string& body) override;
  void OnActivated(std::function<void(const std::string& id)> f) override {
    std::lock_guard lk(mu_);
    activated_ = std::move(f);
  }
  void SetActionLabel(const std::string& label) override {
    std::lock_guard lk(mu_);
    label_ = label;
  }

 private:
  struct Action {
    ShellNotifier* self;
    std::string id;
  };
  static void onAction(NotifyNotification*, char*, gpointer p);
  static void onClosed(NotifyNotification* n, gpointer p);
  void release();  // UI thread

  std::shared_ptr<UIQueue> q_;
  std::string appName_, icon_;
  bool started_ = false;                           // UI thread
  std::map<std::string, NotifyNotification*> ns_;  // UI thread
  std::mutex mu_;
  std::function<void(const std::string&)> activated_;
  std::string label_ = "Open";  // under mu_
};

// ---- The application ------------------------------------------------------

class GtkShellApp final : public App {
 public:
  explicit GtkShellApp(const AppOptions& o);
  ~GtkShellApp() override;

  void Bind(CallHandler calls) override {
    std::lock_guard lk(mu_);
    calls_ = std::make_shared<CallHandler>(std::move(calls));
  }
  void SetAssets(Handler assets) override {
    std::lock_guard lk(mu_);
    assets_ = std::make_shared<Handler>(std::move(assets));
  }
  void OnStartup(std::function<void(base::Context)> f) override {
    std::lock_guard lk(mu_);
    startup_ = std::move(f);
  }
  void OnShutdown(std::function<void()> f) override {
    std::lock_guard lk(mu_);
    shutdown_ = std::move(f);
  }
  void OnRawMessage(RawMessageHandler f) override {
    std::lock_guard lk(mu_);
    raw_ = std::move(f);
  }

  Window* NewWindow(const WindowOptions& o) override;
  Tray* NewTray() override;
  std::unique_ptr<Notifier> NewNotifier() override {
    return std::make_unique<ShellNotifier>(q_, opts_.id.empty() ? "tavrin" : opts_.id, iconPath_);
  }

  void Emit(const std::string& name, const std::string& payload) override;
  std::string PickPath(const PickOptions& o) override;
  base::Error SetClipboard(const std::string& text) override;
  std::string Clipboard() override;
  base::Error OpenURL(const std::string& url) override;

  void RunOnUI(std::function<void()> f) override { q_->Post(std::move(f)); }
  void RunOnUIAndWait(std::function<void()> f) override { q_->PostAndWait(std::move(f)); }
  bool OnUIThread() const override { return q_->OnUI(); }

  base::Error Run() override;
  void Quit() override;

  // For the window, tray and extras (UI thread unless noted).
  void HandleScheme(WebKitURISchemeRequest* req);
  // Takes call, the text of the call (a string value, or null).
  void HandleCall(ShellWindow* w, std::string key, JSCValue* call, JSCValue* v, WebKitScriptMessageReply* reply);
  void HandleRaw(ShellWindow* w, const std::string& text);
  void RefuseDownload(WebKitDownload* d);
  void WindowGone(ShellWindow* w);
  ShellWindow* Find(WindowID id);  // any thread; windows live as long as the app
  WindowID FirstWindow();          // any thread; 0 when none was made
  nlohmann::json WindowList();     // any thread; the open windows' ids, titles and addresses (tests)
  nlohmann::json TrayState();      // any thread but the UI thread; for tests
  // For tests: the answers of the next pickers, in order, instead of the
  // dialog (any thread).
  void QueuePick(std::string path) {
    std::lock_guard l(pickMu_);
    picks_.push_back(std::move(path));
  }

 private:
  void ensureWeb();
  void doQuit();
  static gboolean startLoop(gpointer self);

  AppOptions opts_;
  std::shared_ptr<UIQueue> q_;
  bool display_ = false;
  std::string displayError_;
  std::string iconDir_, iconPath_;
  GdkPixbuf* icon_ = nullptr;
  WebKitWebContext* web_ = nullptr;
  GMainLoop* loop_ = nullptr;
  base::WorkerPool pool_{kMaxWorkers};

  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;

  std::mutex mu_;
  std::shared_ptr<CallHandler> calls_;
  std::shared_ptr<Handler> assets_;
  std::function<void(base::Context)> startup_;
  std::function<void()> shutdown_;
  RawMessageHandler raw_;

  std::mutex winMu_;
  std::vector<std::unique_ptr<ShellWindow>> windows_;
  std::vector<std::unique_ptr<ShellTray>> trays_;
  std::atomic<WindowID> nextID_{1};

  // UI thread only.
  std::unordered_map<WebKitWebView*, ShellWindow*> views_;
  bool ran_ = false, running_ = false, quitting_ = false, quitAsked_ = false;
  std::mutex pickMu_;
  std::deque<std::string> picks_;  // answers queued by a test
};

// ---- ShellWindow ------------------------------------------------------------

std::string ResolveURL(const std::string& url) {
  if (!url.empty() && url[0] == '/') return std::string(kOrigin) + url;
  return url;
}

void ShellWindow::ui(std::function<void()> f) {
  app_->RunOnUIAndWait([this, f = std::move(f)] {
    if (win_) f();
  });
}

void ShellWindow::Create(WebKitWebContext* web, GdkPixbuf* icon) {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  auto add = [ucm](const std::string& source, const char* world, const gchar* const* allow) {
    WebKitUserScript* s =
        world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, allow, nullptr)
              : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(ucm, s);
    webkit_user_script_unref(s);
  };
  if (opts_.bridge) {
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "bridge", kShellWorld);
    g_signal_connect(ucm, "script-message-with-reply-received::bridge", G_CALLBACK(onBridge), this);
    // Both halves go only into the page's own top frame; the key stays in
    // the shell's world.
    const std::string pattern = std::string(kOrigin) + "/*";
    const gchar* const allow[] = {pattern.c_str(), nullptr};
    add(WithKey(kBridgeWorldJS), kShellWorld, allow);
    add(gtkdetail::kRuntimeJS, nullptr, allow);
  } else {
    webkit_user_content_manager_register_script_message_handler_in_world(ucm, "message", kShellWorld);
    g_signal_connect(ucm, "script-message-received::message", G_CALLBACK(onRaw), this);
    add(kRawWorldJS, kShellWorld, nullptr);
    add(kRawPageJS, nullptr, nullptr);
  }
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecide), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(onLoad), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(onLoadFailed), this);
  // A page taken back from the back/forward cache comes with no response
  // to check: the main frame's check would meet it only once it is shown.
  webkit_settings_set_enable_page_cache(webkit_web_view_get_settings(view_), FALSE);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(onProcessEnded), this);
  // WebKit's own menu offers Back, Reload and saving links; the views have
  // no use for it.
  g_signal_connect(view_, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
                     return gboolean(TRUE);
                   }),
                   nullptr);
  // A link or file dropped on the view would take its main frame there.
  gtk_drag_dest_unset(GTK_WIDGET(view_));

  GdkRGBA bg;
  if (!opts_.background.empty() && gdk_rgba_parse(&bg, opts_.background.c_str()))
    webkit_web_view_set_background_color(view_, &bg);

  win_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(win_);
  gtk_window_set_title(w, opts_.title.c_str());
  gtk_window_set_default_size(w, opts_.width > 0 ? opts_.width : 800, opts_.height > 0 ? opts_.height : 600);
  if (opts_.x != 0 || opts_.y != 0) gtk_window_move(w, opts_.x, opts_.y);
  if (opts_.minWidth > 0 || opts_.minHeight > 0) {
    GdkGeometry g{};
    g.min_width = opts_.minWidth;
    g.min_height = opts_.minHeight;
    gtk_window_set_geometry_hints(w, nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_keep_above(w, opts_.alwaysOnTop);
  if (opts_.maximised) gtk_window_maximize(w);
  if (icon) gtk_window_set_icon(w, icon);
  gtk_container_add(GTK_CONTAINER(win_), GTK_WIDGET(view_));

  g_signal_connect(win_, "delete-event", G_CALLBACK(onDelete), this);
  g_signal_connect(win_, "destroy", G_CALLBACK(onDestroy), this);
  g_signal_connect(win_, "window-state-event", G_CALLBACK(onState), this);
  g_signal_connect(win_, "notify::is-active", G_CALLBACK(onActive), this);
  g_signal_connect(win_, "show", G_CALLBACK(onVisible), this);
  g_signal_connect(win_, "hide", G_CALLBACK(onVisible), this);

  gtk_widget_show(GTK_WIDGET(view_));
  webkit_web_view_load_uri(view_, ResolveURL(opts_.url).c_str());
  if (!opts_.hidden) gtk_widget_show(win_);
}

void ShellWindow::Show() {
  ui([this] { gtk_widget_show(win_); });
}

void ShellWindow::Hide() {
  ui([this] { gtk_widget_hide(win_); });
}

void ShellWindow::Focus() {
  ui([this] {
    gtk_widget_show(win_);
    gtk_window_deiconify(GTK_WINDOW(win_));
    guint32 t = GDK_CURRENT_TIME;
    GdkWindow* gw = gtk_widget_get_window(win_);
    if (gw && GDK_IS_X11_WINDOW(gw)) t = gdk_x11_get_server_time(gw);
    gtk_window_present_with_time(GTK_WINDOW(win_), t);
  });
}

void ShellWindow::Minimise() {
  ui([this] { gtk_window_iconify(GTK_WINDOW(win_)); });
}

void ShellWindow::Restore() {
  ui([this] { gtk_window_deiconify(GTK_WINDOW(win_)); });
}

void ShellWindow::SetURL(const std::string& url) {
  ui([this, url] { webkit_web_view_load_uri(view_, ResolveURL(url).c_str()); });
}

void ShellWindow::SetTitle(const std::string& title) {
  ui([this, title] { gtk_window_set_title(GTK_WINDOW(win_), title.c_str()); });
}

void ShellWindow::SetAlwaysOnTop(bool on) {
  ui([this, on] { gtk_window_set_keep_above(GTK_WINDOW(win_), on); });
}

// What the desktop's close button does, but at once: the closing hook, then
// the window goes unless the hook kept it.
void ShellWindow::Close() {
  ui([this] {
    if (!onDelete(win_, nullptr, this)) gtk_widget_destroy(win_);
  });
}

// A web process that crashes (or is ended for its memory) takes the page
// with it and leaves the window blank: the view loads its page again, at most
// three times a minute, so that a page that ends its process each time does
// not load for ever.
void ShellWindow::onProcessEnded(WebKitWebView* v, WebKitWebProcessTerminationReason why, gpointer p) {
  auto* self = static_cast<ShellWindow*>(p);
  if (why == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  const char* cause = why == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit" : "crashed";
  if (!TakeTurn(self->reloads_)) {
    g_warning("window %s: web process ended (%s) again; the page is not loaded again", self->opts_.name.c_str(),
              cause);
    return;
  }
  g_warning("window %s: web process ended (%s); loading the page again", self->opts_.name.c_str(), cause);
  webkit_web_view_reload(v);
}

gboolean ShellWindow::onDelete(GtkWidget*, GdkEvent*, gpointer p) {
  auto* self = static_cast<ShellWindow*>(p);
  std::function<bool()> hook;
  {
    std::lock_guard lk(self->mu_);
    hook = self->closing_;
  }
  return hook && hook() ? TRUE : FALSE;
}

void ShellWindow::onDestroy(GtkWidget*, gpointer p) {
  auto* self = static_cast<ShellWindow*>(p);
  self->win_ = nullptr;
  self->visible_ = false;
  self->focused_ = false;
  self->cancel_();
  self->app_->WindowGone(self);
  self->view_ = nullptr;
  std::function<void()> hook;
  {
    std::lock_guard lk(self->mu_);
    hook = self->closed_;
  }
  if (hook) hook();
}

gboolean ShellWindow::onState(GtkWidget*, GdkEventWindowState* e, gpointer p) {
  auto* self = static_cast<ShellWindow*>(p);
  self->minimised_ = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

void ShellWindow::onActive(GObject* o, GParamSpec*, gpointer p) {
  static_cast<ShellWindow*>(p)->focused_ = gtk_window_is_active(GTK_WINDOW(o));
}

void ShellWindow::onVisible(GtkWidget* w, gpointer p) {
  static_cast<ShellWindow*>(p)->visible_ = gtk_widget_get_visible(w);
}

gboolean ShellWindow::onBridge(WebKitUserContentManager*, JSCValue* v, WebKitScriptMessageReply* reply,
                               gpointer p) {
  auto* self = static_cast<ShellWindow*>(p);
  std::string key;
  JSCValue* call = nullptr;
  if (jsc_value_is_object(v)) {
    JSCValue* k = jsc_value_object_get_property(v, "key");
    if (jsc_value_is_string(k)) key = TakeString(jsc_value_to_string(k));
    g_object_unref(k);
    call = jsc_value_object_get_property(v, "call");
    if (!jsc_value_is_string(call)) g_clear_object(&call);
  }
  self->app_->HandleCall(self, std::move(key), call, v, reply);
  return TRUE;
}

void ShellWindow::onRaw(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer p) {
  auto* self = static_cast<ShellWindow*>(p);
  JSCValue* v = webkit_javascript_result_get_js_value(r);
  std::string text = jsc_value_is_string(v) ? TakeString(jsc_value_to_string(v)) : std::string();
  self->app_->HandleRaw(self, text);
}

// Every document the main frame shows is checked when it commits, also one
// that came with no response to check (a back/forward navigation is one
// like any other): one it may not show gets no key and gives way to the
// last one it was allowed to show, at most three times a minute. Each document of the main frame gets a
// key of its own: a message posted with the key of an earlier one is
// refused.
void ShellWindow::onLoad(WebKitWebView* v, WebKitLoadEvent e, gpointer p) {
  if (e != WEBKIT_LOAD_COMMITTED) return;
  auto* self = static_cast<ShellWindow*>(p);
  const char* u = webkit_web_view_get_uri(v);
  const std::string address = u ? u : "";
  if (!self->mainFrameMayShow(address)) {
    self->rawKey_.clear();
    g_warning("shell: window %s: %s refused", self->opts_.name.c_str(), LogAddress(address).c_str());
    // The allowed page again; one that leads away each time it is shown
    // is not loaded again once its turns are spent (what it led to stays,
    // with no key).
    if (!self->shown_.empty() && TakeTurn(self->restores_)) webkit_web_view_load_uri(v, self->shown_.c_str());
    return;
  }
  self->shown_ = address;
  if (self->opts_.bridge) return;
  self->rawKey_ = NewKey();
  const std::string script = "self.__shellKey = '" + self->rawKey_ + "'; 0";
  webkit_web_view_evaluate_javascript(v, script.c_str(), gssize(script.size()), kShellWorld, nullptr, nullptr,
                                      nullptr, nullptr);
}

// A main-frame load that fails before any response would show WebKit's error
// page for its address: one the main frame may not show is refused instead,
// and the document shown stays. A load the policy stopped was refused there.
gboolean ShellWindow::onLoadFailed(WebKitWebView*, WebKitLoadEvent, const char* address, GError* err, gpointer p) {
  auto* self = static_cast<ShellWindow*>(p);
  if (g_error_matches(err, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
      g_error_matches(err, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
    return FALSE;
  const std::string a = address ? address : "";
  if (self->mainFrameMayShow(a)) return FALSE;
  g_warning("shell: window %s: %s refused", self->opts_.name.c_str(), LogAddress(a).c_str());
  return TRUE;
}

bool ShellWindow::mainFrameMayShow(const std::string& address) const {
  if (opts_.bridge || !opts_.allowAddress) return OnPageOrigin(address);
  return opts_.allowAddress(address);
}

// A bridge view shows the page's origin only, in every frame; another view's
// main frame goes only where its options allow. No view opens a window.
gboolean ShellWindow::onDecide(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer p) {
  auto* self = static_cast<ShellWindow*>(p);
  std::string address;
  bool refuse = false;
  switch (t) {
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(d);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* a =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
      const char* u = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
      address = u ? u : "";
      // WebKit does not say here which frame navigates. A view without the
      // bridge checks its main frame when the answer arrives, but a document
      // made in place (about:, data:, blob:) has no answer to check: it is
      // refused in every frame unless the main frame may show it.
      refuse = self->opts_.bridge ? !OnPageOrigin(address)
                                  : MadeInPlace(address) && !self->mainFrameMayShow(address);
      break;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* r = WEBKIT_RESPONSE_POLICY_DECISION(d);
      const bool main = webkit_response_policy_decision_is_main_frame_main_resource(r);
      if (!main && !self->opts_.bridge) return FALSE;
      const char* u = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(r));
      address = u ? u : "";
      refuse = main ? !self->mainFrameMayShow(address) : !OnPageOrigin(address);
      break;
    }
    default:
      return FALSE;
  }
  if (!refuse) return FALSE;
  g_warning("shell: window %s: %s refused", self->opts_.name.c_str(), LogAddress(address).c_str());
  webkit_policy_decision_ignore(d);
  return TRUE;
}

// ---- ShellTray ------------------------------------------------------------

struct MenuAction {
  std::function<void()> f;
};

// The icon is a file path, not a name in an icon-theme folder: with a theme
// folder, the indicator's fallback to an XEmbed icon reads past the end of
// GTK's icon search path (and may crash) when the folder is not in it yet.
void ShellTray::Create(const std::string& id, const std::string& icon) {
  ind_ = app_indicator_new(id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_status(ind_, APP_INDICATOR_STATUS_ACTIVE);
  buildMenu();
}

void ShellTray::Hide() {
  if (ind_) app_indicator_set_status(ind_, APP_INDICATOR_STATUS_PASSIVE);
}

ShellTray::~ShellTray() {
  // Widgets belong to the UI thread; at process end a tray made on it is
  // released there, otherwise it is left to the process exit.
  if (!ind_ || !app_->OnUIThread()) return;
  app_indicator_set_status(ind_, APP_INDICATOR_STATUS_PASSIVE);
  g_object_unref(ind_);
  if (menu_) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
}

void ShellTray::SetTooltip(const std::string& text) {
  app_->RunOnUIAndWait([this, text] {
    if (ind_) app_indicator_set_title(ind_, text.c_str());
  });
}

void ShellTray::SetMenu(std::vector<MenuItem> items) {
  app_->RunOnUIAndWait([this, items = std::move(items)]() mutable {
    items_ = std::move(items);
    if (ind_) buildMenu();
  });
}

void ConnectAction(GtkWidget* item, std::function<void()> f) {
  g_signal_connect_data(
      item, "activate",
      G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
        auto* a = static_cast<MenuAction*>(p);
        if (a->f) a->f();
      }),
      new MenuAction{std::move(f)}, [](gpointer p, GClosure*) { delete static_cast<MenuAction*>(p); },
      GConnectFlags(0));
}

nlohmann::json ShellTray::State() const {
  nlohmann::json menu = nlohmann::json::array();
  if (menu_) {
    GList* items = gtk_container_get_children(GTK_CONTAINER(menu_));
    for (GList* l = items; l; l = l->next) {
      if (l->data == click_item_ || GTK_IS_SEPARATOR_MENU_ITEM(l->data)) continue;
      const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(l->data));
      menu.push_back(label ? label : "");
    }
    g_list_free(items);
  }
  const char* title = ind_ ? app_indicator_get_title(ind_) : nullptr;
  return {{"title", title ? title : ""}, {"menu", menu}};
}

// The menu stays the same object for the tray's life; SetMenu replaces its
// items. Its last item, never shown, is the indicator's "secondary activate"
// target (a middle click on the icon): the tray's click.
void ShellTray::buildMenu() {
  if (!menu_) {
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    click_item_ = gtk_menu_item_new_with_label("");
    gtk_widget_set_no_show_all(click_item_, TRUE);
    ConnectAction(click_item_, [this] {
      std::function<void()> f;
      {
        std::lock_guard lk(mu_);
        f = click_;
      }
      if (f) f();
    });
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), click_item_);
    app_indicator_set_menu(ind_, GTK_MENU(menu_));
    app_indicator_set_secondary_activate_target(ind_, click_item_);
  }
  GList* old = gtk_container_get_children(GTK_CONTAINER(menu_));
  for (GList* l = old; l; l = l->next)
    if (l->data != click_item_) gtk_widget_destroy(GTK_WIDGET(l->data));
  g_list_free(old);
  int pos = 0;
  for (const MenuItem& it : items_) {
    GtkWidget* w = it.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(it.label.c_str());
    if (!it.separator && it.onClick) ConnectAction(w, it.onClick);
    gtk_menu_shell_insert(GTK_MENU_SHELL(menu_), w, pos++);
    gtk_widget_show(w);
  }
}

// ---- ShellNotifier --------------------------------------------------------

base::Error ShellNotifier::Start() {
  base::Error err = base::NewError("notifications: the app has stopped");
  q_->PostAndWait([&] {
    err = {};
    if (started_) return;
    if (!notify_is_initted() && !notify_init(appName_.c_str())) {
      err = base::NewError("notifications: cannot start libnotify");
      return;
    }
    char *name = nullptr, *vendor = nullptr, *version = nullptr, *spec = nullptr;
    if (!notify_get_server_info(&name, &vendor, &version, &spec)) {
      notify_uninit();
      err = base::NewError("notifications: no notification server on the session bus");
      return;
    }
    g_free(name);
    g_free(vendor);
    g_free(version);
    g_free(spec);
    started_ = true;
  });
  return err;
}

void ShellNotifier::release() {
  for (auto& [id, n] : ns_) {
    g_signal_handlers_disconnect_by_data(n, this);
    notify_notification_clear_actions(n);
    g_object_unref(n);
  }
  ns_.clear();
}

base::Error ShellNotifier::Stop() {
  q_->PostAndWait([&] {
    if (!started_) return;
    started_ = false;
    release();
    notify_uninit();
  });
  return {};
}

void ShellNotifier::onAction(NotifyNotification*, char*, gpointer p) {
  auto* a = static_cast<Action*>(p);
  std::function<void(const std::string&)> f;
  {
    std::lock_guard lk(a->self->mu_);
    f = a->self->activated_;
  }
  if (f) f(a->id);
}

void ShellNotifier::onClosed(NotifyNotification* n, gpointer p) {
  auto* self = static_cast<ShellNotifier*>(p);
  for (auto it = self->ns_.begin(); it != self->ns_.end(); ++it) {
    if (it->second != n) continue;
    self->ns_.erase(it);
    // Released after the signal has returned.
    g_signal_handlers_disconnect_by_data(n, self);
    g_idle_add(
        [](gpointer n) {
          notify_notification_clear_actions(NOTIFY_NOTIFICATION(n));
          g_object_unref(n);
          return G_SOURCE_REMOVE;
        },
        n);
    return;
  }
}

base::Error ShellNotifier::Send(const std::string& id, const std::string& title, const std::string& body) {
  base::Error err;
  bool posted = false;
  q_->PostAndWait([&] {
    posted = true;
    if (!started_) {
      err = base::NewError("notifications: not started");
      return;
    }
    const char* icon = icon_.empty() ? nullptr : icon_.c_str();
    // The texts carry names from the hub; the server takes markup.
    const std::string summary = NotificationText(title), text = NotificationText(body);
    NotifyNotification* n;
    auto it = ns_.find(id);
    if (it != ns_.end()) {
      n = it->second;
      notify_notification_update(n, summary.c_str(), text.c_str(), icon);
    } else {
      n = notify_notification_new(summary.c_str(), text.c_str(), icon);
      std::string label;
      {
        std::lock_guard lk(mu_);
        label = label_;
      }
      notify_notification_add_action(n, "default", label.c_str(), &ShellNotifier::onAction, new Action{this, id},
                                     [](gpointer p) { delete static_cast<Action*>(p); });
      g_signal_connect(n, "closed", G_CALLBACK(onClosed), this);
      ns_[id] = n;
    }
    GError* gerr = nullptr;
    if (!notify_notification_show(n, &gerr)) {
      err = base::NewError(std::string("notifications: ") + (gerr ? gerr->message : "show failed"));
      g_clear_error(&gerr);
    }
  });
  if (!posted) return base::NewError("notifications: the app has stopped");
  return err;
}

// ---- GtkShellApp ----------------------------------------------------------

GtkShellApp::GtkShellApp(const AppOptions& o) : opts_(o), q_(std::make_shared<UIQueue>()) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  RouteRecords(this, opts_.log);
  if (!opts_.id.empty()) g_set_prgname(opts_.id.c_str());
  display_ = gtk_init_check(nullptr, nullptr);
  if (!display_) {
    const char* d = getenv("DISPLAY");
    displayError_ = d && *d ? std::string("shell: cannot open display \"") + d + "\""
                            : std::string("shell: cannot open a display (DISPLAY is not set)");
  }
  {
    std::lock_guard lk(gQueueMu);
    gQueue = q_;
  }
  if (display_ && !opts_.iconPNG.empty()) {
    GInputStream* in = g_memory_input_stream_new_from_data(opts_.iconPNG.data(), opts_.iconPNG.size(), nullptr);
    icon_ = gdk_pixbuf_new_from_stream(in, nullptr, nullptr);
    g_object_unref(in);
    // The indicator and the notifications take the icon as a file.
    std::string dir = std::string(g_get_user_runtime_dir()) + "/tavrin-shell-" + std::to_string(getpid());
    if (icon_ && g_mkdir_with_parents(dir.c_str(), 0700) == 0) {
      std::string path = dir + "/tavrin-tray.png";
      if (g_file_set_contents(path.c_str(), opts_.iconPNG.data(), gssize(opts_.iconPNG.size()), nullptr)) {
        iconDir_ = dir;
        iconPath_ = path;
      }
    }
  }
}

GtkShellApp::~GtkShellApp() {
  quitting_ = true;
  if (q_->OnUI()) {
    // Never ran (or ran and stopped): whatever is left goes now.
    for (auto& w : windows_) w->Destroy();
    q_->Stop();
  }
  pool_.Stop();
  cancel_();
  trays_.clear();
  if (web_ && q_->OnUI()) g_object_unref(web_);
  if (icon_) g_object_unref(icon_);
  if (!iconPath_.empty()) {
    unlink(iconPath_.c_str());
    rmdir(iconDir_.c_str());
  }
  StopRouting(this);
  std::lock_guard lk(gQueueMu);
  if (gQueue.lock() == q_) gQueue.reset();
}

void GtkShellApp::ensureWeb() {
  if (web_) return;
  WebKitWebsiteDataManager* data;
  if (opts_.profileDir.empty()) {
    data = webkit_website_data_manager_new_ephemeral();
  } else {
    std::string d = opts_.profileDir + "/data", c = opts_.profileDir + "/cache";
    data = webkit_website_data_manager_new("base-data-directory", d.c_str(), "base-cache-directory", c.c_str(),
                                           nullptr);
  }
  web_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(
      web_, kScheme,
      [](WebKitURISchemeRequest* req, gpointer self) { static_cast<GtkShellApp*>(self)->HandleScheme(req); }, this,
      nullptr);
  // Neither view has anything to save: a download (an attachment, a link
  // to save) is cancelled before it has a file.
  g_signal_connect(web_, "download-started", G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* d, gpointer self) {
                     static_cast<GtkShellApp*>(self)->RefuseDownload(d);
                   }),
                   this);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web_);
  webkit_security_manager_register_uri_scheme_as_secure(sec, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kScheme);
  for (const auto& [host, file] : opts_.trustedCerts) {
    GError* err = nullptr;
    if (GTlsCertificate* cert = g_tls_certificate_new_from_file(file.c_str(), &err)) {
      webkit_web_context_allow_tls_certificate_for_host(web_, cert, host.c_str());
      g_object_unref(cert);
    }
    g_clear_error(&err);
  }
}

Window* GtkShellApp::NewWindow(const WindowOptions& o) {
  ShellWindow* w;
  {
    std::lock_guard lk(winMu_);
    windows_.push_back(std::make_unique<ShellWindow>(this, nextID_++, o, ctx_));
    w = windows_.back().get();
  }
  RunOnUIAndWait([&] {
    if (!display_ || quitting_) return;
    ensureWeb();
    w->Create(web_, icon_);
    views_[w->View()] = w;
  });
  return w;
}

Tray* GtkShellApp::NewTray() {
  ShellTray* t;
  {
    std::lock_guard lk(winMu_);
    trays_.push_back(std::make_unique<ShellTray>(this));
    t = trays_.back().get();
  }
  RunOnUIAndWait([&] {
    if (!display_ || quitting_) return;
    std::string id = opts_.id.empty() ? "tavrin" : opts_.id;
    t->Create(id, iconPath_.empty() ? "application-x-executable" : iconPath_);
  });
  return t;
}

WindowID GtkShellApp::FirstWindow() {
  std::lock_guard lk(winMu_);
  return windows_.empty() ? 0 : windows_.front()->ID();
}

nlohmann::json GtkShellApp::WindowList() {
  nlohmann::json all = nlohmann::json::array();
  RunOnUIAndWait([&] {
    std::lock_guard lk(winMu_);
    for (auto& w : windows_) {
      if (!w->Alive()) continue;
      const char* uri = w->View() ? webkit_web_view_get_uri(w->View()) : nullptr;
      all.push_back({{"id", w->ID()}, {"uri", uri ? uri : ""}});
    }
  });
  return all;
}

nlohmann::json GtkShellApp::TrayState() {
  nlohmann::json all = nlohmann::json::array();
  RunOnUIAndWait([&] {
    std::lock_guard lk(winMu_);
    for (auto& t : trays_) all.push_back(t->State());
  });
  return all;
}

ShellWindow* GtkShellApp::Find(WindowID id) {
  std::lock_guard lk(winMu_);
  for (auto& w : windows_)
    if (w->ID() == id) return w.get();
  return nullptr;
}

void GtkShellApp::RefuseDownload(WebKitDownload* d) {
  std::string name = "?";
  if (WebKitWebView* v = webkit_download_get_web_view(d)) {
    auto it = views_.find(v);
    if (it != views_.end()) name = it->second->Name();
  }
  const char* u = webkit_uri_request_get_uri(webkit_download_get_request(d));
  g_warning("shell: window %s: download of %s refused", name.c_str(), LogAddress(u ? u : "").c_str());
  webkit_download_cancel(d);
}

void GtkShellApp::WindowGone(ShellWindow* w) {
  views_.erase(w->View());
  if (quitting_) return;
  std::lock_guard lk(winMu_);
  for (auto& x : windows_)
    if (x->Alive()) return;
  // The last window has closed: end the loop after this callback.
  q_->Later([this] { doQuit(); });
}

void GtkShellApp::HandleScheme(WebKitURISchemeRequest* req) {
  auto fail = [&](int status, const char* text) {
    Response r = Response::Text(status, text);
    GInputStream* s = g_memory_input_stream_new_from_data(g_strdup(r.body.c_str()), gssize(r.body.size()), g_free);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(s, gint64(r.body.size()));
    webkit_uri_scheme_response_set_status(resp, guint(status), nullptr);
    webkit_uri_scheme_response_set_content_type(resp, "text/plain");
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(s);
  };
  if (quitting_) return fail(503, "shutting down");

  auto r = std::make_shared<Request>();
  const char* method = webkit_uri_scheme_request_get_http_method(req);
  r->method = method && *method ? method : "GET";

  char *path = nullptr, *query = nullptr;
  if (!g_uri_split(webkit_uri_scheme_request_get_uri(req), G_URI_FLAGS_ENCODED, nullptr, nullptr, nullptr, nullptr,
                   &path, &query, nullptr, nullptr))
    return fail(400, "bad request");
  char* decoded = g_uri_unescape_string(path ? path : "", nullptr);
  g_free(path);
  r->query = TakeString(query);
  if (!decoded) return fail(400, "bad request");  // an escaped NUL
  r->path = TakeString(decoded);
  if (r->path.empty() || r->path[0] != '/') r->path.insert(0, "/");

  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req)) {
    soup_message_headers_foreach(
        h,
        [](const char* name, const char* value, gpointer p) {
          if (SameName(name, kWindowHeader)) return;  // only the shell sets it
          static_cast<Request*>(p)->headers.push_back(Header{name, value});
        },
        r.get());
  }
  ShellWindow* from = nullptr;
  if (WebKitWebView* v = webkit_uri_scheme_request_get_web_view(req)) {
    auto it = views_.find(v);
    if (it != views_.end()) from = it->second;
  }
  // Admission from the head alone: nothing of a body is read for a request
  // that would be refused.
  const char* document = from && from->View() ? webkit_web_view_get_uri(from->View()) : nullptr;
  if (int refused = Admit(from && from->Bridge(), document ? document : "", *r, opts_.maxRequestBody))
    return fail(refused, refused == 413 ? "request body too large" : refused == 400 ? "bad request" : "forbidden");
  if (from) r->headers.push_back(Header{kWindowHeader, std::to_string(from->ID())});
  r->ctx = from ? from->Ctx() : ctx_;

  if (GInputStream* body = webkit_uri_scheme_request_get_http_body(req)) {
    // At most one byte past the cap is read.
    char buf[65536];
    bool tooLarge = false;
    for (;;) {
      const size_t room = opts_.maxRequestBody - r->body.size() + 1;
      gssize n = g_input_stream_read(body, buf, std::min(sizeof buf, room), nullptr, nullptr);
      if (n <= 0) break;
      if (r->body.size() + size_t(n) > opts_.maxRequestBody) {
        tooLarge = true;
        break;
      }
      r->body.append(buf, size_t(n));
    }
    g_object_unref(body);
    if (tooLarge) return fail(413, "request body too large");
  }

  std::shared_ptr<Handler> assets;
  {
    std::lock_guard lk(mu_);
    assets = assets_;
  }
  g_object_ref(req);
  bool posted = pool_.Post([this, req, r, assets] {
    Response resp;
    try {
      resp = assets && *assets ? (*assets)(*r) : Response::Text(404, "not found");
    } catch (const std::exception&) {
      resp = Response::Text(500, "internal error");
    }
    if (r->method == "HEAD") resp.body.clear();
    // If the UI has gone by now, the request is left to the process exit.
    q_->Post([req, resp = std::move(resp)] {
      auto* bytes = g_bytes_new(resp.body.data(), resp.body.size());
      GInputStream* s = g_memory_input_stream_new_from_bytes(bytes);
      g_bytes_unref(bytes);
      WebKitURISchemeResponse* out = webkit_uri_scheme_response_new(s, gint64(resp.body.size()));
      int status = resp.status >= 100 && resp.status <= 999 ? resp.status : 500;
      webkit_uri_scheme_response_set_status(out, guint(status), nullptr);
      SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      for (const Header& x : resp.headers) {
        if (x.name.empty() || x.name.find_first_of(":\r\n") != std::string::npos ||
            x.value.find_first_of("\r\n") != std::string::npos)
          continue;
        soup_message_headers_append(h, x.name.c_str(), x.value.c_str());
      }
      std::string type = resp.Get("Content-Type");
      if (!type.empty()) {
        std::string mime = type.substr(0, type.find(';'));
        while (!mime.empty() && mime.back() == ' ') mime.pop_back();
        webkit_uri_scheme_response_set_content_type(out, mime.c_str());
      }
      webkit_uri_scheme_response_set_http_headers(out, h);
      webkit_uri_scheme_request_finish_with_response(req, out);
      g_object_unref(out);
      g_object_unref(s);
      g_object_unref(req);
    });
  });
  if (!posted) {
    g_object_unref(req);
    fail(503, "shutting down");
  }
}

bool OnOrigin(WebKitWebView* v) {
  const char* uri = v ? webkit_web_view_get_uri(v) : nullptr;
  return uri && OnPageOrigin(uri);
}

std::string Answer(const CallResult& r) {
  if (!r.ok) return json{{"ok", false}, {"error", r.error}}.dump(-1, ' ', false, json::error_handler_t::replace);
  std::string result = r.json.empty() ? "null" : r.json;
  if (!json::accept(result))
    return json{{"ok", false}, {"error", "the call answered something that is not JSON"}}.dump();
  return "{\"ok\":true,\"result\":" + result + "}";
}

void GtkShellApp::HandleCall(ShellWindow* w, std::string key, JSCValue* call, JSCValue* v,
                             WebKitScriptMessageReply* reply) {
  JSCContext* jsc = JSC_CONTEXT(g_object_ref(jsc_value_get_context(v)));
  webkit_script_message_reply_ref(reply);
  auto answer = [this, jsc, reply](const CallResult& r) {
    q_->Post([jsc, reply, text = Answer(r)] {
      JSCValue* out = jsc_value_new_string(jsc, text.c_str());
      webkit_script_message_reply_return_value(reply, out);
      g_object_unref(out);
      webkit_script_message_reply_unref(reply);
      g_object_unref(jsc);
    });
  };
  // A view led elsewhere may not call; that is known here only.
  if (!OnOrigin(w->View())) {
    if (call) g_object_unref(call);
    return answer(CallResult{false, "null", "calls are refused for this page"});
  }

  std::shared_ptr<CallHandler> calls;
  {
    std::lock_guard lk(mu_);
    calls = calls_;
  }
  // The call's text is converted and read on a worker, not here: however
  // large a call the bridge lets through, the window goes on answering
  // meanwhile. The script engine serialises its use by its own lock; the
  // value's wrapper belongs to the UI thread and is released there.
  bool posted = pool_.Post([this, key = std::move(key), call, calls, answer] {
    std::string text;
    if (call) {
      text = TakeString(jsc_value_to_string(call));
      q_->Post([call] { g_object_unref(call); });
    }
    CallResult r;
    try {
      // Only the bridge script in the shell's world of our own page's top
      // frame holds the key.
      if (!SameKey(key, ProcessKey())) return answer(CallResult{false, "null", "calls are refused for this page"});
      json msg = json::parse(text, nullptr, false);
      if (msg.is_discarded()) return answer(CallResult{false, "null", "bad_call"});
      if (!msg.is_object() || !msg.contains("id") || !msg["id"].is_number_unsigned() ||
          msg["id"].get<uint64_t>() > 0xffffffffull || (msg.contains("args") && !msg["args"].is_array()))
        return answer(CallResult{false, "null", "bad call message"});
      const uint32_t id = uint32_t(msg["id"].get<uint64_t>());
      const std::string args =
          msg.contains("args") ? msg["args"].dump(-1, ' ', false, json::error_handler_t::replace) : "[]";
      if (id == kClipboardSetID) {
        json a = json::parse(args, nullptr, false);
        if (a.is_array() && !a.empty() && a[0].is_string()) {
          base::Error e = SetClipboard(a[0].get<std::string>());
          r = e ? CallResult{false, "null", e.Message()} : CallResult{true, "true", ""};
        } else {
          r = CallResult{false, "null", "clipboard: text expected"};
        }
      } else if (id == kClipboardGetID) {
        r = CallResult{true, json(Clipboard()).dump(-1, ' ', false, json::error_handler_t::replace), ""};
      } else if (calls && *calls) {
        r = (*calls)(id, args);
      } else {
        r = CallResult{false, "null", "no service is bound"};
      }
    } catch (const std::exception& e) {
      r = CallResult{false, "null", std::string("internal error: ") + e.what()};
    }
    answer(r);
  });
  if (!posted) {
    if (call) g_object_unref(call);
    answer(CallResult{false, "null", "shutting down"});
  }
}

void GtkShellApp::HandleRaw(ShellWindow* w, const std::string& text) {
  RawMessageHandler f;
  {
    std::lock_guard lk(mu_);
    f = raw_;
  }
  // Only the channel script in the shell's world of the main frame holds the
  // key of the document shown; it says where it runs, as its world sees it.
  json msg = json::parse(text, nullptr, false);
  if (w->RawKey().empty() || !msg.is_object() || !msg.contains("key") || !msg["key"].is_string() ||
      !SameKey(msg["key"].get_ref<const std::string&>(), w->RawKey()))
    return;
  MessageOrigin from;
  if (msg.contains("origin") && msg["origin"].is_string()) from.origin = msg["origin"].get<std::string>();
  from.isMainFrame = msg.contains("main") && msg["main"].is_boolean() && msg["main"].get<bool>();
  const char* uri = webkit_web_view_get_uri(w->View());
  from.topOrigin = uri ? uri : "";
  std::string message = msg.contains("text") && msg["text"].is_string() ? msg["text"].get<std::string>() : "";
  if (f) f(w->ID(), message, from);
}

void GtkShellApp::Emit(const std::string& name, const std::string& payload) {
  std::string value = payload.empty() ? "null" : payload;
  if (!json::accept(value)) {
    g_warning("shell: event %s dropped: its value is not JSON", name.c_str());
    return;
  }
  std::string script = "window.__backendEvent && window.__backendEvent(" +
                       json(name).dump(-1, ' ', false, json::error_handler_t::replace) + ", " + value + ");";
  RunOnUI([this, script = std::move(script)] {
    for (auto& [view, w] : views_) {
      if (!w->Bridge()) continue;
      if (!OnOrigin(view)) return;  // events are for our own page only
      webkit_web_view_evaluate_javascript(view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
      return;
    }
  });
}

std::string GtkShellApp::PickPath(const PickOptions& o) {
  std::string out;
  {
    std::lock_guard l(pickMu_);
    if (!picks_.empty()) {
      out = std::move(picks_.front());
      picks_.pop_front();
      return out;
    }
  }
  RunOnUIAndWait([&] {
    if (!display_ || quitting_) return;
    GtkWindow* parent = nullptr;
    if (o.parent)
      if (ShellWindow* w = Find(o.parent->ID())) parent = w->Gtk();
    GtkFileChooserNative* d = gtk_file_chooser_native_new(
        o.title.c_str(), parent, o.folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), parent != nullptr);
    if (!o.startDir.empty()) gtk_file_chooser_set_current_folder(fc, o.startDir.c_str());
    for (const auto& f : o.filters) {
      GtkFileFilter* ff = gtk_file_filter_new();
      gtk_file_filter_set_name(ff, f.name.c_str());
      for (const auto& p : f.patterns) gtk_file_filter_add_pattern(ff, p.c_str());
      gtk_file_chooser_add_filter(fc, ff);  // takes the floating reference
    }
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(d)) == GTK_RESPONSE_ACCEPT)
      out = TakeString(gtk_file_chooser_get_filename(fc));
    g_object_unref(d);
  });
  return out;
}

base::Error GtkShellApp::SetClipboard(const std::string& text) {
  bool done = false;
  RunOnUIAndWait([&] {
    if (!display_) return;
    GtkClipboard* c = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(c, text.data(), gint(text.size()));
    gtk_clipboard_store(c);
    done = true;
  });
  if (!done) return base::NewError("clipboard: no display");
  return {};
}

std::string GtkShellApp::Clipboard() {
  std::string out;
  RunOnUIAndWait([&] {
    if (!display_) return;
    out = TakeString(gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD)));
  });
  return out;
}

base::Error GtkShellApp::OpenURL(const std::string& url) {
  if (url.empty()) return base::NewError("open: empty address");
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
    std::string msg = "open " + url + ": " + (err ? err->message : "no handler");
    g_clear_error(&err);
    return base::NewError(msg);
  }
  return {};
}

gboolean GtkShellApp::startLoop(gpointer p) {
  auto* self = static_cast<GtkShellApp*>(p);
  self->running_ = true;
  std::function<void(base::Context)> f;
  {
    std::lock_guard lk(self->mu_);
    f = self->startup_;
  }
  if (f) f(self->ctx_);
  if (self->quitAsked_) self->doQuit();
  return G_SOURCE_REMOVE;
}

void GtkShellApp::doQuit() {
  if (!running_) {
    quitAsked_ = true;  // before the loop runs: right after OnStartup
    return;
  }
  if (quitting_) return;
  quitting_ = true;
  cancel_();
  std::vector<ShellWindow*> live;
  {
    std::lock_guard lk(winMu_);
    for (auto& w : windows_) live.push_back(w.get());
  }
  for (ShellWindow* w : live) w->Destroy();
  for (auto& t : trays_) t->Hide();
  if (loop_) g_main_loop_quit(loop_);
}

void GtkShellApp::Quit() {
  RunOnUI([this] { doQuit(); });
}

base::Error GtkShellApp::Run() {
  if (!q_->OnUI()) return base::NewError("shell: Run must be called on the thread that made the app");
  if (!display_) return base::NewError(displayError_);
  if (ran_) return base::NewError("shell: the app has already run");
  ran_ = true;

  loop_ = g_main_loop_new(nullptr, FALSE);
  g_idle_add_full(G_PRIORITY_DEFAULT, &GtkShellApp::startLoop, this, nullptr);
  std::function<void()> afterLoop = opts_.aroundLoop ? opts_.aroundLoop(*this) : nullptr;
  g_main_loop_run(loop_);
  if (afterLoop) afterLoop();
  g_main_loop_unref(loop_);
  loop_ = nullptr;

  q_->Stop();
  std::function<void()> f;
  {
    std::lock_guard lk(mu_);
    f = shutdown_;
  }
  if (f) f();
  pool_.Stop();
  running_ = false;
  return {};
}

GtkShellApp* AsGtk(App& app) { return dynamic_cast<GtkShellApp*>(&app); }

}  // namespace

std::unique_ptr<App> NewGtkApp(const AppOptions& o) { return std::make_unique<GtkShellApp>(o); }

namespace {

// The program's one notice before its application exists: a modal message
// window run to its end on the calling thread.
class GtkNotice : public Notice {
 public:
  bool Show(const std::string& headline, const std::string& text, const std::string& button) override {
    if (!gtk_init_check(nullptr, nullptr)) return false;
    gchar* head = g_utf8_make_valid(headline.data(), gssize(headline.size()));
    gchar* body = g_utf8_make_valid(text.data(), gssize(text.size()));
    gchar* label = g_utf8_make_valid(button.data(), gssize(button.size()));
    // The button is ours, in the text's language: the toolkit's own would
    // follow its locale, which need not be the text's.
    GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s", head);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", body);
    GtkWidget* close = gtk_dialog_add_button(GTK_DIALOG(d), label, GTK_RESPONSE_CLOSE);
    gtk_button_set_use_underline(GTK_BUTTON(close), FALSE);  // the label as it is
    gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_CLOSE);
    g_free(head);
    g_free(body);
    g_free(label);
    gtk_window_set_title(GTK_WINDOW(d), "Tavrin");
    gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
    gtk_dialog_run(GTK_DIALOG(d));
    gtk_widget_destroy(d);
    while (gtk_events_pending()) gtk_main_iteration();
    return true;
  }
};

}  // namespace

std::unique_ptr<Notice> NewGtkNotice() { return std::make_unique<GtkNotice>(); }

WorkArea PrimaryWorkArea() {
  WorkArea out;
  auto compute = [&] {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return;
    GdkMonitor* m = gdk_display_get_primary_monitor(d);
    if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
    if (!m) return;
    GdkRectangle r;
    gdk_monitor_get_workarea(m, &r);
    out = WorkArea{r.x, r.y, r.width, r.height, r.width > 0 && r.height > 0};
  };
  std::shared_ptr<UIQueue> q;
  {
    std::lock_guard lk(gQueueMu);
    q = gQueue.lock();
  }
  if (q) {
    q->PostAndWait(compute);
  } else if (gtk_init_check(nullptr, nullptr)) {
    compute();
  }
  return out;
}

base::Error SaveSnapshotPNG(App& app, WindowID window, const std::string& path) {
  GtkShellApp* g = AsGtk(app);
  if (!g) return base::NewError("snapshot: not a GTK app");
  if (g->OnUIThread()) return base::NewError("snapshot: cannot wait on the UI thread");
  struct State {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::string error;
    std::string path;
  };
  auto st = std::make_shared<State>();
  st->path = path;
  auto finish = [](State& s, std::string error) {
    std::lock_guard lk(s.m);
    s.error = std::move(error);
    s.done = true;
    s.cv.notify_all();
  };
  g->RunOnUI([g, window, st, finish] {
    ShellWindow* w = g->Find(window);
    if (!w || !w->View()) return finish(*st, "snapshot: no such window");
    auto* hold = new std::shared_ptr<State>(st);
    webkit_web_view_get_snapshot(
        w->View(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* o, GAsyncResult* res, gpointer p) {
          std::unique_ptr<std::shared_ptr<State>> hold(static_cast<std::shared_ptr<State>*>(p));
          State& s = **hold;
          GError* err = nullptr;
          cairo_surface_t* surf = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(o), res, &err);
          std::string error;
          if (!surf) {
            error = std::string("snapshot: ") + (err ? err->message : "failed");
            g_clear_error(&err);
          } else {
            cairo_status_t cs = cairo_surface_write_to_png(surf, s.path.c_str());
            if (cs != CAIRO_STATUS_SUCCESS) error = std::string("snapshot: ") + cairo_status_to_string(cs);
            cairo_surface_destroy(surf);
          }
          std::lock_guard lk(s.m);
          s.error = error;
          s.done = true;
          s.cv.notify_all();
        },
        hold);
  });
  std::unique_lock lk(st->m);
  if (!st->cv.wait_for(lk, std::chrono::seconds(30), [&] { return st->done; }))
    return base::NewError("snapshot: no answer from the view");
  return st->error.empty() ? base::Error() : base::NewError(st->error);
}

std::pair<std::string, base::Error> EvaluateScript(App& app, WindowID window, const std::string& script) {
  GtkShellApp* g = AsGtk(app);
  if (!g) return {"", base::NewError("evaluate: not a GTK app")};
  if (g->OnUIThread()) return {"", base::NewError("evaluate: cannot wait on the UI thread")};
  struct State {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::string value, error;
  };
  auto st = std::make_shared<State>();
  g->RunOnUI([g, window, st, script] {
    ShellWindow* w = g->Find(window);
    if (!w || !w->View()) {
      std::lock_guard lk(st->m);
      st->error = "evaluate: no such window";
      st->done = true;
      st->cv.notify_all();
      return;
    }
    webkit_web_view_evaluate_javascript(
        w->View(), script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
        [](GObject* o, GAsyncResult* res, gpointer p) {
          std::unique_ptr<std::shared_ptr<State>> hold(static_cast<std::shared_ptr<State>*>(p));
          State& s = **hold;
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(o), res, &err);
          std::lock_guard lk(s.m);
          if (!v) {
            s.error = std::string("evaluate: ") + (err ? err->message : "failed");
            g_clear_error(&err);
          } else {
            char* j = jsc_value_to_json(v, 0);
            s.value = j ? j : "null";
            g_free(j);
            g_object_unref(v);
          }
          s.done = true;
          s.cv.notify_all();
        },
        new std::shared_ptr<State>(st));
  });
  std::unique_lock lk(st->m);
  if (!st->cv.wait_for(lk, std::chrono::seconds(30), [&] { return st->done; }))
    return {"", base::NewError("evaluate: no answer from the view")};
  if (!st->error.empty()) return {"", base::NewError(st->error)};
  return {st->value, {}};
}

WindowID FirstWindowOf(App& app) {
  GtkShellApp* g = AsGtk(app);
  return g ? g->FirstWindow() : 0;
}

std::string WindowListJSON(App& app) {
  GtkShellApp* g = AsGtk(app);
  return g ? g->WindowList().dump() : "[]";
}

std::string TrayStateJSON(App& app) {
  GtkShellApp* g = AsGtk(app);
  return g ? g->TrayState().dump() : "[]";
}

std::string NotificationText(std::string_view text) {
  gchar* valid = g_utf8_make_valid(text.data(), gssize(text.size()));
  gchar* escaped = g_markup_escape_text(valid, -1);
  g_free(valid);
  return TakeString(escaped);
}

void QueuePickAnswer(App& app, const std::string& path) {
  if (GtkShellApp* g = AsGtk(app)) g->QueuePick(path);
}

}  // namespace platform::shell
