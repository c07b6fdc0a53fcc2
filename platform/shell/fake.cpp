/*
 * Simulates the desktop shell in memory, so that tests can drive windows, tray, notifications and
 * messages without a display. State sits in fields behind mutexes, one for the application and one
 * for each window and tray, and many changes are also told as short texts to the action hook. Run
 * makes its calling thread the UI thread and works through a task queue until Quit is called or
 * the windows are closed. Hooks are copied under a lock and called after it is released, so they
 * may call back into the fake.
 */
#include "platform/shell/fake.h"

#include <chrono>

namespace platform::shell {

namespace {

// The fake's state is read and changed under its owner's mutex.
template <class T>
T read(std::mutex& mu, const T& field) {
  // The result is a copy made under the lock, so the caller can go on using it while other threads
  // change the field.
  std::lock_guard l(mu);
  return field;
}

template <class T, class V>
void store(std::mutex& mu, T& field, V&& value) {
  std::lock_guard l(mu);
  field = std::forward<V>(value);
}

// The function runs with the mutex held and must not lock it again, since std::mutex is not
// recursive.
template <class F>
void locked(std::mutex& mu, F&& f) {
  std::lock_guard l(mu);
  f();
}

// The hook stored under mu, run outside it on the app's UI thread.
void runStored(std::mutex& mu, const std::function<void()>& hook, FakeApp* app) {
  // Works on a copy, so the hook can replace itself while it runs.
  std::function<void()> f = read(mu, hook);
  if (f) app->RunOnUIAndWait(f);
}

}  // namespace

// ---- windows -----------------------------------------------------------------

FakeWindow::FakeWindow(FakeApp* app, WindowID id, WindowOptions o)
    : app_(app), id_(id), opts_(std::move(o)), visible_(!opts_.hidden), onTop_(opts_.alwaysOnTop),
      url_(opts_.url), title_(opts_.title) {}

void FakeWindow::note(const std::string& what) { app_->note("window " + opts_.name + " " + what); }

// Changes state under mu, then tells what happened.
template <class F>
void FakeApp::change(std::mutex& mu, const std::string& what, F&& f) {
  // The lock must be gone before note, which locks the application's mutex: for Emit and Quit that
  // is the same mutex, and telling from inside would deadlock.
  locked(mu, f);
  note(what);
}

template <class F>
void FakeWindow::change(const std::string& what, F&& f) {
  app_->change(mu_, "window " + opts_.name + " " + what, f);
}

void FakeWindow::Show() {
  change("show", [&] {
    visible_ = true;
  });
}

void FakeWindow::Hide() {
  change("hide", [&] {
    visible_ = false;
    focused_ = false;
    hides_++;
  });
}

void FakeWindow::Focus() {
  change("focus", [&] {
    // A hidden or minimised window does not gain focus, but the request is still told to the
    // action hook.
    if (visible_ && !minimised_) focused_ = true;
  });
}

void FakeWindow::Minimise() {
  change("minimise", [&] {
    minimised_ = true;
    focused_ = false;
  });
}

void FakeWindow::Restore() {
  change("restore", [&] {
    // Only ends the minimised state; focus lost by minimising comes back with a later Focus.
    minimised_ = false;
    restores_++;
  });
}

bool FakeWindow::IsMinimised() const { return read(mu_, minimised_); }
bool FakeWindow::IsVisible() const { return read(mu_, visible_); }
bool FakeWindow::IsFocused() const { return read(mu_, focused_); }

void FakeWindow::SetURL(const std::string& url) {
  change("url " + url, [&] { url_ = url; });
}

void FakeWindow::SetTitle(const std::string& title) {
  change("title " + title, [&] { title_ = title; });
}

void FakeWindow::SetAlwaysOnTop(bool on) {
  change(on ? "on-top" : "not-on-top", [&] { onTop_ = on; });
}

void FakeWindow::Close() {
  // From another thread while the loop runs, this returns before the window has closed; on the UI
  // thread, or with no loop running, it closes at once.
  app_->RunOnUI([this] { closeNow(); });
}

void FakeWindow::OnClosing(std::function<bool()> hook) { store(mu_, closing_, std::move(hook)); }

void FakeWindow::OnClosed(std::function<void()> hook) { store(mu_, closed_hook_, std::move(hook)); }

std::string FakeWindow::URL() const { return read(mu_, url_); }
std::string FakeWindow::Title() const { return read(mu_, title_); }
bool FakeWindow::AlwaysOnTop() const { return read(mu_, onTop_); }
bool FakeWindow::Closed() const { return read(mu_, closed_); }
int FakeWindow::Hides() const { return read(mu_, hides_); }
int FakeWindow::Restores() const { return read(mu_, restores_); }


// Closes as a user would and waits for the outcome, which is why the task may write to a local
// variable. False means that the closing hook kept the window open.
bool FakeWindow::UserClose() {
  bool closed = false;
  app_->RunOnUIAndWait([&] { closed = closeNow(); });
  return closed;
}

// Closes the window unless its closing hook answers true, which cancels. A window already closed
// gives true without running the hooks again.
bool FakeWindow::closeNow() {
  std::function<bool()> hook;
  {
    std::lock_guard l(mu_);
    if (closed_) return true;
    hook = closing_;
  }
  // Told with no lock held, as are the hooks below, since they may ask this window for its state.
  note("closing");
  if (hook && hook()) {
    note("close-cancelled");
    return false;
  }
  std::function<void()> after;
  {
    std::lock_guard l(mu_);
    closed_ = true;
    visible_ = focused_ = false;
    after = closed_hook_;
  }
  note("closed");
  if (after) after();
  // Comes after the closed hook, so that hook can still open another window before the loop checks
  // whether all are closed.
  app_->windowClosed();
  return true;
}

// Closes without asking the closing hook, since shutdown cannot be cancelled. The loop needs no
// wake-up here because Run has already left it.
void FakeWindow::destroy() {
  std::function<void()> after;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    closed_ = true;
    visible_ = focused_ = false;
    after = closed_hook_;
  }
  note("closed");
  if (after) after();
}

