// An in-memory window shell for tests and for the headless mode.
//
// It records what the core asked of it (windows shown, hidden, focused,
// events emitted, addresses opened, notifications sent) and lets a test act
// as the desktop and the pages: close a window as the user would, click the
// tray or a menu item, activate a notification, call the bound service or
// request an asset as the view of a given window.
//
//   auto app = platform::shell::NewFakeApp({});
//   app->Bind(calls);
//   std::thread loop([&] { app->Run(); });
//   app->WaitRunning();
//   auto r = app->Call(mainID, id, "[]");
//   app->Quit(); loop.join();
//
// The thread that runs Run() is the UI thread; before Run() and after it has
// returned, the calling thread counts as the UI thread, so tests may drive
// the fake without a loop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/shell/shell.h"

namespace platform::shell {

class FakeApp;

class FakeWindow : public Window {
 public:
  FakeWindow(FakeApp* app, WindowID id, WindowOptions o);

  WindowID ID() const override { return id_; }
  std::string Name() const override { return opts_.name; }
  void Show() override;
  void Hide() override;
  void Focus() override;
  void Minimise() override;
  void Restore() override;
  bool IsMinimised() const override;
  bool IsVisible() const override;
  bool IsFocused() const override;
  void SetURL(const std::string& url) override;
  void SetTitle(const std::string& title) override;
  void SetAlwaysOnTop(bool on) override;
  void Close() override;
  void OnClosing(std::function<bool()> hook) override;
  void OnClosed(std::function<void()> hook) override;

  // ---- the test's side ----
  const WindowOptions& Options() const { return opts_; }
  std::string URL() const;
  std::string Title() const;
  bool AlwaysOnTop() const;
  bool Closed() const;
  int Hides() const;
  int Restores() const;
  // The user asks the window to close: the closing hook runs on the UI
  // thread. True when the window closed.
  bool UserClose();

 private:
  friend class FakeApp;
  template <class F>
  void change(const std::string& what, F&& f);
  bool closeNow();     // on the UI thread
  void destroy();      // at quit: no hook asked
  void note(const std::string& what);

  FakeApp* app_;
  WindowID id_;
  WindowOptions opts_;
  mutable std::mutex mu_;
  bool visible_, minimised_ = false, focused_ = false, onTop_, closed_ = false;
  std::string url_, title_;
  int hides_ = 0, restores_ = 0;
  std::function<bool()> closing_;
  std::function<void()> closed_hook_;
};

class FakeTray : public Tray {
 public:
  explicit FakeTray(FakeApp* app) : app_(app) {}
  void SetTooltip(const std::string& text) override;
  void SetMenu(std::vector<MenuItem> items) override;
  void OnClick(std::function<void()> f) override;
  void OnDoubleClick(std::function<void()> f) override;

  // ---- the test's side ----
  std::string Tooltip() const;
  int TooltipSets() const;  // how often SetTooltip was called
  int MenuSets() const;     // how often SetMenu was called
  std::vector<std::string> MenuLabels() const;  // "" for a separator
  void Click();
  // Chooses the menu item with that label; false when there is none.
  bool ChooseItem(const std::string& label);

 private:
  FakeApp* app_;
  mutable std::mutex mu_;
  std::string tooltip_;
  int tooltipSets_ = 0, menuSets_ = 0;
  std::vector<MenuItem> menu_;
  std::function<void()> click_;
};

// What every notifier the fake made shares.
struct FakeNotices {
  struct Sent {
    std::string id, title, body;
    std::string label;  // the activating button's label when it was sent
  };
  std::mutex mu;
  base::Error startError;  // Start() answers this
  base::Error sendError;   // Send() answers this
  int starts = 0, stops = 0;
  std::vector<Sent> sent;
  std::string label = "Open";
  std::function<void(const std::string&)> activated;
};

class FakeApp : public App {
 public:
  explicit FakeApp(AppOptions o) : opts_(std::move(o)), notices_(std::make_shared<FakeNotices>()) {}
  ~FakeApp() override;

