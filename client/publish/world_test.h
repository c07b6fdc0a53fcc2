// The publishing tests' world: a fake hub with the publishing road, fake
// storage nodes, the real hub and node clients, a data folder and a source
// folder, and a recorder of the job's events and notifications.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/hubclient/hubclient.h"
#include "client/publish/job.h"
#include "client/publish/publisher.h"
#include "client/transfer/transfer.h"
#include "devhub/hub/hub.h"
#include "devhub/hub/publishing.h"
#include "devhub/node/node.h"
#include "pkg/base/log.h"
#include "pkg/cas/cas.h"
#include "pkg/jsonx/codec.h"
#include "tests/support/hangguard.h"
#include "tests/support/tempdir.h"

namespace publish::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline void put(const std::string& path, std::string_view data) {
  fs::create_directories(fs::path(path).parent_path());
  testsupport::WriteFile(path, data);
}

// Bytes that zstd cannot shrink (xorshift output seeded by the text).
inline std::string noise(size_t n, const std::string& seed) {
  uint64_t x = 0x9E3779B97F4A7C15ull ^ std::hash<std::string>{}(seed);
  std::string out(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out.data() + i, &x, std::min<size_t>(8, n - i));
  }
  return out;
}

// Decodes one "publish:state" payload.
inline PublishState decodeState(const std::string& json) {
  PublishState s;
  EXPECT_FALSE(jsonx::Decode(json, s)) << json;
  return s;
}

class Recorder {
 public:
  void event(const std::string& name, const std::string& json) {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(name, "publish:state");
    states.push_back(decodeState(json));
    raw.push_back(json);
    cv.notify_all();
  }
  void note(const std::string& stage) {
    std::lock_guard<std::mutex> l(mu);
    notes.push_back(stage);
    cv.notify_all();
  }
  // Waits until an event shows the phase; false after the hang guard.
  bool waitPhase(PublishPhase phase, std::chrono::milliseconds timeout = testsupport::kHangGuard) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, timeout, [&] {
      for (size_t i = seenFrom; i < states.size(); ++i)
        if (states[i].Phase == phase) return true;
      return false;
    });
  }
  // Phases in order, repeats folded.
  std::vector<PublishPhase> phases() {
    std::lock_guard<std::mutex> l(mu);
    std::vector<PublishPhase> out;
    for (size_t i = seenFrom; i < states.size(); ++i)
      if (out.empty() || out.back() != states[i].Phase) out.push_back(states[i].Phase);
    return out;
  }
  PublishState last() {
    std::lock_guard<std::mutex> l(mu);
    return states.empty() ? PublishState{} : states.back();
  }
  size_t count() {
    std::lock_guard<std::mutex> l(mu);
    return states.size();
  }
  std::vector<std::string> notesCopy() {
    std::lock_guard<std::mutex> l(mu);
    return notes;
  }
  // Later phases() and waitPhase() look only at events after this.
  void mark() {
    std::lock_guard<std::mutex> l(mu);
    seenFrom = states.size();
    notes.clear();
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<PublishState> states;
  std::vector<std::string> raw;
  std::vector<std::string> notes;
  size_t seenFrom = 0;
};

struct World {
  static constexpr int64_t kProject = 7;
  static constexpr int64_t kPackage = 70;
  static constexpr int64_t kFilePackage = 71;

  testsupport::TempDir data, src, nodeDir;
  devhub::hub::Server hub;
  devhub::hub::Publishing pub{hub};
  std::vector<std::unique_ptr<devhub::node::Server>> nodes;
  std::shared_ptr<hubclient::Client> hubClient;
  transfer::Client xfer = transfer::New("1.0.0");
  std::shared_ptr<ClientHub> clientHub;
  std::shared_ptr<base::MemorySink> logSink = std::make_shared<base::MemorySink>();
  base::Logger log{logSink};
  Recorder rec;
  std::shared_ptr<workdirs::Store> folders;
  std::string token = "tok";

  explicit World(int nodeCount = 1, devhub::node::Config cfg = {}) {
    for (int i = 0; i < nodeCount; ++i) {
      std::unique_ptr<devhub::node::Server> n;
      EXPECT_FALSE(devhub::node::New(nodeDir / ("n" + std::to_string(i)), &n, cfg));
      nodes.push_back(std::move(n));
    }
    std::vector<devhub::hub::Publishing::Node> list;
    for (int i = 0; i < nodeCount; ++i) {
      devhub::node::Server* n = nodes[i].get();
      list.push_back({i + 1, "node" + std::to_string(i + 1), n->URL(),
                      [n](const std::string& h) { return n->UploadComplete(h); }});
    }
    pub.SetNodes(list);
    pub.AddProject(kProject, 0, {{.id = kPackage, .ignore = {"*.log"}, .keep = {"user.ini"}},
                                 {.id = kFilePackage, .kind = "file"}});
    EXPECT_FALSE(hubclient::New(hub.URL(), "1.0.0", &hubClient));
    clientHub = std::make_shared<ClientHub>(hubClient);
    folders = workdirs::Open(data.path());
  }