// ---- tray ----------------------------------------------------------------------

void FakeTray::SetTooltip(const std::string& text) {
  app_->change(mu_, "tray tooltip " + text, [&] {
    tooltip_ = text;
    tooltipSets_++;
  });
}

void FakeTray::SetMenu(std::vector<MenuItem> items) {
  app_->change(mu_, "tray menu", [&] {
    menu_ = std::move(items);
    menuSets_++;
  });
}

void FakeTray::OnClick(std::function<void()> f) { store(mu_, click_, std::move(f)); }

// No tray here has a double click (as on Linux).
void FakeTray::OnDoubleClick(std::function<void()>) {}

std::string FakeTray::Tooltip() const { return read(mu_, tooltip_); }
int FakeTray::TooltipSets() const { return read(mu_, tooltipSets_); }
int FakeTray::MenuSets() const { return read(mu_, menuSets_); }

// A separator appears as an empty text, so positions match the menu: Open, separator, Quit gives
// "Open", "", "Quit".
std::vector<std::string> FakeTray::MenuLabels() const {
  std::lock_guard l(mu_);
  std::vector<std::string> out;
  for (const auto& m : menu_) out.push_back(m.separator ? "" : m.label);
  return out;
}

void FakeTray::Click() { runStored(mu_, click_, app_); }


// Runs the handler of the item with this label and waits for it. With duplicate labels the last
// one counts; false means no such item, or one without a handler.
bool FakeTray::ChooseItem(const std::string& label) {
  std::function<void()> f;
  {
    std::lock_guard l(mu_);
    for (const auto& m : menu_)
      if (!m.separator && m.label == label) f = m.onClick;
  }
  if (!f) return false;
  app_->RunOnUIAndWait(f);
  return true;
}

// ---- notifications -------------------------------------------------------------

