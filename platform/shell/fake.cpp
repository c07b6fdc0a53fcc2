#include "platform/shell/fake.h"

#include <chrono>

namespace platform::shell {

// ---- windows -----------------------------------------------------------------

FakeWindow::FakeWindow(FakeApp* app, WindowID id, WindowOptions o)
    : app_(app), id_(id), opts_(std::move(o)), visible_(!opts_.hidden), onTop_(opts_.alwaysOnTop),
      url_(opts_.url), title_(opts_.title) {}

void FakeWindow::note(const std::string& what) { app_->note("window " + opts_.name + " " + what); }

void FakeWindow::Show() {
  {
    std::lock_guard l(mu_);
    visible_ = true;
    shows_++;
  }
  note("show");
}

void FakeWindow::Hide() {
  {
    std::lock_guard l(mu_);
    visible_ = false;
    focused_ = false;
    hides_++;
  }
  note("hide");
}

void FakeWindow::Focus() {
  {
    std::lock_guard l(mu_);
    if (visible_ && !minimised_) focused_ = true;
    focuses_++;
  }
  note("focus");
}

void FakeWindow::Minimise() {
  {
    std::lock_guard l(mu_);
    minimised_ = true;
    focused_ = false;
  }
  note("minimise");
}

void FakeWindow::Restore() {
  {
    std::lock_guard l(mu_);
    minimised_ = false;
    restores_++;
  }
  note("restore");
}

bool FakeWindow::IsMinimised() const {
  std::lock_guard l(mu_);
  return minimised_;
}
bool FakeWindow::IsVisible() const {
  std::lock_guard l(mu_);
  return visible_;
}
bool FakeWindow::IsFocused() const {
  std::lock_guard l(mu_);
  return focused_;
}

void FakeWindow::SetURL(const std::string& url) {
  {
    std::lock_guard l(mu_);
    url_ = url;
  }
  note("url " + url);
}

void FakeWindow::SetTitle(const std::string& title) {
  {
    std::lock_guard l(mu_);
    title_ = title;
  }
  note("title " + title);
}

void FakeWindow::SetAlwaysOnTop(bool on) {
  {
    std::lock_guard l(mu_);
    onTop_ = on;
  }
  note(on ? "on-top" : "not-on-top");
}

void FakeWindow::Close() {
  app_->RunOnUI([this] { closeNow(); });
}

void FakeWindow::OnClosing(std::function<bool()> hook) {
  std::lock_guard l(mu_);
  closing_ = std::move(hook);
}

void FakeWindow::OnClosed(std::function<void()> hook) {
  std::lock_guard l(mu_);
  closed_hook_ = std::move(hook);
}

std::string FakeWindow::URL() const {
  std::lock_guard l(mu_);
  return url_;
}
std::string FakeWindow::Title() const {
  std::lock_guard l(mu_);
  return title_;
}
bool FakeWindow::AlwaysOnTop() const {
  std::lock_guard l(mu_);
  return onTop_;
}
bool FakeWindow::Closed() const {
  std::lock_guard l(mu_);
  return closed_;
}
int FakeWindow::Shows() const {
  std::lock_guard l(mu_);
  return shows_;
}
int FakeWindow::Hides() const {
  std::lock_guard l(mu_);
  return hides_;
}
int FakeWindow::Focuses() const {
  std::lock_guard l(mu_);
  return focuses_;
}
int FakeWindow::Restores() const {
  std::lock_guard l(mu_);
  return restores_;
}

void FakeWindow::SetFocused(bool on) {
  std::lock_guard l(mu_);
  focused_ = on;
}

bool FakeWindow::UserClose() {
  bool closed = false;
  app_->RunOnUIAndWait([&] { closed = closeNow(); });
  return closed;
}

bool FakeWindow::closeNow() {
  std::function<bool()> hook;
  {
    std::lock_guard l(mu_);
    if (closed_) return true;
    hook = closing_;
  }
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
  app_->windowClosed();
  return true;
}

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
  {
    std::lock_guard l(mu_);
    tooltip_ = text;
    tooltipSets_++;
  }
  app_->note("tray tooltip " + text);
}

void FakeTray::SetMenu(std::vector<MenuItem> items) {
  {
    std::lock_guard l(mu_);
    menu_ = std::move(items);
    menuSets_++;
  }
  app_->note("tray menu");
}

void FakeTray::OnClick(std::function<void()> f) {
  std::lock_guard l(mu_);
  click_ = std::move(f);
}

void FakeTray::OnDoubleClick(std::function<void()> f) {
  std::lock_guard l(mu_);
  dblclick_ = std::move(f);
}

