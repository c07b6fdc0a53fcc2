/*
 * Drives a Player through a fake shell that has a real UI thread, so lock and thread order is
 * exercised as well as the visible result. OpenStream either creates a FakeWindow or changes the
 * existing one; changing the address or closing hops to the UI thread and waits there, and a close
 * runs the registered hooks on that thread. The fixture supplies Deps whose closures read its
 * fields when called, so a test can switch language, saved choice or browser failure between
 * calls. Results are read from the fake windows, the list of opened addresses, the log sink and
 * PlayerProbe.
 */
#include "client/player/player.h"
#include "client/player/probe.h"
#include "tests/support/hangguard.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <thread>

namespace player {
namespace {

using namespace std::chrono_literals;
namespace shell = platform::shell;

// FakeWindow keeps a pointer to the app and calls it in SetURL and Close, so those two bodies
// stand after FakeApp is complete.
class FakeApp;

// A window of the fake shell: records what it is told; Close runs the
// closing hooks on the fake UI thread.
class FakeWindow : public shell::Window {
 public:
  // The body reads the member opts and not o, whose strings have already been moved out.
  FakeWindow(FakeApp* app, shell::WindowID id, shell::WindowOptions o) : app_(app), id_(id), opts(std::move(o)) {
    url = opts.url;
    title = opts.title;
    onTop = opts.alwaysOnTop;
  }
  shell::WindowID ID() const override { return id_; }
  std::string Name() const override { return opts.name; }
  void Show() override { shows++; }
  void Hide() override {}
  void Focus() override { focuses++; }
  void Minimise() override { minimised = true; }
  void Restore() override { minimised = false; }
  bool IsMinimised() const override { return minimised; }
  bool IsVisible() const override { return !closed; }
  bool IsFocused() const override { return false; }
  void SetURL(const std::string& u) override;
  // Title and on-top are written on the calling thread; only SetURL and Close go through the UI
  // thread.
  void SetTitle(const std::string& t) override { title = t; }
  void SetAlwaysOnTop(bool on) override { onTop = on; }
  void Close() override;
  void OnClosing(std::function<bool()> hook) override { closing_ = std::move(hook); }
  void OnClosed(std::function<void()> hook) override { closedHook_ = std::move(hook); }

  // On the UI thread: the window goes away.
  void closeNow() {
    // A closing hook that returns true refuses the close: the window stays open and the closed
    // hook does not run.
    if (closing_ && closing_()) return;
    closed = true;
    if (closedHook_) closedHook_();
  }

  FakeApp* app_;
  shell::WindowID id_;
  shell::WindowOptions opts;
  // These hold the current values, while opts keeps what the window was created with. After a
  // reuse, url is the second stream's address and opts.url still the first.
  std::string url, title;
  bool onTop = false, minimised = false, closed = false;
  int shows = 0, focuses = 0;
  bool closeOnSetURL = false;  // the user closes the window while its address changes

