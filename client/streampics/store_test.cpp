/*
 * Runs the store against a TLS server on loopback that plays all the picture hosts. StoreTest sets
 * up a certificate, that server and a fake clock, and each test makes its own store on top of
 * them. Tests move time by hand and count the server's hits to tell an answer from memory from a
 * new download. Some routes wait at a gate, which holds downloads open while lookups pile up; open
 * releases them all, once and for good.
 */
#include "client/streampics/streampics.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "tests/support/hangguard.h"
#include "tests/support/tempdir.h"
#include "tests/support/testcert.h"

namespace streampics {
namespace {

using namespace std::chrono_literals;

// SniffImage looks at nothing past the signature, so the rest need not be a real picture.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "png-body";

// kPNG padded with x to n bytes. An n below 8 would cut into the signature.
std::string png(size_t n) {
  std::string s = kPNG;
  s.resize(n, 'x');
  return s;
}

// A picture host on loopback TLS: every allowed test host name is sent to it
// by the store's connect-to setting.
class PicHost {
 public:
  explicit PicHost(const testsupport::TestCert& cert) : svr_(cert.certFile.c_str(), cert.keyFile.c_str()) {
    // The hit is counted before the handler runs, so a request held at the gate already shows in
    // hits. Counting goes by route, without the query: "/held?i=0" and "/held?i=1" both add to
    // "/held".
    auto on = [this](const std::string& path, std::function<void(const httplib::Request&, httplib::Response&)> f) {
      svr_.Get(path, [this, path, f](const httplib::Request& rq, httplib::Response& rs) {
        {
          std::lock_guard<std::mutex> l(mu_);
          hits_[path]++;
          lastAccept_ = rq.get_header_value("Accept");
          lastAgent_ = rq.get_header_value("User-Agent");
        }
        f(rq, rs);
      });
    };
    auto redirect = [](std::string to) {
      return [to](const httplib::Request&, httplib::Response& rs) {
        rs.status = 302;
        rs.set_header("Location", to);
      };
    };
    // The wrong type is deliberate: the store has to find image/png from the bytes.
    on("/pic.png", [](const httplib::Request&, httplib::Response& rs) { rs.set_content(kPNG, "text/plain"); });
    on("/sized", [](const httplib::Request& rq, httplib::Response& rs) {
      rs.set_content(png(std::stoul(rq.get_param_value("n"))), "image/png");
    });
    on("/gif", [](const httplib::Request&, httplib::Response& rs) { rs.set_content("GIF89a....", "image/gif"); });
    on("/webp", [](const httplib::Request&, httplib::Response& rs) {
      rs.set_content(std::string("RIFF\x10\0\0\0WEBPVP8 ....", 20), "image/webp");
    });
    on("/jpeg", [](const httplib::Request&, httplib::Response& rs) { rs.set_content("\xff\xd8\xff\xe0....", "image/jpeg"); });
    // The names count the redirects before the picture: "/three" leads to "/two", then "/one",
    // then "/pic.png". "/two" sends a relative Location, so it also covers resolving against the
    // current address.
    on("/one", redirect("https://i.ytimg.com/pic.png"));
    on("/two", redirect("/one"));
    on("/three", redirect("https://yt3.ggpht.com/two"));
    on("/foreign", redirect("https://evil.example/pic.png"));
    // An allowed host, but refused for its scheme.
    on("/plain-http", redirect("http://static-cdn.jtvnw.net/pic.png"));
    on("/text", [](const httplib::Request&, httplib::Response& rs) {
      rs.set_content("<html><body>not a picture</body></html>", "image/png");
    });
    on("/empty", [](const httplib::Request&, httplib::Response& rs) { rs.set_content("", "image/png"); });
    // One byte over the cap, while "/max" below fits exactly.
    on("/big", [](const httplib::Request&, httplib::Response& rs) { rs.set_content(png(kMaxPicture + 1), "image/png"); });
    on("/max", [](const httplib::Request&, httplib::Response& rs) { rs.set_content(png(kMaxPicture), "image/png"); });
    on("/bmp", [](const httplib::Request&, httplib::Response& rs) { rs.set_content("BM\x36\0\0\0....", "image/bmp"); });
    on("/missing", [](const httplib::Request&, httplib::Response& rs) { rs.status = 404; });
    // Promises 1000 bytes and delivers 116, the 16 of kPNG and 100 of filler, so the store sees
    // status 200 and then a failed transfer.
    on("/cut", [](const httplib::Request&, httplib::Response& rs) {
      rs.set_content_provider(
          1000, "image/png",
          [](size_t offset, size_t, httplib::DataSink& sink) {
            if (offset > 0) return false;  // the connection breaks after the first part
            std::string part = kPNG + std::string(100, 'x');
            sink.write(part.data(), part.size());
            return true;
          },
          [](bool) {});
    });
    on("/flaky", [this](const httplib::Request&, httplib::Response& rs) {
      if (broken_)
        rs.status = 500;
      else
        rs.set_content(kPNG, "image/png");
    });
    on("/held", [this](const httplib::Request&, httplib::Response& rs) {
      int now = ++inHeld_;
      // Raises maxHeld_ to now unless another thread has already stored more. A failed exchange
      // reloads seen, so the loop compares again with the current value.
      for (int seen = maxHeld_.load(); now > seen && !maxHeld_.compare_exchange_weak(seen, now);) {
      }
      // The time limit lets a broken test end instead of hanging.
      gate_.wait_for(testsupport::kHangGuard);
      --inHeld_;
      rs.set_content(kPNG, "image/png");
    });
    on("/slow", [this](const httplib::Request&, httplib::Response& rs) {
      gate_.wait_for(testsupport::kHangGuard);
      rs.set_content(kPNG, "image/png");
    });
    // Binding before the thread starts makes the port known at once; any free port will do.
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    testsupport::WaitUntil([&] { return svr_.is_running(); }, testsupport::kHangGuard, 1ms);
  }
  ~PicHost() {
    // Requests still held at the gate would otherwise delay the shutdown until the hang guard runs
    // out.
    open();
    svr_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  int hits(const std::string& path) {
    std::lock_guard<std::mutex> l(mu_);
    return hits_[path];
  }
  bool waitHits(const std::string& path, int n) {
    return testsupport::WaitUntil([&] { return hits(path) >= n; }, testsupport::kHangGuard, 10ms);
  }
  void open() {
    // Tests and the destructor both call this, and a second set_value on a promise throws, so only
    // the first call gets through.
    if (!opened_.exchange(true)) release_.set_value();
  }
  std::string lastAccept() {
    std::lock_guard<std::mutex> l(mu_);
    return lastAccept_;
  }
  std::string lastAgent() {
    std::lock_guard<std::mutex> l(mu_);
    return lastAgent_;
  }

 private:
  httplib::SSLServer svr_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::map<std::string, int> hits_;
  std::string lastAccept_, lastAgent_;
  std::promise<void> release_;
  // Initialized from release_, so it must be declared after it. A shared future lets many handlers
  // wait for the one signal.
  std::shared_future<void> gate_ = release_.get_future().share();
  std::atomic<bool> opened_{false};

 public:
  std::atomic<int> inHeld_{0}, maxHeld_{0};  // requests of "/held" being answered now, and at most
  std::atomic<bool> broken_{false};
};

// Passed explicitly, so the results do not depend on how TAVRIN_PICTURE_HOSTS is defined.
const std::vector<std::string> kHosts = {"jtvnw.net", "ytimg.com", "ggpht.com", "googleusercontent.com", "kick.com"};

// The order of the members matters: the certificate is written into dir_, and host_ loads it when
// constructed. Stores are local to the tests, so they end before the clock they point to.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest()
      : cert_(testsupport::MakeTestCert(dir_.path(), {"static-cdn.jtvnw.net", "i.ytimg.com", "yt3.ggpht.com",
                                                      "files.kick.com", "evil.example"})),
        host_(cert_) {}