std::string FakeTray::Tooltip() const {
  std::lock_guard l(mu_);
  return tooltip_;
}
int FakeTray::TooltipSets() const {
  std::lock_guard l(mu_);
  return tooltipSets_;
}
int FakeTray::MenuSets() const {
  std::lock_guard l(mu_);
  return menuSets_;
}

std::vector<std::string> FakeTray::MenuLabels() const {
  std::lock_guard l(mu_);
  std::vector<std::string> out;
  for (const auto& m : menu_) out.push_back(m.separator ? "" : m.label);
  return out;
}

void FakeTray::Click() {
  std::function<void()> f;
  {
    std::lock_guard l(mu_);
    f = click_;
  }
  if (f) app_->RunOnUIAndWait(f);
}

void FakeTray::DoubleClick() {
  std::function<void()> f;
  {
    std::lock_guard l(mu_);
    f = dblclick_;
  }
  if (f) app_->RunOnUIAndWait(f);
}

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

class FakeNotifier : public Notifier {
 public:
  FakeNotifier(FakeApp* app, std::shared_ptr<FakeNotices> n) : app_(app), n_(std::move(n)) {}
  base::Error Start() override {
    std::lock_guard l(n_->mu);
    n_->starts++;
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
      n_->sent.push_back({id, title, body});
    }
    (void)app_;
    return {};
  }
  void OnActivated(std::function<void(const std::string& id)> f) override {
    std::lock_guard l(n_->mu);
    n_->activated = std::move(f);
  }

 private:
  FakeApp* app_;
  std::shared_ptr<FakeNotices> n_;
};

}  // namespace

// ---- the application -------------------------------------------------------------

FakeApp::~FakeApp() = default;

void FakeApp::note(const std::string& what) {
  std::function<void(const std::string&)> f;
  {
    std::lock_guard l(mu_);
    f = action_;
  }
  if (f) f(what);
}

void FakeApp::OnAction(std::function<void(const std::string&)> f) {
  std::lock_guard l(mu_);
  action_ = std::move(f);
}

void FakeApp::Bind(CallHandler calls) {
  std::lock_guard l(mu_);
  calls_ = std::move(calls);
}
void FakeApp::SetAssets(Handler assets) {
  std::lock_guard l(mu_);
  assets_ = std::move(assets);
}
void FakeApp::OnStartup(std::function<void(base::Context ctx)> f) {
  std::lock_guard l(mu_);
  startup_ = std::move(f);
}
void FakeApp::OnShutdown(std::function<void()> f) {
  std::lock_guard l(mu_);
  shutdown_ = std::move(f);
}
void FakeApp::OnRawMessage(RawMessageHandler f) {
  std::lock_guard l(mu_);
  raw_ = std::move(f);
}

Window* FakeApp::NewWindow(const WindowOptions& o) {
  FakeWindow* w;
  {
    std::lock_guard l(mu_);
    windows_.push_back(std::make_unique<FakeWindow>(this, nextID_++, o));
    w = windows_.back().get();
  }
  note("window " + o.name + " new");
  return w;
}

Tray* FakeApp::NewTray() {
  {
    std::lock_guard l(mu_);
    if (!tray_) tray_ = std::make_unique<FakeTray>(this);
  }
  note("tray new");
  return tray_.get();
}

std::unique_ptr<Notifier> FakeApp::NewNotifier() { return std::make_unique<FakeNotifier>(this, notices_); }

void FakeApp::Emit(const std::string& name, const std::string& json) {
  {
    std::lock_guard l(mu_);
    events_.push_back({name, json});
  }
  note("emit " + name);
}

std::string FakeApp::PickPath(const PickOptions& o) {
  std::lock_guard l(mu_);
  picks_.push_back(o);
  return pickResult_;
}

base::Error FakeApp::SetClipboard(const std::string& text) {
  std::lock_guard l(mu_);
  if (clipboardError_) return clipboardError_;
  clipboard_ = text;
  return {};
}

std::string FakeApp::Clipboard() {
  std::lock_guard l(mu_);
  return clipboard_;
}

base::Error FakeApp::OpenURL(const std::string& url) {
  {
    std::lock_guard l(mu_);
    if (openError_) return openError_;
    opened_.push_back(url);
  }
  note("open " + url);
  return {};
}

bool FakeApp::OnUIThread() const {
  std::lock_guard l(mu_);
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
  f();
}