 private:
  std::function<bool()> closing_;
  std::function<void()> closedHook_;
};

// The fake shell with a UI thread of its own.
class FakeApp : public shell::App {
 public:
  FakeApp() : ui_([this] { loop(); }) {}
  // stop_ changes under the mutex so the loop cannot miss it between its check and its wait. The
  // join comes after the lock is released, because the loop needs the mutex to finish.
  ~FakeApp() override {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    ui_.join();
  }
  void Bind(shell::CallHandler) override {}
  void SetAssets(shell::Handler) override {}
  void OnStartup(std::function<void(base::Context)>) override {}
  void OnShutdown(std::function<void()>) override {}
  void OnRawMessage(RawMessageHandler) override {}
  // The size is taken before the push, so the first window gets id 7 and the second 8, and 0
  // belongs to no window. The app owns the windows and keeps closed ones, which lets tests inspect
  // them afterwards and count how many were created.
  shell::Window* NewWindow(const shell::WindowOptions& o) override {
    windows.push_back(std::make_unique<FakeWindow>(this, windows.size() + 7, o));
    return windows.back().get();
  }
  shell::Tray* NewTray() override { return nullptr; }
  std::unique_ptr<shell::Notifier> NewNotifier() override { return nullptr; }
  void Emit(const std::string&, const std::string&) override {}
  std::string PickPath(const shell::PickOptions&) override { return ""; }
  base::Error SetClipboard(const std::string&) override { return {}; }
  std::string Clipboard() override { return ""; }
  base::Error OpenURL(const std::string&) override { return {}; }
  void RunOnUI(std::function<void()> f) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      queue_.push_back(std::move(f));
    }
    cv_.notify_all();
  }
  // Waits at most 5 s (a deadlock shows as stuck = true, not as a hung test).
  void RunOnUIAndWait(std::function<void()> f) override {
    // A call already on the UI thread runs in place; queued, it would wait for itself.
    if (OnUIThread()) return f();
    // Mutex, condition variable and flag are shared with the queued task, so a task that runs
    // after the wait has timed out still finds them alive.
    auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto flag = std::make_shared<bool>(false);
    RunOnUI([f, done, flag] {
      f();
      std::lock_guard<std::mutex> l(done->first);
      *flag = true;
      done->second.notify_all();
    });
    std::unique_lock<std::mutex> l(done->first);
    if (!done->second.wait_for(l, testsupport::kHangGuard, [&] { return *flag; })) stuck = true;
  }
  bool OnUIThread() const override { return std::this_thread::get_id() == ui_.get_id(); }
  base::Error Run() override { return {}; }
  void Quit() override {}

  FakeWindow* win(size_t i) { return windows.at(i).get(); }

  std::vector<std::unique_ptr<FakeWindow>> windows;
  std::atomic<bool> stuck{false};

 private:
  // Each task runs with the mutex released, so it may queue more work. The exit test is an empty
  // queue and not stop_, which means tasks queued before the stop still run.
  void loop() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto f = std::move(queue_.front());
      queue_.pop_front();
      l.unlock();
      f();
      l.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  // Declared last, so that the mutex, the queue and stop_ exist before the new thread enters loop.
  std::thread ui_;
};

// The caller blocks until the UI thread has changed the address. With closeOnSetURL the closing
// hooks also run inside that wait, while the caller still holds its own locks.
void FakeWindow::SetURL(const std::string& u) {
  app_->RunOnUIAndWait([this, u] {
    url = u;
    if (closeOnSetURL) closeNow();
  });
}

void FakeWindow::Close() {
  app_->RunOnUIAndWait([this] { closeNow(); });
}

struct PlayerTest : ::testing::Test {
  // Player can be neither copied nor moved; returning the temporary builds it directly in the
  // caller's variable.
  Player make() { return Player(deps()); }
  Deps deps() {
    Deps d;
    d.app = [this] { return &app; };
    d.hubURL = "https://hub.example";
    d.lang = [this] { return lang; };
    d.playerOnTop = [this] { return onTop; };
    // The address is recorded before the outcome is decided, so a failed attempt also counts in
    // opened.
    d.openURL = [this](const std::string& u) {
      opened.push_back(u);
      return browserFails ? base::NewError("no browser") : base::Error{};
    };
    d.log = base::Logger(sink, &clock);
    d.clock = &clock;
    return d;
  }
  // Searches the whole log so far, so a match may come from an earlier step of the same test.
  bool logged(const std::string& text) { return sink->Text().find(text) != std::string::npos; }

  FakeApp app;
  std::string lang = "ru";
  bool onTop = false;
  bool browserFails = false;
  std::vector<std::string> opened;
  std::shared_ptr<base::MemorySink> sink = std::make_shared<base::MemorySink>();
  base::FakeClock clock;
};