  std::unique_ptr<Store> store(int64_t maxBytes = kMaxCacheBytes) {
    Options o;
    o.clock = &clock_;
    // The two empty fields in front stand for any host and any port, so all requests end up at the
    // loopback server.
    o.connectTo = {"::127.0.0.1:" + std::to_string(host_.port())};
    o.caFile = cert_.caFile;
    o.maxCacheBytes = maxBytes;
    return std::make_unique<Store>(kHosts, "1.2.3", o);
  }

  static std::string url(const std::string& path, const std::string& host = "static-cdn.jtvnw.net") {
    return "https://" + host + path;
  }

  testsupport::TempDir dir_;
  testsupport::TestCert cert_;
  PicHost host_;
  base::FakeClock clock_;
};

TEST(PicturePolicy, AddressTable) {
  Store s(kHosts, "1.0.0");
  // Most refusals are near misses of one rule, such as a suffix without its dot or a port other
  // than 443. The last two straddle the length limit: 8 bytes of scheme, 583 letters and 10 more
  // make 601, and one letter less is accepted.
  struct {
    std::string address;
    bool ok;
  } cases[] = {
      {"https://static-cdn.jtvnw.net/p.jpg", true},
      {"HTTPS://Static-CDN.JTVNW.net/p.jpg", true},
      {"https://jtvnw.net/p.jpg", true},
      {"https://static-cdn.jtvnw.net:443/p.jpg", true},
      {"https://a.b.ytimg.com/vi/x/hq.jpg?x=1", true},
      {"https://static-cdn.jtvnw.net:8443/p.jpg", false},
      {"https://static-cdn.jtvnw.net:80/p.jpg", false},
      {"http://static-cdn.jtvnw.net/p.jpg", false},
      {"ftp://static-cdn.jtvnw.net/p.jpg", false},
      {"//static-cdn.jtvnw.net/p.jpg", false},
      {"https://user@static-cdn.jtvnw.net/p.jpg", false},
      {"https://user:pw@static-cdn.jtvnw.net/p.jpg", false},
      {"https://evil.jtvnw.net.example/p.jpg", false},
      {"https://eviljtvnw.net/p.jpg", false},
      {"https://notkick.com/p.jpg", false},
      {"https://kick.com.evil/p.jpg", false},
      {"https:///p.jpg", false},
      {"https://static-cdn.jtvnw.net\\@evil.example/", false},
      {"https://" + std::string(583, 'a') + ".kick.com/", false},  // 601 bytes
      {"https://" + std::string(582, 'a') + ".kick.com/", true},   // 600 bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s.allowed(c.address), c.ok) << c.address;
    // Ref must agree with allowed: an empty id exactly when the address is refused. No Get
    // follows, so nothing is downloaded.
    EXPECT_EQ(s.Ref(c.address, 100s).empty(), !c.ok) << c.address;
  }
}

TEST(PicturePolicy, IDsOfTrimmedAddresses) {
  Store s(kHosts, "1.0.0");
  std::string id = s.Ref("https://static-cdn.jtvnw.net/p.jpg", 100s);
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(s.Ref("  https://static-cdn.jtvnw.net/p.jpg \t", 100s), id);
  EXPECT_EQ(id, PictureID("https://static-cdn.jtvnw.net/p.jpg"));
  EXPECT_NE(s.Ref("https://static-cdn.jtvnw.net/q.jpg", 100s), id);
}

TEST(PictureSniff, ImageTypes) {
  EXPECT_EQ(SniffImage(kPNG), "image/png");
  EXPECT_EQ(SniffImage("\xff\xd8\xff\xdb"), "image/jpeg");
  EXPECT_EQ(SniffImage("GIF87a"), "image/gif");
  // The length is given because the literal contains zero bytes, which would end it early.
  EXPECT_EQ(SniffImage(std::string("RIFF\0\0\0\0WEBPVP8L", 16)), "image/webp");
  // The bare "RIFF" is shorter than the 14 bytes the WebP test needs and must fall through to no
  // type.
  for (std::string s : {std::string("BM...."), std::string("\0\0\1\0", 4), std::string("<svg/>"), std::string("RIFF")})
    EXPECT_EQ(SniffImage(s), "") << s;
}

TEST_F(StoreTest, FetchesOverTLSWithHeaders) {
  auto s = store();
  struct {
    std::string path, type;
  } cases[] = {{"/pic.png", "image/png"}, {"/gif", "image/gif"}, {"/webp", "image/webp"}, {"/jpeg", "image/jpeg"},
               {"/max", "image/png"}};
  for (const auto& c : cases) {
    std::string id = s->Ref(url(c.path), 100s);
    Picture p;
    ASSERT_FALSE(s->Get(base::Context::Background(), id, &p)) << c.path;
    EXPECT_EQ(p.ContentType, c.type) << c.path;  // the server's Content-Type is not trusted
  }
  // The server keeps the headers of its latest request, here the one for "/max".
  EXPECT_EQ(host_.lastAccept(), "image/webp,image/png,image/jpeg,image/gif");
  EXPECT_EQ(host_.lastAgent(), "TavrinDesktop/1.2.3");
}

TEST_F(StoreTest, UnknownID) {
  auto s = store();
  Picture p;
  // Well formed but never registered, so the lookup fails before any download.
  EXPECT_TRUE(base::Is(s->Get(base::Context::Background(), std::string(32, 'a'), &p), ErrUnknownPicture));
}

TEST_F(StoreTest, Redirects) {
  auto s = store();
  struct {
    std::string path;
    std::string err;    // "" when the picture arrives
    std::string cause;  // what the error wraps
  } cases[] = {
      {"/one", "", ""},
      {"/two", "", ""},
      {"/three", "нет связи с static-cdn.jtvnw.net", "слишком много перенаправлений"},
      {"/foreign", "нет связи с static-cdn.jtvnw.net", "перенаправление на посторонний сервер"},
      {"/plain-http", "нет связи с static-cdn.jtvnw.net", "перенаправление на посторонний сервер"},
      {"/missing", "static-cdn.jtvnw.net ответил 404", ""},
  };
  for (const auto& c : cases) {
    Picture p;
    base::Error e = s->Get(base::Context::Background(), s->Ref(url(c.path), 100s), &p);
    if (c.err.empty()) {
      EXPECT_FALSE(e) << c.path << ": " << e.Message();
      EXPECT_EQ(p.Data, kPNG);
      continue;
    }
    EXPECT_EQ(e.Message(), c.err) << c.path;
    if (!c.cause.empty()) {
      // The message shows just the outer error; the reason is one level down.
      auto inner = base::Unwrap(e);
      ASSERT_EQ(inner.size(), 1u) << c.path;
      EXPECT_EQ(inner[0].Message(), c.cause) << c.path;
    }
  }
  // The two hits come from "/one" and "/two".
  EXPECT_EQ(host_.hits("/pic.png"), 2);  // "/three" never reached the picture
  // Asked for directly, through "/two" and through "/three". In the last case it is the third
  // request, and its redirect is one too many.
  EXPECT_EQ(host_.hits("/one"), 3);
}

TEST_F(StoreTest, NoAnswerAndBrokenAnswer) {
  auto s = store();
  Picture p;
  base::Error e = s->Get(base::Context::Background(), s->Ref(url("/cut"), 100s), &p);
  EXPECT_EQ(e.Message(), "ответ static-cdn.jtvnw.net оборвался");

  Options o;
  o.clock = &clock_;
  o.connectTo = {"::127.0.0.1:1"};  // nothing listens there
  o.caFile = cert_.caFile;
  Store closed(kHosts, "1.2.3", o);
  // Another host name than in the other cases, to see that the message names the host that was
  // asked.
  e = closed.Get(base::Context::Background(), closed.Ref(url("/pic.png", "files.kick.com"), 100s), &p);
  EXPECT_EQ(e.Message(), "нет связи с files.kick.com");

  // A certificate the store does not trust is no answer either.
  o.connectTo = {"::127.0.0.1:" + std::to_string(host_.port())};
  o.caFile.clear();
  Store untrusting(kHosts, "1.2.3", o);
  e = untrusting.Get(base::Context::Background(), untrusting.Ref(url("/pic.png"), 100s), &p);
  EXPECT_EQ(e.Message(), "нет связи с static-cdn.jtvnw.net");
  // The first store never asked for it, the second had no listener, and the third gave up in the
  // TLS handshake, before any handler ran.
  EXPECT_EQ(host_.hits("/pic.png"), 0);
}

TEST_F(StoreTest, RefusedContentIsRememberedFor120s) {
  auto s = store();
  platform::shell::Handler h = WithStreamPics(s.get())([](const platform::shell::Request&) {
    return platform::shell::Response{};
  });
  // "/bmp" starts like a real picture, but of a type the store does not take.
  for (std::string path : {"/text", "/empty", "/big", "/bmp"}) {
    std::string id = s->Ref(url(path), 100s);
    platform::shell::Request rq;
    rq.method = "GET";
    rq.path = "/streampic/" + id;
    Picture p;
    // This Get does the download and leaves the failure behind; the two requests after it are
    // answered from memory, hence a single hit.
    EXPECT_TRUE(base::Is(s->Get(base::Context::Background(), id, &p), ErrNotPicture)) << path;
    EXPECT_EQ(h(rq).status, 404) << path;
    EXPECT_EQ(h(rq).body, "404 page not found");
    EXPECT_EQ(host_.hits(path), 1) << path;
    // At 119 s the failure still holds. One second later its age is no longer below the limit, so
    // the next request downloads again.
    clock_.Advance(119s);
    EXPECT_EQ(h(rq).status, 404);
    EXPECT_EQ(host_.hits(path), 1) << path;
    clock_.Advance(1s);
    EXPECT_EQ(h(rq).status, 404);
    EXPECT_EQ(host_.hits(path), 2) << path;
  }
}

TEST_F(StoreTest, StalePictureServedWhileRefreshFails) {
  auto s = store();
  std::string id = s->Ref(url("/flaky"), 100s);
  Picture p;
  ASSERT_FALSE(s->Get(base::Context::Background(), id, &p));
  clock_.Advance(50s);
  ASSERT_FALSE(s->Get(base::Context::Background(), id, &p));
  EXPECT_EQ(host_.hits("/flaky"), 1);  // fresh for its ttl
  host_.broken_ = true;
  // Now 110 s after the picture was stored, past its ttl of 100 s.
  clock_.Advance(60s);
  for (int i = 0; i < 2; ++i) {  // the failed refresh, then the remembered failure
    p = {};
    EXPECT_FALSE(s->Get(base::Context::Background(), id, &p));
    EXPECT_EQ(p.Data, kPNG);
  }
  // The first download and the failed refresh; the second pass of the loop asked nobody.
  EXPECT_EQ(host_.hits("/flaky"), 2);
  EXPECT_EQ(s->stats().failed, 1u);
  host_.broken_ = false;
  // Exactly 120 s after the failure, when it stops blocking a new download.
  clock_.Advance(120s);
  ASSERT_FALSE(s->Get(base::Context::Background(), id, &p));
  EXPECT_EQ(s->stats().failed, 0u);  // a success clears the failure
}

TEST_F(StoreTest, TwoLookupsShareOneDownload) {
  auto s = store();
  std::string id = s->Ref(url("/slow"), 100s);
  Picture a, b;
  base::Error ea, eb;
  std::thread t1([&] { ea = s->Get(base::Context::Background(), id, &a); });
  std::thread t2([&] { eb = s->Get(base::Context::Background(), id, &b); });
  // Both lookups must be waiting before the gate opens. A late one would be served from the cache
  // and prove nothing about sharing.
  testsupport::WaitUntil([&] { return s->waiters(id) >= 2; });
  EXPECT_EQ(s->waiters(id), 2);
  // A third lookup that gives up does not stop the download.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread t3([&, c = ctx] {
    Picture x;
    EXPECT_TRUE(base::Is(s->Get(c, id, &x), base::ErrCanceled));
  });
  testsupport::WaitUntil([&] { return s->waiters(id) >= 3; });
  // The gate is still closed, so the third lookup can end in no way but its own cancel.
  cancel();
  t3.join();
  host_.open();
  t1.join();
  t2.join();
  EXPECT_FALSE(ea);
  EXPECT_FALSE(eb);
  EXPECT_EQ(a.Data, kPNG);
  EXPECT_EQ(b.Data, kPNG);
  EXPECT_EQ(host_.hits("/slow"), 1);
}

