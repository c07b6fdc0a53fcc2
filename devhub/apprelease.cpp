// The dev hub's application update offer (GET /api/v1/app/update).
//
// Without settings the hub offers nothing. In a build with the tests, three
// environment variables make it offer one release, signed with a test key:
//   TAVRIN_DEVHUB_RELEASE          the executable to offer (put on the node)
//   TAVRIN_DEVHUB_RELEASE_VERSION  its version
//   TAVRIN_DEVHUB_RELEASE_SEED     the 32-byte Ed25519 seed of the signing key
// Only test builds of the application trust such a key. The offer goes to
// every application older than the release, built for the same system and
// processor as the dev hub; it is optional, not a draft.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "devhub/hub/hub.h"
#include "devhub/node/node.h"
#include "pkg/apitypes/releases.h"
#include "pkg/base/files.h"
#include "pkg/base/target.h"
#include "pkg/cas/cas.h"
#include "pkg/jsonx/codec.h"
#include "pkg/release/release.h"
#include "pkg/urlx/urlx.h"
#ifdef TAVRIN_DEVHUB_SIGNING
#include "pkg/release/testsign.h"
#endif

// The node serves the release file; without the test signing nothing is
// offered and the node is not needed.
void addAppReleaseSample(devhub::hub::Server& hub, [[maybe_unused]] devhub::node::Server& node) {
  using devhub::hub::Reply;
  using devhub::hub::Request;
  const std::string file = base::Getenv("TAVRIN_DEVHUB_RELEASE");
  auto offer = std::make_shared<apitypes::AppUpdateRelease>();
  bool offering = false;
#ifdef TAVRIN_DEVHUB_SIGNING
  if (!file.empty()) {
    const std::string version = base::Getenv("TAVRIN_DEVHUB_RELEASE_VERSION"), seed = base::Getenv("TAVRIN_DEVHUB_RELEASE_SEED");
    std::string bytes;
    release::Version parsed;
    if (base::Error e = base::ReadFile(file, &bytes)) {
      std::fprintf(stderr, "tavrin-devhub: release file: %s\n", e.Message().c_str());
    } else if (release::ParseVersion(version, &parsed)) {
      std::fprintf(stderr, "tavrin-devhub: release version %s is not a version\n", version.c_str());
    } else if (seed.size() != 32) {
      std::fprintf(stderr, "tavrin-devhub: the release seed must be 32 bytes\n");
    } else {
      release::Manifest m;
      m.Product = "tavrin-desktop";
      m.Version = version;
      m.OS = std::string(base::TargetOS());
      m.Arch = std::string(base::TargetArch());
      m.SHA256 = node.AddBlob(bytes);
      m.Size = static_cast<int64_t>(bytes.size());
      m.Notes = {{"ru", "Проверочная сборка дев-хаба"}, {"en", "A test build from the dev hub"}};
      m.Built = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
      const release::testsign::KeyPair key(seed);
      offer->Version = version;
      offer->Signed = key.Token(release::testsign::ManifestJSON(m));
      offer->Grant = "dev-release-grant";
      offer->Nodes = {node.Addr(1, "dev-node")};
      offering = true;
      std::printf("dev hub: offers the application release %s (%s)\n", version.c_str(), file.c_str());
    }
  }
#else
  if (!file.empty()) std::fprintf(stderr, "tavrin-devhub: release signing is built only with the tests\n");
#endif
  hub.Handle("GET", "/api/v1/app/update", [offer, offering](const Request& r) {
    const std::string os = urlx::QueryValue(r.query, "os"), arch = urlx::QueryValue(r.query, "arch"),
                      asked = urlx::QueryValue(r.query, "version");
    if (!offering || os != base::TargetOS() || arch != base::TargetArch() || !release::Newer(offer->Version, asked))
      return Reply::JSON(200, R"({"release":null})");
    apitypes::AppUpdateRelease r2 = *offer;
    const auto at = std::chrono::system_clock::now() + std::chrono::hours(1);
    r2.ExpiresAt = base::Time::FromUnix(std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count());
    apitypes::AppUpdate u;
    u.Release = r2;
    return Reply::JSON(200, jsonx::Encode(u));
  });
}
