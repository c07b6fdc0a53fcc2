#include "client/player/player.h"

#include "client/hubclient/hubclient.h"
#include "client/playerurl/playerurl.h"
#include "pkg/base/unicode.h"

namespace player {

std::string Title(std::string_view name) {
  std::string joined, piece;
  auto flush = [&] {
    if (piece.empty()) return;
    if (!joined.empty()) joined += ' ';
    joined += piece;
    piece.clear();
  };
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127)
      flush();
    else
      piece += c;
  }
  flush();
  std::string_view t = base::TrimSpace(joined);
  size_t i = 0, count = 0;
  while (i < t.size() && count < 80) {
    size_t w = 1;
    base::DecodeRune(t, i, &w);
    i += w == 0 ? 1 : w;
    ++count;
  }
  std::string out(t.substr(0, i));
  return out.empty() ? "Tavrin" : out + " — Tavrin";
}

std::string Address(urlx::URL u, const std::string& lang, bool linkAccepted) {
  std::vector<std::pair<std::string, std::string>> q;
  urlx::ParseQuery(u.rawQuery, &q);  // a bad pair ends the list there
  std::erase_if(q, [](const auto& m) { return m.first == "lang" || m.first == "app"; });
  q.emplace_back("lang", lang);
  if (linkAccepted) q.emplace_back("app", "1");
  u.rawQuery = hubclient::EncodeQuery(q);
  u.hasQuery = true;
  return u.String();
}

struct Player::core {
  Deps d;
  base::Clock* clock;

  std::mutex mu;  // playerMu: guards the three fields below
  platform::shell::Window* player = nullptr;
  std::string playerLink;
  std::optional<base::MonoTime> playerAsked;

  // Windows whose closing hook ran; taken by the next holder of mu.
  std::mutex closedMu;
  std::vector<platform::shell::WindowID> closed;

  // The one address the window's main frame may show: the page OpenStream
  // set last. Its own lock, since the shell asks on the UI thread, where
  // waiting for mu could wait for a shell call that waits for that thread.
  std::mutex shownMu;
  std::string shown;

  void show(const std::string& address) {
    std::lock_guard<std::mutex> l(shownMu);
    shown = address;
  }

  // On the UI thread, for every document of the main frame: only the page
  // set (or its reload) is shown. A frame that sends the top elsewhere, even
  // to another player page of the hub, is refused: that page would post with
  // the player page's standing.
  bool mayShow(const std::string& address) {
    std::string want;
    {
      std::lock_guard<std::mutex> l(shownMu);
      want = shown;
    }
    if (samePage(address, want)) return true;
    d.log.Warn("окно плеера: переход на другую страницу отклонён",
               {{"address", address.substr(0, address.find_first_of("?#"))}});
    return false;
  }

  // The same player page of the hub: the same path and query, however the
  // shell writes the host and its port.
  bool samePage(const std::string& address, const std::string& want) const {
    urlx::URL a, w;
    if (want.empty() || playerurl::Check(address, d.hubURL, &a) || playerurl::Check(want, d.hubURL, &w)) return false;
    return a.path == w.path && a.rawQuery == w.rawQuery;
  }

  // Under mu: forgets the player window if it has closed.
  void reap() {
    std::vector<platform::shell::WindowID> ids;
    {
      std::lock_guard<std::mutex> l(closedMu);
      ids.swap(closed);
    }
    for (platform::shell::WindowID id : ids)
      if (player && player->ID() == id) {
        player = nullptr;
        playerLink.clear();
      }
  }

  // The closing hook: never blocks on mu.
  void onClosed(platform::shell::WindowID id) {
    {
      std::lock_guard<std::mutex> l(closedMu);
      closed.push_back(id);
    }
    std::unique_lock<std::mutex> l(mu, std::try_to_lock);
    if (l.owns_lock()) reap();
  }
};

Player::Player(Deps deps) : c_(std::make_shared<core>()) {
  c_->clock = deps.clock ? deps.clock : &base::SystemClock();
  c_->d = std::move(deps);
}

Player::~Player() = default;