// Many uncached pictures at once: at most kMaxFetches downloads run, the
// others wait for them, and every lookup gets its picture.
TEST_F(StoreTest, ConcurrentDownloadsAreBounded) {
  auto s = store();
  // Has to be more than kMaxFetches, or no download would have to wait for a thread.
  constexpr int kPictures = 40;
  std::vector<std::string> ids;
  // Different queries give different ids, so no two lookups share a flight.
  for (int i = 0; i < kPictures; ++i) ids.push_back(s->Ref(url("/held?i=" + std::to_string(i)), 100s));
  // Sized up front: each thread writes its own element, and growing the vectors would move them.
  std::vector<base::Error> errs(kPictures);
  std::vector<Picture> pics(kPictures);
  std::vector<std::thread> lookups;
  for (int i = 0; i < kPictures; ++i)
    lookups.emplace_back([&, i] { errs[i] = s->Get(base::Context::Background(), ids[i], &pics[i]); });
  // Waits for a still picture: every lookup has its flight, and as many requests as allowed stand
  // at the gate.
  testsupport::WaitUntil([&] { return s->stats().flights >= kPictures && host_.inHeld_ >= kMaxFetches; });
  ASSERT_EQ(s->stats().flights, static_cast<size_t>(kPictures));
  ASSERT_EQ(host_.inHeld_.load(), kMaxFetches);
  EXPECT_EQ(s->stats().fetching, kMaxFetches);  // the others wait, not one of them is running
  host_.open();
  for (auto& t : lookups) t.join();
  for (int i = 0; i < kPictures; ++i) {
    EXPECT_FALSE(errs[i]) << i << ": " << errs[i].Message();
    EXPECT_EQ(pics[i].Data, kPNG);
  }
  // Checks the peak over the whole run, including the time after the gate opened, when the waiting
  // downloads took their turn.
  EXPECT_LE(host_.maxHeld_.load(), kMaxFetches);
  EXPECT_EQ(host_.hits("/held"), kPictures);
  EXPECT_EQ(s->stats().fetching, 0);
}