  Session session() {
    return [this](const TokenFunc& f) { return f(token); };
  }

  Publisher publisher() {
    Publisher p;
    p.Hub = clientHub;
    p.Nodes = std::make_shared<ClientNodes>(xfer);
    p.Session = session();
    p.Log = &log;
    p.Settle = 5ms;
    p.Retry = 5ms;
    p.RetryMax = 20ms;
    return p;
  }

  JobDeps deps() {
    JobDeps d;
    d.Hub = clientHub;
    d.Projects = clientHub;
    d.Nodes = std::make_shared<ClientNodes>(xfer);
    d.Session = session();
    d.Folders = folders;
    d.DataDir = data.path();
    d.Log = log;
    d.Emit = [this](const std::string& n, const std::string& j) { rec.event(n, j); };
    d.Notify = [this](const std::string& s) { rec.note(s); };
    d.PickPath = [this](bool) { return src.path(); };
    d.Tuning.Settle = 5ms;
    d.Tuning.Retry = 5ms;
    d.Tuning.RetryMax = 20ms;
    return d;
  }

  // Every stored object of the manifest is complete on some node with the right content.
  bool nodesHoldAll(const manifest::Manifest& m) {
    for (const manifest::Blob& b : m.Blobs()) {
      bool ok = false;
      for (auto& n : nodes)
        if (n->UploadComplete(b.SHA256) && cas::HashBytes(n->UploadData(b.SHA256)) == b.SHA256 &&
            static_cast<int64_t>(n->UploadData(b.SHA256).size()) == b.Size)
          ok = true;
      if (!ok) {
        ADD_FAILURE() << "no node holds " << b.SHA256 << " of " << b.Size << " bytes";
        return false;
      }
    }
    return true;
  }

  int64_t received() {
    int64_t n = 0;
    for (auto& x : nodes) n += x->BytesReceived();
    return n;
  }
};

// The killed-upload cases: a world of one node that takes in 16 KiB at a
// time, slowly, and a source folder of 24 files of noise.
struct KillWorld : World {
  static constexpr int64_t kTotal = 24 * 256 * 1024;  // bytes of the source

  static devhub::node::Config config() {
    devhub::node::Config cfg;
    cfg.recvBuffer = 16 * 1024;
    return cfg;
  }
  KillWorld() : World(1, config()) {
    for (int i = 0; i < 24; ++i) put(src / ("f" + std::to_string(100 + i)), noise(256 * 1024, "r" + std::to_string(i)));
    nodes[0]->SetUpload({.act = devhub::node::UploadAct::Slow, .pause = 20ms});
  }

  // Kills the publishing process `pid` (SIGKILL) once a third of the source
  // is on the wire, lets the node take in what was already sent, and gives
  // the bytes it holds then; from there on the node takes uploads at full
  // speed. -1 when the process ended by itself or was not killed in time.
  int64_t killMidUpload(pid_t pid) {
    int status = 0;
    bool exited = false;
    for (auto end = std::chrono::steady_clock::now() + testsupport::kHangGuard;
         received() < kTotal / 3 && std::chrono::steady_clock::now() < end;) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    if (!exited) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    if (exited || !WIFSIGNALED(status)) {
      ADD_FAILURE() << "the publishing process ended by itself with " << status;
      return -1;
    }
    // The node takes in what was already on the wire and notices the dropped connections.
    nodes[0]->Release();
    for (int64_t last = -1; last != received() || nodes[0]->UploadsOpen() > 0;) {
      last = received();
      std::this_thread::sleep_for(300ms);
    }
    nodes[0]->SetUpload({});
    return received();
  }

  // After a run that took up the killed one, which held `before` bytes on the
  // node and was told `missing` bytes were still lacking: it sent something,
  // no more than that, no byte twice, and the node holds the whole source.
  void expectResumed(int64_t before, int64_t missing) {
    const int64_t resent = received() - before;
    EXPECT_GT(resent, 0);
    EXPECT_LE(resent, missing) << "only the missing part went again";
    EXPECT_EQ(received(), kTotal) << "no byte went twice";
    scan::Result r;
    ASSERT_FALSE(scan::Folder(base::Context::Background(), src.path(), {.Pack = true}, &r));
    EXPECT_TRUE(nodesHoldAll(r.Manifest));
  }
};

}  // namespace publish::testing