namespace {

// Holds only a shared pointer to the record, so what was sent can still be read after the notifier
// is gone, and notifiers of one application share counts and errors.
class FakeNotifier : public Notifier {
 public:
  explicit FakeNotifier(std::shared_ptr<FakeNotices> n) : n_(std::move(n)) {}
  base::Error Start() override {
    std::lock_guard l(n_->mu);
    n_->starts++;
    // The attempt is counted even when it is set to fail.
    return n_->startError;
  }
  base::Error Stop() override {
    std::lock_guard l(n_->mu);
    n_->stops++;
    return {};
  }
  base::Error Send(const std::string& id, const std::string& title, const std::string& body) override {
    {
      std::lock_guard l(n_->mu);
      if (n_->sendError) return n_->sendError;
      // Keeps the button label as it was at the time of sending; a later SetActionLabel does not
      // alter earlier entries.
      n_->sent.push_back({id, title, body, n_->label});
    }
    return {};
  }
  void OnActivated(std::function<void(const std::string& id)> f) override {
    store(n_->mu, n_->activated, std::move(f));
  }
  void SetActionLabel(const std::string& label) override { store(n_->mu, n_->label, label); }

 private:
  std::shared_ptr<FakeNotices> n_;
};

}  // namespace

// ---- the application -------------------------------------------------------------

FakeApp::~FakeApp() = default;

// Calls the hook on whatever thread caused the action. The caller must not hold the application's
// mutex, which is taken here to copy the hook.
void FakeApp::note(const std::string& what) {
  std::function<void(const std::string&)> f = read(mu_, action_);
  if (f) f(what);
}

void FakeApp::OnAction(std::function<void(const std::string&)> f) { store(mu_, action_, std::move(f)); }

void FakeApp::Bind(CallHandler calls) { store(mu_, calls_, std::move(calls)); }
void FakeApp::SetAssets(Handler assets) { store(mu_, assets_, std::move(assets)); }
void FakeApp::OnStartup(std::function<void(base::Context ctx)> f) { store(mu_, startup_, std::move(f)); }
void FakeApp::OnShutdown(std::function<void()> f) { store(mu_, shutdown_, std::move(f)); }
void FakeApp::OnRawMessage(RawMessageHandler f) { store(mu_, raw_, std::move(f)); }

Window* FakeApp::NewWindow(const WindowOptions& o) {
  FakeWindow* w;
  {
    std::lock_guard l(mu_);
    // The list holds pointers, so the window address handed out stays valid when the list grows.
    // Closing a window leaves it in the list.
    windows_.push_back(std::make_unique<FakeWindow>(this, nextID_++, o));
    w = windows_.back().get();
  }
  note("window " + o.name + " new");
  return w;
}

Tray* FakeApp::NewTray() {
  {
    std::lock_guard l(mu_);
    // There is one tray per application; a second call returns the same one but is told again.
    if (!tray_) tray_ = std::make_unique<FakeTray>(this);
  }
  note("tray new");
  return tray_.get();
}

std::unique_ptr<Notifier> FakeApp::NewNotifier() { return std::make_unique<FakeNotifier>(notices_); }

void FakeApp::Emit(const std::string& name, const std::string& json) {
  change(mu_, "emit " + name, [&] { events_.push_back({name, json}); });
}

std::string FakeApp::PickPath(const PickOptions& o) {
  std::lock_guard l(mu_);
  // Records the request and answers at once with the path set beforehand; no dialog is awaited.
  picks_.push_back(o);
  return pickResult_;
}

base::Error FakeApp::SetClipboard(const std::string& text) {
  std::lock_guard l(mu_);
  if (clipboardError_) return clipboardError_;
  clipboard_ = text;
  return {};
}

std::string FakeApp::Clipboard() { return read(mu_, clipboard_); }

base::Error FakeApp::OpenURL(const std::string& url) {
  {
    std::lock_guard l(mu_);
    // Only addresses with the set prefix fail, and a failed one is neither recorded nor told. With
    // the prefix "mailto:", an "https:" address still opens.
    if (openError_ && url.starts_with(openErrorPrefix_)) return openError_;
    opened_.push_back(url);
  }
  note("open " + url);
  return {};
}

bool FakeApp::OnUIThread() const {
  std::lock_guard l(mu_);
  // While no loop runs, any thread counts as the UI thread, in step with RunOnUI, which then runs
  // its function directly.
  return !running_ || ui_ == std::this_thread::get_id();
}

