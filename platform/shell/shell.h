// The window shell: the desktop application around the page.
//
// The core talks to the desktop only through these interfaces. The Linux
// implementation (GTK 3 + WebKitGTK 4.1, the ayatana indicator, libnotify)
// lives in gtk.cpp and is made by NewGtkApp; an in-memory fake for tests is
// made by NewFakeApp (fake.h). Core code never includes GTK or WebKit headers.
//
// Threads: the shell has one UI thread, the one that runs Run(). Window, tray
// and menu callbacks, closing hooks and notification activations run on it.
// Page calls run on worker threads (some take minutes), never on the UI thread.
// Every method of App, Window and Tray may be called from any thread: the
// shell moves the work onto the UI thread itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/log.h"

namespace platform::shell {

// A window's numeric id, unique in the process, never 0.
using WindowID = uint64_t;

// The request header that carries the id of the window whose view made an
// asset request. The shell sets it from the view itself; a header of this
// name sent by a page is dropped first.
inline constexpr const char* kWindowHeader = "X-Tavrin-Window";

// The page's origin: the custom scheme the assets are served on.
inline constexpr const char* kScheme = "tavrin";
inline constexpr const char* kOrigin = "tavrin://app";

// ---- Assets ----------------------------------------------------------------

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;  // "GET", "HEAD", "POST", ...
  std::string path;    // percent-decoded path, always beginning with "/"
  std::string query;   // raw query without "?", may be empty
  std::vector<Header> headers;
  std::string body;
  // Ends when the view gives up on the request (page closed or reloaded).
  base::Context ctx = base::Context::Background();

  // The first header of that name (case-insensitive), or empty.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<Header> headers;  // Content-Type belongs here too
  std::string body;             // not sent for HEAD

  static Response Text(int status, std::string body);  // text/plain; charset=utf-8
  void Set(std::string name, std::string value);
  std::string Get(std::string_view name) const;
};

using Handler = std::function<Response(const Request&)>;
// A link of the asset chain: wraps the next handler.
using Middleware = std::function<Handler(Handler next)>;

// ---- Windows ----------------------------------------------------------------

struct WindowOptions {
  std::string name;   // for logs and tests ("main", "player")
  std::string title;
  std::string url;    // address to load; a path ("/index.html") means the page's origin
  int x = 0, y = 0;   // position; both 0 means "let the desktop place it"
  int width = 800, height = 600;  // with maximised: the size it restores to
  int minWidth = 0, minHeight = 0;
  bool hidden = false;       // created without being shown
  bool maximised = false;    // starts maximised; x, y, width and height are its restored placement
  bool alwaysOnTop = false;
  bool bridge = false;       // the page in it may call the bound service (main window only)
  std::string background;    // "#rrggbb" shown before the page paints, may be empty
  // The addresses the view's main frame may show. Empty: the page's origin
  // only. A bridge view shows only the page's origin, in every frame,
  // whatever this says. Called on the UI thread.
  std::function<bool(const std::string& address)> allowAddress;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual WindowID ID() const = 0;
  virtual std::string Name() const = 0;

  virtual void Show() = 0;
  virtual void Hide() = 0;
  virtual void Focus() = 0;  // raise and give the keyboard focus
  virtual void Minimise() = 0;
  virtual void Restore() = 0;  // undo minimise
  virtual bool IsMinimised() const = 0;
  virtual bool IsVisible() const = 0;
  virtual bool IsFocused() const = 0;  // has the keyboard focus
  virtual void SetURL(const std::string& url) = 0;
  virtual void SetTitle(const std::string& title) = 0;
  virtual void SetAlwaysOnTop(bool on) = 0;
  virtual void Close() = 0;  // asks to close: the closing hook may still cancel

  // Called on the UI thread when the window is asked to close (by the user
  // or Close()); return true to cancel the close. One hook per window.
  virtual void OnClosing(std::function<bool()> hook) = 0;
  // Called on the UI thread after the window is gone.
  virtual void OnClosed(std::function<void()> hook) = 0;
};

// ---- Tray and notifications -----------------------------------------------

struct MenuItem {
  std::string label;            // empty with separator = true
  bool separator = false;
  std::function<void()> onClick;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Where the desktop's tray shows no tooltip, the text reaches the user
  // another way (the indicator's title).
  virtual void SetTooltip(const std::string& text) = 0;
  virtual void SetMenu(std::vector<MenuItem> items) = 0;
  virtual void OnClick(std::function<void()> f) = 0;
  virtual void OnDoubleClick(std::function<void()> f) = 0;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual base::Error Start() = 0;
  virtual base::Error Stop() = 0;
  // One notification; a later one with the same id replaces it.
  virtual base::Error Send(const std::string& id, const std::string& title, const std::string& body) = 0;
  // Called with the id of a notification the user activated.
  virtual void OnActivated(std::function<void(const std::string& id)> f) = 0;
  // The label of the button that activates a notification, for the
  // notifications sent after it.
  virtual void SetActionLabel(const std::string& label) = 0;
};

// ---- Pickers -------------------------------------------------------------

