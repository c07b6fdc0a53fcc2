// The self-updater: asks the hub whether a newer signed release exists,
// verifies it, downloads the executable from the storage nodes next to the
// running one, checks it again and swaps it into place. It talks to the hub
// and the nodes only through Hub and Fetcher, and knows nothing of the page.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/selfupdate/selfupdate.h"
#include "pkg/apitypes/common.h"
#include "pkg/apitypes/releases.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/release/release.h"

namespace hubclient {
class Client;
}
namespace transfer {
class Client;
}

namespace selfupdate {

// "эта сборка приложения не обновляется сама": the build has no verifier.
extern const base::Error ErrDisabled;
// "обновление не прошло проверку": the release or the downloaded file failed a check.
extern const base::Error ErrUntrusted;
// "файл обновления сейчас недоступен": no grant or nodes, or no node served the file.
extern const base::Error ErrUnavailable;
// "папка приложения недоступна для записи".
extern const base::Error ErrNotWritable;
// "папка приложения открыта для записи другим пользователям": another user
// could put a file or a link where the update goes (the folder is not this
// user's or root's, or others may write in it, sticky bit or not).
extern const base::Error ErrSharedFolder;

// The hub as the updater asks it. Met by the hub Client (HubOf).
class Hub {
 public:
  virtual ~Hub() = default;
  virtual base::Error AppUpdate(const base::Context& ctx, const std::string& token, const std::string& os,
                                const std::string& arch, const std::string& version, apitypes::AppUpdate* out) = 0;
};

// The node client as the updater downloads with it. Met by the node Client (FetcherOf).
class Fetcher {
 public:
  virtual ~Fetcher() = default;
  // Downloads the blob to dest (through dest + ".tvnpart"), checking its hash;
  // progress gets the byte count of every chunk.
  virtual base::Error Download(const base::Context& ctx, const std::vector<apitypes::NodeAddr>& nodes,
                               const std::string& grant, const std::string& sha256, int64_t size,
                               const std::string& dest, std::function<void(int)> progress) = 0;
};

std::shared_ptr<Hub> HubOf(std::shared_ptr<hubclient::Client> c);
std::shared_ptr<Fetcher> FetcherOf(const transfer::Client& c);

struct Config {
  std::string Version;  // the running version, "1.2.3"
  std::string OS;       // sent to the hub and required of a release (base::TargetOS())
  std::string Arch;     // the same for the processor (base::TargetArch())
  std::string Exe;      // the running executable
  std::vector<release::PublicKey> Keys;  // tried in order
  Gate* gate = nullptr;  // the clean-up gate; none: the process gate
  StepHook swapHook;     // passed to Swap; may be absent
  base::Clock* clock = nullptr;  // the wait for the update lock; none: the system clock
  const base::Logger* log = nullptr;  // may be absent
};

// A verified offer. What gets installed (version, size, hash, notes) comes
// from the signed manifest; only the flags, the grant and the nodes from the
// hub's unsigned answer.
struct Offer {
  std::string Version;
  bool Mandatory = false;
  bool Draft = false;
  int64_t Size = 0;
  std::map<std::string, std::string> Notes;
  std::string sha256;
  std::string grant;
  std::vector<apitypes::NodeAddr> nodes;

  std::string Note(const std::string& lang) const;
};

class Updater {
 public:
  // Never fails: a bad version, no keys, no executable path or keys that are
  // not 32 bytes leave the updater disabled.
  Updater(std::shared_ptr<Hub> hub, std::shared_ptr<Fetcher> xfer, Config cfg);

  bool Enabled() const { return verifier_.has_value(); }
  const Paths& paths() const { return paths_; }
  const Config& config() const { return cfg_; }

  // The hub's offer, verified; no offer and no error when nothing newer exists.
  base::Error Check(const base::Context& ctx, const std::string& token, std::optional<Offer>* out) const;
  // Downloads the offered executable to the New path; progress (may be
  // empty) gets (bytes so far, total). An executable's folder that others may
  // write in, one that refuses a new file, or an update lock that the swap
  // would refuse (CheckUpdateLock) fails it before anything is fetched;
  // started (may be empty) is called once those checks passed, just before
  // the fetch.
  base::Error Download(const base::Context& ctx, const Offer& offer,
                       const std::function<void(int64_t, int64_t)>& progress,
                       const std::function<void()>& started = nullptr) const;
  // Checks the downloaded file again and swaps it in. A downloaded file
  // that changed, or an update lock refused as a lock file
  // (ErrUpdateLockRefused), removes the New file.
  base::Error Apply(const base::Context& ctx, const Offer& offer) const;

 private:
  Config cfg_;
  std::shared_ptr<Hub> hub_;
  std::shared_ptr<Fetcher> xfer_;
  std::optional<release::Verifier> verifier_;
  Paths paths_;
};

}  // namespace selfupdate