void FakeApp::RunOnUI(std::function<void()> f) {
  {
    std::lock_guard l(mu_);
    if (running_ && ui_ != std::this_thread::get_id()) {
      tasks_.push_back(std::move(f));
      cv_.notify_all();
      return;
    }
  }
  // Reached with the lock released, so the function may queue further work.
  f();
}

void FakeApp::RunOnUIAndWait(std::function<void()> f) {
  auto done = std::make_shared<bool>(false);
  {
    std::unique_lock l(mu_);
    // The UI thread must run the function itself: waiting for its own queue would never end.
    if (!running_ || ui_ == std::this_thread::get_id()) {
      l.unlock();
      f();
      return;
    }
    tasks_.push_back([this, f, done] {
      f();
      // The flag is set under the mutex the waiter sleeps on, so the wake-up cannot fall between
      // its check and its sleep.
      std::lock_guard g(mu_);
      *done = true;
      cv_.notify_all();
    });
    cv_.notify_all();
    // A loop that ends first runs what is left before it returns.
    cv_.wait(l, [&] { return *done; });
  }
}

void FakeApp::windowClosed() {
  // Locking matters although nothing is changed here: the closed flag is guarded by the window's
  // mutex, and without this lock the notice could slip in between the loop's check and its sleep.
  std::lock_guard l(mu_);
  cv_.notify_all();
}

// Runs startup, the task loop, window closing and shutdown in that order, all on the calling
// thread. Work queued by other threads during startup waits until the loop begins.
base::Error FakeApp::Run() {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::function<void(base::Context)> startup;
  {
    std::lock_guard l(mu_);
    ui_ = std::this_thread::get_id();
    running_ = true;
    startup = startup_;
  }
  note("run");
  if (startup) startup(ctx);
  {
    std::lock_guard l(mu_);
    // Set after the startup hook returns, so WaitRunning also means that startup is complete.
    started_ = true;
    cv_.notify_all();
  }
  auto allClosed = [&] {
    // An application without windows is not finished; it runs until Quit. The check needs the
    // application's mutex and then takes each window's, so no code may lock them in the opposite
    // order.
    if (windows_.empty()) return false;
    for (const auto& w : windows_)
      if (!w->Closed()) return false;
    return true;
  };
  // Runs the queued tasks, the lock released around each.
  auto drain = [&](std::unique_lock<std::mutex>& l) {
    while (!tasks_.empty()) {
      auto f = std::move(tasks_.front());
      // The task leaves the queue before it runs, so tasks it adds are picked up by the same loop.
      tasks_.pop_front();
      l.unlock();
      f();
      l.lock();
    }
  };
  std::unique_lock l(mu_);
  while (true) {
    cv_.wait(l, [&] { return quit_ || !tasks_.empty() || allClosed(); });
    drain(l);
    // Checked again after the tasks, since one of them may have closed the last window or called
    // Quit.
    if (quit_ || allClosed()) break;
  }
  // Pointers are collected first because destroy runs hooks that may lock the application's mutex.
  std::vector<FakeWindow*> open;
  for (const auto& w : windows_) open.push_back(w.get());
  auto shutdown = shutdown_;
  l.unlock();
  for (FakeWindow* w : open) w->destroy();
  note("shutdown");
  if (shutdown) shutdown();
  // The startup context stays live through the shutdown hook and is cancelled only after it.
  cancel();
  l.lock();
  // Tasks queued while shutting down still run, on this thread.
  drain(l);
  // Cleared under the same lock under which the queue was found empty, so no task can slip in and
  // leave its sender waiting. Later calls run directly on their own thread.
  running_ = false;
  return {};
}

void FakeApp::Quit() {
  change(mu_, "quit", [&] {
    // Stays set, so a Quit made before Run ends the loop right after startup and the tasks already
    // queued.
    quit_ = true;
    cv_.notify_all();
  });
}

bool FakeApp::WaitRunning() {
  std::unique_lock l(mu_);
  // Gives false after ten seconds without a start. The flag is not cleared when Run ends, so the
  // answer is then still true.
  return cv_.wait_for(l, std::chrono::seconds(10), [&] { return started_; });
}