TEST(PlayerTitle, Names) {
  // The newline, the tab and 0x7f all count as control characters; the empty pieces after "L2"
  // leave no trailing blank.
  EXPECT_EQ(Title("Стрим\nпо L2\t\x7f  "), "Стрим по L2 — Tavrin");
  EXPECT_EQ(Title("\n\r\x01"), "Tavrin");
  EXPECT_EQ(Title("   "), "Tavrin");
  EXPECT_EQ(Title(""), "Tavrin");
  EXPECT_EQ(Title(std::string(100, 'a')), std::string(80, 'a') + " — Tavrin");
  // Each of these letters takes two bytes in UTF-8, so a limit counted in bytes would keep 40 of
  // them; the title must keep 80.
  std::string cyr;
  for (int i = 0; i < 100; ++i) cyr += "ж";
  std::string want;
  for (int i = 0; i < 80; ++i) want += "ж";
  EXPECT_EQ(Title(cyr), want + " — Tavrin");
}

TEST_F(PlayerTest, OpensWithExactOptionsAndAddress) {
  onTop = true;
  lang = "en";
  Player p = make();
  // The given query contradicts the settings on purpose: lang=ru gives way to "en", app=0 becomes
  // 1 because the link is accepted, and z=1 passes through, with the keys sorted.
  ASSERT_FALSE(p.OpenStream("/embed/twitch/abc?lang=ru&app=0&z=1", "Name", "https://www.twitch.tv/abc"));
  ASSERT_EQ(app.windows.size(), 1u);
  const shell::WindowOptions& o = app.win(0)->opts;
  EXPECT_EQ(o.name, "player");
  EXPECT_EQ(o.title, "Name — Tavrin");
  EXPECT_EQ(o.url, "https://hub.example/embed/twitch/abc?app=1&lang=en&z=1");
  EXPECT_EQ(o.width, 960);
  EXPECT_EQ(o.height, 540);
  EXPECT_EQ(o.minWidth, 480);
  EXPECT_EQ(o.minHeight, 270);
  EXPECT_TRUE(o.alwaysOnTop);
  EXPECT_FALSE(o.hidden);
  EXPECT_FALSE(o.bridge);  // the player page cannot call the service
  EXPECT_EQ(o.background, "#000000");
  // Its main frame shows that player page only.
  ASSERT_TRUE(o.allowAddress);
  EXPECT_TRUE(o.allowAddress(o.url));
  for (const char* away : {"https://hub.example/embed/other", "https://evil.example/embed/x",
                           "https://hub.example/api/v1/me", "http://hub.example/embed/x", "tavrin://app/index.html",
                           "file:///etc/passwd", "data:text/html,x"})
    EXPECT_FALSE(o.allowAddress(away)) << away;
  EXPECT_EQ(PlayerProbe::link(p), "https://www.twitch.tv/abc");
  EXPECT_TRUE(logged("msg=\"окно плеера открыто\" host=hub.example"));
}