TEST_F(StoreTest, ForgetsTheOldestQuarter) {
  auto s = store();
  std::string first = s->Ref(url("/pic.png"), 6h);
  Picture p;
  ASSERT_FALSE(s->Get(base::Context::Background(), first, &p));
  EXPECT_EQ(s->stats().bytes, static_cast<int64_t>(kPNG.size()));
  std::vector<std::string> ids{first};
  for (int i = 1; i <= 4000; ++i) {
    // Gives each source its own time, so the order of forgetting is certain.
    clock_.Advance(1ms);
    ids.push_back(s->Ref(url("/p/" + std::to_string(i)), 100s));
  }
  // The last Ref makes 4001 sources and sets off the forgetting of a quarter, 1000 of them:
  // indexes 0 to 999.
  EXPECT_EQ(s->stats().sources, 3001u);
  // The first picture went with its source although its ttl was 6 hours: what counts is when an
  // address was last seen.
  EXPECT_EQ(s->stats().bytes, 0);
  EXPECT_EQ(s->stats().cached, 0u);
  for (int i : {0, 1, 999})
    EXPECT_TRUE(base::Is(s->Get(base::Context::Background(), ids[i], &p), ErrUnknownPicture)) << i;
  // The oldest survivor. Registering it again replaces its entry, so the count below does not
  // grow.
  EXPECT_EQ(s->Ref(url("/p/1000"), 100s), ids[1000]);
  EXPECT_EQ(s->stats().sources, 3001u);  // 1000 is still known
}

