// Test helpers of the library engine: versions made from a folder on disk
// (their manifest, and their blobs on a storage node), a library over a real
// database, and waiting for states.
#pragma once

#include <dirent.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/games/library.h"
#include "devhub/node/node.h"
#include "pkg/base/files.h"
#include "pkg/cas/cas.h"
#include "pkg/jsonx/codec.h"
#include "pkg/manifest/manifest.h"
#include "pkg/pack/pack.h"
#include "tests/support/hangguard.h"
#include "tests/support/tempdir.h"

namespace games {

// The tests' way to the environment and the test hooks of an open engine.
class LibraryProbe {
 public:
  static Env& env(Library& l) { return l; }
  static TestHooks& hooks(Library& l) { return l; }
};

}  // namespace games

namespace games::testenv {

// The environment and the test hooks of an open engine, for a test that
// changes them while it runs.
inline Env& envOf(Library& l) { return LibraryProbe::env(l); }
inline TestHooks& hooksOf(Library& l) { return LibraryProbe::hooks(l); }

inline std::string readAll(const std::string& path) {
  std::string out;
  if (base::Error e = base::ReadFile(path, &out)) return {};  // missing or unreadable: nothing
  return out;
}

// Every regular file below root, relative "/"-separated path -> content.
inline std::map<std::string, std::string> tree(const std::string& root) {
  std::map<std::string, std::string> out;
  std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& dir,
                                                                          const std::string& rel) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    for (const std::string& n : names) {
      const std::string p = dir + "/" + n, r = rel.empty() ? n : rel + "/" + n;
      struct stat st;
      if (::lstat(p.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) walk(p, r);
      else if (S_ISREG(st.st_mode)) out[r] = readAll(p);
    }
  };
  walk(root, "");
  return out;
}

// The packed bytes of a raw text.
inline std::string packBytes(const std::string& raw) {
  base::StringReader r(raw);
  auto z = pack::Reader(base::Context::Background(), r);
  base::StringWriter w;
  char buf[1 << 16];
  for (;;) {
    size_t n = 0;
    base::Error e = z->Read(buf, sizeof buf, &n);
    w.out.append(buf, n);
    if (e) break;
  }
  base::Drop(z->Close(), "cleanup");  // everything was read
  return w.out;
}

// A version made from files: the manifest and its id; the blobs are put on
// the node when one is given.
struct Version {
  manifest::Manifest m;
  std::string json;
  std::string id;
  Target target(int64_t versionID, const std::string& launch = "") const {
    Target t;
    t.VersionID = versionID;
    t.VersionNumber = versionID;
    t.ManifestID = id;
    t.Manifest = json;
    t.LaunchPath = launch;
    return t;
  }
  int64_t blobBytes() const {
    int64_t n = 0;
    for (const auto& b : m.Blobs()) n += b.Size;
    return n;
  }
};

// files: path -> content; packed: paths stored packed (when worth it); keep:
// user files.
inline Version makeVersion(const std::map<std::string, std::string>& files,
                           devhub::node::Server* node, const std::set<std::string>& packed = {},
                           const std::set<std::string>& keep = {}) {
  Version v;
  bool anyPacked = false;
  for (const auto& [path, data] : files) {
    manifest::Entry e;
    e.Path = path;
    e.Size = static_cast<int64_t>(data.size());
    e.SHA256 = cas::HashBytes(data);
    e.Exec = manifest::IsExecutable(path);
    e.Keep = keep.count(path) > 0;
    std::string stored = data;
    if (packed.count(path) && !data.empty()) {
      std::string z = packBytes(data);
      if (pack::Worth(e.Size, static_cast<int64_t>(z.size()))) {
        e.Packed = manifest::Packed{"zstd", static_cast<int64_t>(z.size()), cas::HashBytes(z)};
        stored = z;
        anyPacked = true;
      }
    }
    if (node && !data.empty()) node->AddBlob(stored);
    v.m.Files.push_back(e);
  }
  v.m.Version = anyPacked ? 2 : 1;
  v.json = jsonx::Encode(v.m);
  if (base::Error e = v.m.ID(&v.id)) {
    std::fprintf(stderr, "test version: %s\n", e.Message().c_str());
    std::abort();
  }
  return v;
}

// A fake grant source over nodes.
inline Grants grantsFor(std::vector<apitypes::NodeAddr> nodes) {
  return [nodes](const base::Context&, DownloadPlan* p) {
    p->Grant = "grant";
    p->ExpiresAt = base::Time::FromWall(std::chrono::system_clock::now() + std::chrono::hours(1));
    p->Nodes = nodes;
    return base::Error();
  };
}

// Collects events.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> list;
  void operator()(const Event& e) {
    std::lock_guard<std::mutex> l(mu);
    list.push_back(e);
    cv.notify_all();
  }
  std::vector<std::string> kinds() {
    std::lock_guard<std::mutex> l(mu);
    std::vector<std::string> out;
    for (auto& e : list) out.push_back(jsonx::TextOf(e.Kind));
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> l(mu);
    list.clear();
  }
};

// Starts the program args[0] with `args` and this process's environment:
// its pid, or -1 when it could not be started.
inline pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Polls until pred holds (true) or the time is up (false).
inline bool waitUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds limit = testsupport::kHangGuard) {
  return testsupport::WaitUntil(pred, limit);
}

}  // namespace games::testenv