base::Error Player::OpenStream(const std::string& embed, const std::string& name, const std::string& link) {
  const Deps& d = c_->d;
  if (!embed.starts_with("/embed/")) {
    d.log.Warn("окно плеера: путь отклонён", {{"embed", embed}});
    return base::NewError("invalid");
  }
  urlx::URL u;
  if (playerurl::Check(d.hubURL + embed, d.hubURL, &u)) {
    d.log.Warn("окно плеера: адрес отклонён", {{"embed", embed}});
    return base::NewError("invalid");
  }
  std::string accepted;
  if (!playerurl::BrowserLink(link, &accepted)) {
    accepted.clear();
    if (!link.empty()) d.log.Warn("окно плеера: адрес эфира на площадке отклонён");
  }
  std::string address = Address(u, d.lang ? d.lang() : "ru", !accepted.empty());
  std::string title = Title(name);
  platform::shell::App* app = d.app ? d.app() : nullptr;
  if (!app) return base::NewError("internal");

  std::lock_guard<std::mutex> l(c_->mu);
  c_->reap();
  c_->playerLink = accepted;
  c_->show(address);
  if (platform::shell::Window* w = c_->player) {
    w->SetURL(address);
    w->SetTitle(title);
    if (w->IsMinimised()) w->Restore();
    w->Show();
    w->Focus();
    return {};
  }
  platform::shell::WindowOptions o;
  o.name = "player";
  o.title = title;
  o.url = address;
  o.width = 960;
  o.height = 540;
  o.minWidth = 480;
  o.minHeight = 270;
  o.alwaysOnTop = d.playerOnTop ? d.playerOnTop() : false;
  o.background = "#000000";
  std::weak_ptr<core> weak = c_;
  o.allowAddress = [weak](const std::string& a) {
    auto c = weak.lock();
    return c && c->mayShow(a);
  };
  platform::shell::Window* w = app->NewWindow(o);
  if (!w) return base::NewError("internal");
  platform::shell::WindowID id = w->ID();
  w->OnClosed([weak, id] {
    if (auto c = weak.lock()) c->onClosed(id);
  });
  c_->player = w;
  d.log.Info("окно плеера открыто", {{"host", u.Hostname()}});
  return {};
}

void Player::ApplyOptions(bool playerOnTop) {
  std::lock_guard<std::mutex> l(c_->mu);
  c_->reap();
  if (c_->player) c_->player->SetAlwaysOnTop(playerOnTop);
}

void Player::OnWindowMessage(platform::shell::WindowID window, const std::string& message, const Origin* origin) {
  const Deps& d = c_->d;
  if (message != kOpenStreamMessage || window == 0 || !origin) return;
  // Only the player page itself may ask, not a frame inside it.
  if (!origin->IsMainFrame || playerurl::Check(origin->Origin, d.hubURL, nullptr)) {
    d.log.Warn("окно плеера: просьба открыть браузер пришла не со страницы плеера");
    return;
  }
  std::string link;
  platform::shell::Window* w = nullptr;
  {
    // Raw messages come on the UI thread, where waiting for the mutex could
    // wait for a shell call that waits for the UI thread: a request that
    // meets a player being changed is dropped instead.
    platform::shell::App* app = d.app ? d.app() : nullptr;
    std::unique_lock<std::mutex> l(c_->mu, std::defer_lock);
    if (app && app->OnUIThread()) {
      if (!l.try_lock()) return;
    } else {
      l.lock();
    }
    c_->reap();
    base::MonoTime now = c_->clock->Mono();
    if (!c_->player || c_->player->ID() != window || c_->playerLink.empty()) return;
    if (c_->playerAsked && now - *c_->playerAsked < kAskInterval) return;
    c_->playerAsked = now;
    link = c_->playerLink;
    w = c_->player;
  }
  if (base::Error e = d.openURL(link)) {
    d.log.Err("эфир не открылся в браузере", {{"err", e}});
    return;
  }
  d.log.Info("эфир открыт в браузере по просьбе страницы плеера");
  w->Close();
}

bool Player::isOpen() {
  std::lock_guard<std::mutex> l(c_->mu);
  c_->reap();
  return c_->player != nullptr;
}

std::string Player::link() {
  std::lock_guard<std::mutex> l(c_->mu);
  c_->reap();
  return c_->playerLink;
}

}  // namespace player