TEST_F(StoreTest, PictureOfAForgottenSourceIsNotStored) {
  auto s = store();
  std::string id = s->Ref(url("/slow"), 100s);
  std::thread t([&] {
    Picture p;
    // The waiting lookup still gets its picture, which it takes from the flight and not from the
    // cache.
    EXPECT_FALSE(s->Get(base::Context::Background(), id, &p));
  });
  // The download must have started before its source is forgotten, or the test would miss the case
  // it is about.
  ASSERT_TRUE(host_.waitHits("/slow", 1));
  for (int i = 1; i <= 4000; ++i) {
    clock_.Advance(1ms);
    s->Ref(url("/p/" + std::to_string(i)), 100s);
  }
  host_.open();
  // The flight leaves the map before its waiters wake, so after the join the counts are final.
  t.join();
  Store::Stats st = s->stats();
  EXPECT_EQ(st.cached, 0u);
  EXPECT_EQ(st.bytes, 0);
  EXPECT_EQ(st.flights, 0u);
  EXPECT_FALSE(s->isCached(id));
}

TEST_F(StoreTest, EvictsOldestByBytesKeepingTheNewest) {
  auto s = store(250);
  std::vector<std::string> ids;
  Picture p;
  for (int i = 0; i < 3; ++i) {
    // Separate storage times make it certain which picture is the oldest.
    clock_.Advance(1s);
    ids.push_back(s->Ref(url("/sized?n=100&i=" + std::to_string(i)), 6h));
    ASSERT_FALSE(s->Get(base::Context::Background(), ids.back(), &p));
  }
  // The third picture brings the total to 300, over the 250 allowed, so the oldest goes and 200
  // remain.
  EXPECT_EQ(s->stats().bytes, 200);
  EXPECT_FALSE(s->isCached(ids[0]));
  EXPECT_TRUE(s->isCached(ids[1]));
  EXPECT_TRUE(s->isCached(ids[2]));
  clock_.Advance(1s);
  // Makes 600 bytes in all; dropping the two older pictures leaves 500 and then 400, and no other
  // is left to drop.
  std::string big = s->Ref(url("/sized?n=400"), 6h);
  ASSERT_FALSE(s->Get(base::Context::Background(), big, &p));
  EXPECT_EQ(s->stats().bytes, 400);  // over the bound, but the newest stays
  EXPECT_EQ(s->stats().cached, 1u);
  EXPECT_TRUE(s->isCached(big));
}