bool FakeApp::Running() const { return read(mu_, running_); }

// Copies the handler and finds the sender's bridge setting under one lock. The last argument is
// the setting assumed for an id that no window has, which lets each caller choose the value that
// refuses.
template <class H>
std::pair<H, bool> FakeApp::handlerFor(const H& handler, WindowID from, bool unknown) const {
  std::lock_guard l(mu_);
  bool bridge = unknown;
  for (const auto& w : windows_)
    if (w->ID() == from) bridge = w->Options().bridge;
  return {handler, bridge};
}

CallResult FakeApp::Call(WindowID from, uint32_t id, const std::string& argsJSON) {
  auto [calls, bridge] = handlerFor(calls_, from, false);
  // An unknown sender counts as having no bridge, so it is refused just like a window without one
  // or a call before Bind.
  if (!bridge || !calls) return CallResult{false, "null", "forbidden"};
  return calls(id, argsJSON);
}

Response FakeApp::Asset(WindowID from, Request r) {
  Handler assets = read(mu_, assets_);
  // Removes window headers the request brought along, so the only one the handler can see is added
  // below from the real sender. Testing each header in a request of its own applies the name
  // matching of Has.
  std::erase_if(r.headers, [](const Header& h) {
    Request one;
    one.headers.push_back(h);
    return one.Has(kWindowHeader);
  });
  if (from != 0) r.headers.push_back({kWindowHeader, std::to_string(from)});
  if (!assets) return Response::Text(404, "not found");
  Response resp = assets(r);
  // The handler answers as usual and only the body is dropped, so status and headers stay as it
  // gave them.
  if (r.method == "HEAD") resp.body.clear();
  return resp;
}

void FakeApp::RawMessage(WindowID from, const std::string& text, const MessageOrigin& origin) {
  // The reverse of Call: raw messages pass only from windows without the bridge, so an unknown
  // sender is treated as having one and its message is dropped.
  auto [f, bridge] = handlerFor(raw_, from, true);
  if (f && !bridge) f(from, text, origin);
}

std::vector<FakeApp::Event> FakeApp::Events() const { return read(mu_, events_); }
std::vector<std::string> FakeApp::OpenedURLs() const { return read(mu_, opened_); }
std::vector<PickOptions> FakeApp::Picks() const { return read(mu_, picks_); }

FakeWindow* FakeApp::WindowNamed(const std::string& name) const {
  std::lock_guard l(mu_);
  // Searches in order of creation, so the oldest window of that name wins, even if it is closed.
  for (const auto& w : windows_)
    if (w->Name() == name) return w.get();
  return nullptr;
}

FakeTray* FakeApp::TrayIcon() const {
  std::lock_guard l(mu_);
  return tray_.get();
}

void FakeApp::SetPickResult(std::string path) { store(mu_, pickResult_, std::move(path)); }
void FakeApp::SetOpenURLError(base::Error e, std::string prefix) {
  // Error and prefix change under one lock, so OpenURL cannot pair a new error with an old prefix.
  std::lock_guard l(mu_);
  openError_ = std::move(e);
  openErrorPrefix_ = std::move(prefix);
}
void FakeApp::SetClipboardError(base::Error e) { store(mu_, clipboardError_, std::move(e)); }

std::unique_ptr<FakeApp> NewFakeApp(const AppOptions& o) { return std::make_unique<FakeApp>(o); }

bool FakeNotice::Show(const std::string& headline, const std::string& text, const std::string& button) {
  std::lock_guard l(mu_);
  // Recorded even when the answer is that nothing was displayed. Text and button are added
  // together, so the same index in Shown and Buttons means the same notice.
  shown_.emplace_back(headline, text);
  buttons_.push_back(button);
  return display_;
}

std::vector<std::string> FakeNotice::Buttons() const {
  std::lock_guard l(mu_);
  return buttons_;
}

std::vector<std::pair<std::string, std::string>> FakeNotice::Shown() const {
  std::lock_guard l(mu_);
  return shown_;
}

}  // namespace platform::shell
