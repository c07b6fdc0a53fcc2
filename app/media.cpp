// The "/hubmedia/" route: hub images for the page, from a cache in the data
// folder whose files must hash to their names, fetched from the hub when
// missing or damaged.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "app/internal/guard/guard.h"
#include "app/pagefiles.h"
#include "app/service.h"
#include "client/hubclient/hubclient.h"
#include "client/streams/streams.h"
#include "pkg/base/files.h"
#include "pkg/cas/cas.h"

namespace app {

namespace {

const std::regex& mediaName() {
  static const std::regex re("^([0-9a-f]{64})\\.(jpg|png)$");
  return re;
}

shell::Response notFound() { return shell::Response::Text(404, "404 page not found\n"); }

}  // namespace

shell::Handler AppService::withMedia(shell::Handler next) {
  return [this, next = std::move(next)](const shell::Request& r) {
    constexpr std::string_view prefix = "/hubmedia/";
    if (!r.path.starts_with(prefix)) return next(r);
    if (r.method != "GET" && r.method != "HEAD") return shell::Response::Text(405, "method not allowed");
    const std::string name = r.path.substr(prefix.size());
    std::smatch m;
    if (!std::regex_match(name, m, mediaName())) return notFound();
    std::string bytes;
    if (media(r.ctx, name, m[1].str(), &bytes)) return notFound();
    shell::Response resp;
    resp.status = 200;
    resp.Set("Content-Type", m[2].str() == "png" ? "image/png" : "image/jpeg");
    resp.Set("X-Content-Type-Options", "nosniff");
    resp.Set("Cache-Control", "public, max-age=31536000, immutable");
    resp.body = std::move(bytes);
    return resp;
  };
}

base::Error AppService::media(const base::Context& ctx, const std::string& name, const std::string& hash,
                              std::string* out) {
  const std::string dir = base::JoinPath(dataDir, "media");
  const std::string path = base::JoinPath(dir, name);
  std::string cached;
  // No cached image is larger than the fetch accepts; a pipe or a device in
  // its place is fetched again and replaced.
  if (!base::ReadSmallFile(path, hubclient::kMaxMediaAnswer, &cached) && cas::HashBytes(cached) == hash) {
    *out = std::move(cached);
    return {};
  }
  auto [c, done] = base::WithTimeout(ctx, std::chrono::seconds(20));
  std::string got;
  base::Error e = hub->Media(c, "/media/" + name, &got);
  done();
  if (e) return e;
  if (cas::HashBytes(got) != hash) {
    log.Warn("картинка с hub не совпала со своим именем", {{"name", name}});
    return base::NewError("картинка с hub не совпала со своим именем");
  }
  // Each request writes a temporary file of its own, so two requests for the
  // same image never write into one file.
  if (!base::MkdirOwn(dir, 0700)) {
    std::string tmp = path + ".XXXXXX.tmp";
    int fd = ::mkstemps(tmp.data(), 4);
    if (fd >= 0) {
      ::fchmod(fd, 0600);
      bool ok = base::WriteAll(fd, got) == 0;
      ok = ::close(fd) == 0 && ok;
      if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
    }
  }
  *out = std::move(got);
  return {};
}

shell::Handler assetChain(AppService& s, const guard::Guard& g) {
  return g.Middleware(streampics::WithStreamPics(&s.streams->pics())(s.withMedia(s.withPageDocument(pageFiles()))));
}

}  // namespace app