TEST_F(StoreTest, RouteServesPictures) {
  auto s = store();
  int passed = 0;
  platform::shell::Handler h = WithStreamPics(s.get())([&](const platform::shell::Request&) {
    passed++;
    platform::shell::Response r;
    // A status the store does not send itself, so it marks requests that were passed on.
    r.status = 204;
    return r;
  });
  std::string id = s->Ref(url("/pic.png"), 100s);
  platform::shell::Request rq;
  rq.method = "GET";
  rq.path = "/streampic/" + id;
  platform::shell::Response r = h(rq);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kPNG);
  auto header = [&](const platform::shell::Response& rs, const std::string& n) {
    for (const auto& x : rs.headers)
      if (x.name == n) return x.value;
    return std::string("<none>");
  };
  EXPECT_EQ(header(r, "Content-Type"), "image/png");
  EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(header(r, "Cache-Control"), "private, max-age=60");

  // Answered from the cache, with the headers of a GET and no body.
  rq.method = "HEAD";
  r = h(rq);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(header(r, "Cache-Control"), "private, max-age=60");

  rq.method = "POST";
  r = h(rq);
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "method not allowed");

  rq.method = "GET";
  // No id at all, 31 digits, upper-case letters and 33 characters: each is refused by its form
  // before any lookup.
  for (std::string bad : {std::string("/streampic/"), "/streampic/" + id.substr(1),
                          "/streampic/" + std::string(32, 'A'), "/streampic/" + id + "x"}) {
    rq.path = bad;
    EXPECT_EQ(h(rq).status, 404) << bad;
  }
  // Just the first GET downloaded; the POST was turned away by its method.
  EXPECT_EQ(host_.hits("/pic.png"), 1);

  rq.path = "/index.html";
  EXPECT_EQ(h(rq).status, 204);
  // One letter more than the route's prefix, so it belongs to the next handler even with a valid
  // id.
  rq.path = "/streampics/" + id;
  EXPECT_EQ(h(rq).status, 204);
  EXPECT_EQ(passed, 2);
}

}  // namespace
}  // namespace streampics