  void Bind(CallHandler calls) override;
  void SetAssets(Handler assets) override;
  void OnStartup(std::function<void(base::Context ctx)> f) override;
  void OnShutdown(std::function<void()> f) override;
  void OnRawMessage(RawMessageHandler f) override;
  Window* NewWindow(const WindowOptions& o) override;
  Tray* NewTray() override;
  std::unique_ptr<Notifier> NewNotifier() override;
  void Emit(const std::string& name, const std::string& json) override;
  std::string PickPath(const PickOptions& o) override;
  base::Error SetClipboard(const std::string& text) override;
  std::string Clipboard() override;
  base::Error OpenURL(const std::string& url) override;
  void RunOnUI(std::function<void()> f) override;
  void RunOnUIAndWait(std::function<void()> f) override;
  bool OnUIThread() const override;
  base::Error Run() override;
  void Quit() override;

  // ---- the test's side ----
  const AppOptions& Options() const { return opts_; }
  // Waits until Run() has called the start-up hook (false after 10 s).
  bool WaitRunning();
  bool Running() const;

  // A page call as the view of window `from` makes it. Only the window made
  // with `bridge` reaches the bound service; any other gets "forbidden".
  CallResult Call(WindowID from, uint32_t id, const std::string& argsJSON);
  // An asset request as the view of window `from` makes it (0: no window's
  // view). A header of the window-id name that the page set is dropped and
  // the real one added; a HEAD answer loses its body.
  Response Asset(WindowID from, Request r);
  // A raw message posted by a frame of the page of window `from`.
  void RawMessage(WindowID from, const std::string& text, const MessageOrigin& origin = {});

  struct Event {
    std::string name, json;
  };
  std::vector<Event> Events() const;
  std::vector<std::string> OpenedURLs() const;
  std::vector<PickOptions> Picks() const;
  FakeWindow* WindowNamed(const std::string& name) const;
  FakeTray* TrayIcon() const;
  std::shared_ptr<FakeNotices> Notices() const { return notices_; }

  // Answers of the fake desktop.
  void SetPickResult(std::string path);
  // OpenURL fails with e for addresses that start with `prefix` (all when
  // empty); an empty e lets every address open again.
  void SetOpenURLError(base::Error e, std::string prefix = {});
  void SetClipboardError(base::Error e);

  // Every action of the shell as a short text ("window main focus",
  // "tray tooltip Tavrin", "emit hub:status"), as it happens.
  void OnAction(std::function<void(const std::string&)> f);

 private:
  friend class FakeWindow;
  friend class FakeTray;
  void note(const std::string& what);
  template <class F>
  void change(std::mutex& mu, const std::string& what, F&& f);
  // The handler, and whether window `from` has the bridge (`unknown` for a
  // window the fake never made), read together.
  template <class H>
  std::pair<H, bool> handlerFor(const H& handler, WindowID from, bool unknown) const;
  void windowClosed();

  AppOptions opts_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  CallHandler calls_;
  Handler assets_;
  std::function<void(base::Context)> startup_;
  std::function<void()> shutdown_;
  RawMessageHandler raw_;
  std::function<void(const std::string&)> action_;
  std::vector<std::unique_ptr<FakeWindow>> windows_;
  std::unique_ptr<FakeTray> tray_;
  std::vector<Event> events_;
  std::vector<std::string> opened_;
  std::vector<PickOptions> picks_;
  std::string pickResult_, clipboard_;
  base::Error openError_, clipboardError_;
  std::string openErrorPrefix_;
  std::shared_ptr<FakeNotices> notices_;
  std::deque<std::function<void()>> tasks_;
  WindowID nextID_ = 1;
  bool running_ = false, started_ = false, quit_ = false;
  std::thread::id ui_;
};

std::unique_ptr<FakeApp> NewFakeApp(const AppOptions& o);

// A notice that shows nothing and keeps what it was asked to show: as if a
// display were there and the user closed it at once, or, made without one,
// as if none were.
class FakeNotice : public Notice {
 public:
  explicit FakeNotice(bool display = true) : display_(display) {}
  bool Show(const std::string& headline, const std::string& text, const std::string& button) override;
  // Each notice asked for: {headline, text}.
  std::vector<std::pair<std::string, std::string>> Shown() const;
  // The button of each, in the same order.
  std::vector<std::string> Buttons() const;

 private:
  const bool display_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> shown_;
  std::vector<std::string> buttons_;
};

}  // namespace platform::shell