void FakeApp::RunOnUIAndWait(std::function<void()> f) {
  auto done = std::make_shared<bool>(false);
  {
    std::unique_lock l(mu_);
    if (!running_ || ui_ == std::this_thread::get_id()) {
      l.unlock();
      f();
      return;
    }
    tasks_.push_back([this, f, done] {
      f();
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
  std::lock_guard l(mu_);
  cv_.notify_all();
}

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
    started_ = true;
    cv_.notify_all();
  }
  auto allClosed = [&] {
    if (windows_.empty()) return false;
    for (const auto& w : windows_)
      if (!w->Closed()) return false;
    return true;
  };
  std::unique_lock l(mu_);
  while (true) {
    cv_.wait(l, [&] { return quit_ || !tasks_.empty() || allClosed(); });
    while (!tasks_.empty()) {
      auto f = std::move(tasks_.front());
      tasks_.pop_front();
      l.unlock();
      f();
      l.lock();
    }
    if (quit_ || allClosed()) break;
  }
  std::vector<FakeWindow*> open;
  for (const auto& w : windows_) open.push_back(w.get());
  auto shutdown = shutdown_;
  l.unlock();
  for (FakeWindow* w : open) w->destroy();
  note("shutdown");
  if (shutdown) shutdown();
  cancel();
  l.lock();
  // Tasks queued while shutting down still run, on this thread.
  while (!tasks_.empty()) {
    auto f = std::move(tasks_.front());
    tasks_.pop_front();
    l.unlock();
    f();
    l.lock();
  }
  running_ = false;
  return runError_;
}

void FakeApp::Quit() {
  {
    std::lock_guard l(mu_);
    quit_ = true;
    cv_.notify_all();
  }
  note("quit");
}

bool FakeApp::WaitRunning() {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, std::chrono::seconds(10), [&] { return started_; });
}

bool FakeApp::Running() const {
  std::lock_guard l(mu_);
  return running_;
}

CallResult FakeApp::Call(WindowID from, uint32_t id, const std::string& argsJSON) {
  CallHandler calls;
  bool bridge = false;
  {
    std::lock_guard l(mu_);
    calls = calls_;
    for (const auto& w : windows_)
      if (w->ID() == from) bridge = w->Options().bridge;
  }
  if (!bridge || !calls) return CallResult{false, "null", "forbidden"};
  return calls(id, argsJSON);
}

Response FakeApp::Asset(WindowID from, Request r) {
  Handler assets;
  {
    std::lock_guard l(mu_);
    assets = assets_;
  }
  std::erase_if(r.headers, [](const Header& h) {
    Request one;
    one.headers.push_back(h);
    return one.Has(kWindowHeader);
  });
  if (from != 0) r.headers.push_back({kWindowHeader, std::to_string(from)});
  if (!assets) return Response::Text(404, "not found");
  Response resp = assets(r);
  if (r.method == "HEAD") resp.body.clear();
  return resp;
}

void FakeApp::RawMessage(WindowID from, const std::string& text, const std::string& origin) {
  RawMessageHandler f;
  bool bridge = true;
  {
    std::lock_guard l(mu_);
    f = raw_;
    for (const auto& w : windows_)
      if (w->ID() == from) bridge = w->Options().bridge;
  }
  if (f && !bridge) f(from, text, origin);
}

std::vector<FakeApp::Event> FakeApp::Events() const {
  std::lock_guard l(mu_);
  return events_;
}
std::vector<std::string> FakeApp::OpenedURLs() const {
  std::lock_guard l(mu_);
  return opened_;
}
std::vector<PickOptions> FakeApp::Picks() const {
  std::lock_guard l(mu_);
  return picks_;
}

FakeWindow* FakeApp::WindowNamed(const std::string& name) const {
  std::lock_guard l(mu_);
  for (const auto& w : windows_)
    if (w->Name() == name) return w.get();
  return nullptr;
}

FakeTray* FakeApp::TrayIcon() const {
  std::lock_guard l(mu_);
  return tray_.get();
}

void FakeApp::SetPickResult(std::string path) {
  std::lock_guard l(mu_);
  pickResult_ = std::move(path);
}
void FakeApp::SetOpenURLError(base::Error e) {
  std::lock_guard l(mu_);
  openError_ = std::move(e);
}
void FakeApp::SetClipboardError(base::Error e) {
  std::lock_guard l(mu_);
  clipboardError_ = std::move(e);
}
void FakeApp::SetRunError(base::Error e) {
  std::lock_guard l(mu_);
  runError_ = std::move(e);
}

std::unique_ptr<FakeApp> NewFakeApp(const AppOptions& o) { return std::make_unique<FakeApp>(o); }

}  // namespace platform::shell