// The main frame shows the page OpenStream set and its reloads, nothing
// else: a frame of the player page that sends the top to another player
// page of the hub (which would then post with the player page's standing)
// is refused, and the log says where it went. The next stream moves the
// one page allowed.
TEST_F(PlayerTest, MainFrameShowsOnlyThePageSet) {
  Player p = make();
  ASSERT_FALSE(p.OpenStream("/embed/twitch/a", "A", "https://www.twitch.tv/a"));
  // This refers to the function given at creation. The same function must accept the second
  // stream's page below, so it has to follow the current page and not one fixed when the window
  // was made.
  const auto& allow = app.win(0)->opts.allowAddress;
  ASSERT_TRUE(allow);
  struct {
    const char* address;
    bool shown;
  } cases[] = {
      {"https://hub.example/embed/twitch/a?app=1&lang=ru", true},
      {"https://HUB.example:443/embed/twitch/a?app=1&lang=ru#t=5", true},  // as the shell may write it
      {"https://hub.example/embed/twitch/b?app=1&lang=ru", false},
      {"https://hub.example/embed/twitch/a?app=1&lang=en", false},
      {"https://hub.example/embed/twitch/a", false},
      {"https://hub.example/embed/twitch/a/more?app=1&lang=ru", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allow(c.address), c.shown) << c.address;
  // The newline straight after the path pins that the query is left out of the log.
  EXPECT_TRUE(logged("msg=\"окно плеера: переход на другую страницу отклонён\" "
                     "address=https://hub.example/embed/twitch/b\n"))
      << sink->Text();

  ASSERT_FALSE(p.OpenStream("/embed/twitch/b", "B", ""));
  // Stream B has no link, so its page address carries no app key.
  EXPECT_TRUE(allow("https://hub.example/embed/twitch/b?lang=ru"));
  EXPECT_FALSE(allow("https://hub.example/embed/twitch/a?app=1&lang=ru"));
}

TEST_F(PlayerTest, RefusedPaths) {
  Player p = make();
  for (std::string embed : {"/embed", "/embedded/x", "/api/v1/me", "/embed/../api", "/embed/%2e%2e/x", "/embed/a%5cb",
                            "/embed/a\\b"}) {
    EXPECT_EQ(p.OpenStream(embed, "n", "").Message(), "invalid") << embed;
  }
  EXPECT_TRUE(app.windows.empty());
  // Both refusals return "invalid", but the log tells them apart: "/embed" fails as a path, while
  // "/embed/../api" begins correctly and fails as an address.
  EXPECT_TRUE(logged("msg=\"окно плеера: путь отклонён\" embed=/embed\n"));
  EXPECT_TRUE(logged("msg=\"окно плеера: адрес отклонён\" embed=/embed/../api\n"));
}

TEST_F(PlayerTest, HTTPLinkOpensWithoutAppAndIsNotHonoured) {
  Player p = make();
  // The embed path asks for app=1 itself, which must be dropped because the http link is refused.
  ASSERT_FALSE(p.OpenStream("/embed/x?app=1", "n", "http://www.twitch.tv/abc"));
  EXPECT_EQ(app.win(0)->url, "https://hub.example/embed/x?lang=ru");
  EXPECT_TRUE(logged("окно плеера: адрес эфира на площадке отклонён"));
  // Window, page and frame are all right here, so the missing accepted link is the one reason left
  // to ignore the request.
  Origin o{"https://hub.example/embed/x?lang=ru", "https://hub.example/embed/x?lang=ru", true};
  p.OnWindowMessage(app.win(0)->ID(), kOpenStreamMessage, &o);
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(PlayerProbe::isOpen(p));
}

TEST_F(PlayerTest, SecondStreamReusesTheWindow) {
  Player p = make();
  ASSERT_FALSE(p.OpenStream("/embed/a", "A", "https://kick.com/a"));
  p.ApplyOptions(true);
  FakeWindow* w = app.win(0);
  w->minimised = true;
  // The saved choice now disagrees with what ApplyOptions set. Reusing the window must not read it
  // again, or onTop would turn false.
  onTop = false;
  ASSERT_FALSE(p.OpenStream("/embed/b", "B", ""));
  ASSERT_EQ(app.windows.size(), 1u);
  EXPECT_FALSE(w->minimised);
  EXPECT_EQ(w->url, "https://hub.example/embed/b?lang=ru");
  EXPECT_EQ(w->title, "B — Tavrin");
  EXPECT_TRUE(w->onTop);  // as ApplyOptions last set it
  EXPECT_EQ(w->shows, 1);
  EXPECT_EQ(w->focuses, 1);
  // Stream B came without a link, and A's must not survive, or B's page could open A's stream.
  EXPECT_EQ(PlayerProbe::link(p), "");
}

TEST_F(PlayerTest, ClosingForgetsTheWindow) {
  Player p = make();
  ASSERT_FALSE(p.OpenStream("/embed/a", "A", "https://kick.com/a"));
  // The hook runs on the UI thread and only queues the closed window; the probe call that follows
  // takes the mutex and forgets it.
  app.win(0)->Close();
  EXPECT_FALSE(PlayerProbe::isOpen(p));
  EXPECT_EQ(PlayerProbe::link(p), "");
  // A new window, unlike a reused one, takes its on-top state from the saved choice.
  onTop = true;
  ASSERT_FALSE(p.OpenStream("/embed/a", "A", ""));
  ASSERT_EQ(app.windows.size(), 2u);
  EXPECT_TRUE(app.win(1)->opts.alwaysOnTop);
}

TEST_F(PlayerTest, ClosingDuringOpenStreamDoesNotDeadlock) {
  Player p = make();
  ASSERT_FALSE(p.OpenStream("/embed/a", "A", "https://kick.com/a"));
  app.win(0)->closeOnSetURL = true;  // the shell runs the closing hook on the UI thread mid-call
  // OpenStream holds the player's mutex while SetURL waits for the UI thread, which is running the
  // closing hook. A hook that waited for the mutex would block both sides until the guard time ran
  // out and set stuck. The call itself still succeeds, and the next stream gets a second window.
  ASSERT_FALSE(p.OpenStream("/embed/b", "B", "https://kick.com/b"));
  EXPECT_FALSE(app.stuck);
  EXPECT_FALSE(PlayerProbe::isOpen(p));
  ASSERT_FALSE(p.OpenStream("/embed/c", "C", ""));
  EXPECT_EQ(app.windows.size(), 2u);
}

TEST_F(PlayerTest, RawMessageRules) {
  Player p = make();
  ASSERT_FALSE(p.OpenStream("/embed/a", "A", "https://kick.com/a"));
  shell::WindowID id = app.win(0)->ID();
  // TopOrigin is empty in the accepted case, so acceptance rests on the posting document and the
  // main-frame flag.
  Origin good{"https://hub.example/embed/a?app=1&lang=ru", "", true};
  Origin mainPage{"tavrin://app/index.html", "", true};
  Origin otherPath{"https://hub.example/api/v1/me", "", true};
  // A frame that names the player page as its document is still no main frame.
  Origin frame{"https://hub.example/embed/a?app=1&lang=ru", "https://hub.example/embed/a?app=1&lang=ru", false};

  p.OnWindowMessage(id, "tavrin:open-stream ", &good);  // not the exact text
  p.OnWindowMessage(id, kOpenStreamMessage, nullptr);   // no origin record
  p.OnWindowMessage(0, kOpenStreamMessage, &good);      // no window
  p.OnWindowMessage(id + 1, kOpenStreamMessage, &good);  // another window
  EXPECT_TRUE(opened.empty());
  // From here the window and text are right and only the origin is wrong: a foreign page, a hub
  // page outside "/embed/", and a frame.
  p.OnWindowMessage(id, kOpenStreamMessage, &mainPage);
  p.OnWindowMessage(id, kOpenStreamMessage, &otherPath);
  p.OnWindowMessage(id, kOpenStreamMessage, &frame);
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(logged("окно плеера: просьба открыть браузер пришла не со страницы плеера"));

  // A failed browser start still counts as an accepted request and begins the 3 s interval.
  browserFails = true;
  p.OnWindowMessage(id, kOpenStreamMessage, &good);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(logged("level=ERROR msg=\"эфир не открылся в браузере\" err=\"no browser\""));
  EXPECT_TRUE(PlayerProbe::isOpen(p));  // the window stays
  browserFails = false;
  // At 2999 ms the request is dropped and at exactly 3000 ms it is accepted. The dropped one must
  // not restart the interval, or the request 1 ms later would be refused too.
  clock.Advance(2999ms);
  p.OnWindowMessage(id, kOpenStreamMessage, &good);
  EXPECT_EQ(opened.size(), 1u);  // within 3 s of the last accepted request
  clock.Advance(1ms);
  p.OnWindowMessage(id, kOpenStreamMessage, &good);
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[1], "https://kick.com/a");
  EXPECT_TRUE(logged("эфир открыт в браузере по просьбе страницы плеера"));
  EXPECT_FALSE(PlayerProbe::isOpen(p));  // closed after the browser opened
  EXPECT_TRUE(app.win(0)->closed);
}

}  // namespace
}  // namespace player
