// The stream-picture store: stream previews and channel avatars for a page
// that may load images only from its own origin.
//
// The back end registers every picture address the hub hands out (Ref) and
// gets a short id for it; the page asks for "/streampic/<id>" and the store
// answers from an in-memory cache that it fills by downloading the picture
// itself. Only https addresses on the allowed picture domains are fetched,
// every redirect hop is held to the same rule, and only real JPEG, PNG, WebP
// or GIF images of 1 byte to 2 MiB enter the cache, which is bounded in
// count (4000 addresses) and size (48 MiB). Nothing is written to disk. At
// most kMaxFetches downloads run at once.
//
//   streampics::Store pics(streampics::BuiltinHosts(), "1.2.3");
//   std::string id = pics.Ref(stream.Preview, std::chrono::seconds(100));  // "" when refused
//   platform::shell::Handler h = streampics::WithStreamPics(&pics)(next);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/urlx/urlx.h"
#include "platform/shell/shell.h"

namespace streampics {

// "картинка неизвестна": an id that was never registered, or was forgotten.
extern const base::Error ErrUnknownPicture;
// "по адресу не картинка": an address outside the policy, or an answer that
// is not an accepted picture.
extern const base::Error ErrNotPicture;

// The allowed picture domains of this build (lower case).
std::vector<std::string> BuiltinHosts();

inline constexpr size_t kMaxAddress = 600;
inline constexpr size_t kMaxSources = 4000;
inline constexpr int64_t kMaxCacheBytes = 50331648;  // 48 MiB
inline constexpr size_t kMaxPicture = 2097152;      // 2 MiB
inline constexpr base::Duration kFailureMemory = std::chrono::seconds(120);
inline constexpr base::Duration kFetchLimit = std::chrono::seconds(10);
inline constexpr int kMaxRedirects = 2;
// Downloads running at once; the others wait for one to end.
inline constexpr int kMaxFetches = 6;

struct Picture {
  std::string Data;
  std::string ContentType;  // "image/jpeg", "image/png", "image/webp" or "image/gif"
};

struct Options {
  // Gives the current time; the system clock when null.
  base::Clock* clock = nullptr;
  // Tests only: curl "HOST:PORT:ADDR:PORT" entries that send connections for
  // the picture hosts elsewhere (a loopback fake host), and a CA file that
  // the fake host's certificate is checked against. With connect-to entries
  // no proxy is used.
  std::vector<std::string> connectTo;
  std::string caFile;
  // Tests only: a smaller bound on cached bytes.
  int64_t maxCacheBytes = kMaxCacheBytes;
};

// The picture id of an address: the first 16 bytes of the SHA-256 of the
// trimmed text, as 32 lower-case hexadecimal characters.
std::string PictureID(std::string_view address);

// The type of a picture from its first bytes (image patterns of the WHATWG
// MIME sniffing rules); "" for anything else.
std::string SniffImage(std::string_view data);

class Store {
 public:
  Store(std::vector<std::string> hosts, std::string_view version, Options opts = {});
  // Stops running downloads, ends the waiting ones and waits for their threads.
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Registers a picture address for `ttl`; its id, or "" when refused.
  std::string Ref(std::string_view address, base::Duration ttl);
  // The picture of an id, from the cache or downloaded now.
  base::Error Get(const base::Context& ctx, const std::string& id, Picture* out);
  // The handler of "/streampic/<id>".
  platform::shell::Response ServeHTTP(const platform::shell::Request& r);

  // The address policy; the parsed address when accepted.
  bool allowed(std::string_view address, urlx::URL* out = nullptr) const;

  // For tests and diagnostics.
  struct Stats {
    size_t sources = 0, cached = 0, failed = 0, flights = 0;
    int64_t bytes = 0;
    int fetching = 0;  // downloads running now
  };
  Stats stats();
  bool isCached(const std::string& id);
  // Lookups waiting on the running download of an id.
  int waiters(const std::string& id);

  struct core;

 private:
  std::shared_ptr<core> c_;
};

// The "/streampic/" link of the asset chain: a path beginning "/streampic/"
// is served by the store, every other request goes to `next` unchanged.
platform::shell::Middleware WithStreamPics(Store* store);

}  // namespace streampics