struct PickOptions {
  bool folder = false;  // choose a folder instead of a file
  std::string title;
  std::string startDir;  // may be empty
  struct Filter {
    std::string name;                   // "Images"
    std::vector<std::string> patterns;  // "*.png"
  };
  std::vector<Filter> filters;
  Window* parent = nullptr;  // modal for this window
};

// ---- The application -------------------------------------------------------

// One call from the page: a method id and its positional arguments as a JSON
// array text. The answer is one JSON value (ok) or an error text.
struct CallResult {
  bool ok = true;
  std::string json = "null";  // the result when ok
  std::string error;          // the error text otherwise
};
using CallHandler = std::function<CallResult(uint32_t id, const std::string& argsJSON)>;

class App;

struct AppOptions {
  std::string id;           // single-instance / desktop identity ("app.tavrin.desktop")
  std::string profileDir;   // the web view's data folder
  std::vector<std::string> browserArgs;
  std::string iconPNG;      // tray and window icon bytes (PNG), may be empty
  // Where the shell's own records and those of the toolkit (warnings and
  // worse) go; without one they go to standard error.
  std::optional<base::Logger> log;
  // The largest request body an asset route takes; a longer one is refused
  // with 413 before the rest of it is read.
  size_t maxRequestBody = 0;
  // PEM certificate files the web views trust for a host: {host, file}.
  std::vector<std::pair<std::string, std::string>> trustedCerts;
  // Called on the UI thread when Run starts its loop; what it returns (may
  // be empty) is called when the loop has ended.
  std::function<std::function<void()>(App&)> aroundLoop;
};

// Who posted a raw message: the address of the posting document, the address
// the window shows, and whether the poster is the window's main frame.
struct MessageOrigin {
  std::string origin;
  std::string topOrigin;
  bool isMainFrame = false;
};

// The admission of an asset request, decided from its head before any of its
// body is read: 0 to hand it to the asset chain, else the status to refuse it
// with. Only a bridge view whose document is on the page's origin is served;
// an Origin header, where present, must be the page's origin; a declared
// Content-Length above maxBody is refused.
int Admit(bool bridgeView, std::string_view document, const Request& head, size_t maxBody);
// Whether an address is on the page's origin.
bool OnPageOrigin(std::string_view address);

class App {
 public:
  virtual ~App() = default;

  // Set up before Run().
  virtual void Bind(CallHandler calls) = 0;  // calls from the bridge-enabled view
  virtual void SetAssets(Handler assets) = 0;  // the whole asset chain
  virtual void OnStartup(std::function<void(base::Context ctx)> f) = 0;  // when the loop starts
  virtual void OnShutdown(std::function<void()> f) = 0;                 // when the app quits
  // A raw message a window's page posted (channel "message"): the window id,
  // the message text and who posted it. Secondary windows only.
  using RawMessageHandler = std::function<void(WindowID, const std::string& text, const MessageOrigin& from)>;
  virtual void OnRawMessage(RawMessageHandler f) = 0;

  virtual Window* NewWindow(const WindowOptions& o) = 0;  // the app owns windows
  virtual Tray* NewTray() = 0;
  virtual std::unique_ptr<Notifier> NewNotifier() = 0;

  // Emits a named event with one JSON value to the main window's page.
  virtual void Emit(const std::string& name, const std::string& json) = 0;

  // Runs a native single-selection dialog; "" on cancel or failure.
  virtual std::string PickPath(const PickOptions& o) = 0;
  virtual base::Error SetClipboard(const std::string& text) = 0;
  virtual std::string Clipboard() = 0;
  // Hands the address to the desktop's default handler (the browser).
  virtual base::Error OpenURL(const std::string& url) = 0;

  // Runs f on the UI thread: inline when already there, else queued.
  virtual void RunOnUI(std::function<void()> f) = 0;
  // Runs f on the UI thread and waits for it (inline when already there).
  virtual void RunOnUIAndWait(std::function<void()> f) = 0;
  virtual bool OnUIThread() const = 0;

  // The event loop; returns when the last window has closed or Quit() ran.
  virtual base::Error Run() = 0;
  // Ends the loop: windows are destroyed, OnShutdown runs, Run returns.
  virtual void Quit() = 0;
};

// The primary monitor's work area in device-independent pixels.
struct WorkArea {
  int x = 0, y = 0, width = 0, height = 0;
  bool found = false;
};

std::unique_ptr<App> NewGtkApp(const AppOptions& o);

// A window of its own that tells the user why the program does not start,
// before any application or main window exists: the headline, the text and
// one button that closes it, labelled `button` (in the text's language, not
// the toolkit's). Show returns once the user has closed it; false when there
// is no display to show it on (nothing was shown).
class Notice {
 public:
  virtual ~Notice() = default;
  virtual bool Show(const std::string& headline, const std::string& text, const std::string& button) = 0;
};

// The Linux one, on the display the environment names.
std::unique_ptr<Notice> NewGtkNotice();
// The Linux primary work area; needs an open display (found = false without).
WorkArea PrimaryWorkArea();

}  // namespace platform::shell
