// Test helpers of the self-update tests: signed releases and hub answers.
#pragma once

#include <string>

#include <filesystem>
#include <functional>
#include <mutex>

#include "client/selfupdate/updater.h"
#include "pkg/apitypes/releases.h"
#include "tests/support/tempdir.h"
#include "pkg/base/target.h"
#include "pkg/cas/cas.h"
#include "pkg/release/testsign.h"

namespace selfupdate::testutil {

struct ReleaseSpec {
  std::string version;
  std::string bytes;  // the executable
  std::string os = std::string(base::TargetOS());
  std::string arch = std::string(base::TargetArch());
  std::string hubVersion;  // empty: the signed version
  std::map<std::string, std::string> notes = {{"ru", "Исправления"}, {"en", "Fixes"}};
};

inline release::Manifest ManifestOf(const ReleaseSpec& s) {
  release::Manifest m;
  m.Product = "tavrin-desktop";
  m.Version = s.version;
  m.OS = s.os;
  m.Arch = s.arch;
  m.SHA256 = cas::HashBytes(s.bytes);
  m.Size = static_cast<int64_t>(s.bytes.size());
  m.Notes = s.notes;
  m.Built = 1765000000;
  return m;
}

inline apitypes::AppUpdateRelease ReleaseOf(const release::testsign::KeyPair& key, const ReleaseSpec& s,
                                            const std::vector<apitypes::NodeAddr>& nodes, std::string grant = "g1") {
  apitypes::AppUpdateRelease r;
  r.Version = s.hubVersion.empty() ? s.version : s.hubVersion;
  r.Signed = key.Token(release::testsign::ManifestJSON(ManifestOf(s)));
  r.Mandatory = true;
  r.Grant = std::move(grant);
  r.Nodes = nodes;
  return r;
}

// The hub's JSON answer of GET /api/v1/app/update.
inline std::string AnswerOf(const std::optional<apitypes::AppUpdateRelease>& r) {
  apitypes::AppUpdate u;
  u.Release = r;
  if (!r) return R"({"release":null})";
  return jsonx::Encode(u);
}

// A hub whose answer the test sets; safe to use from the box's threads.
class FakeHub : public Hub {
 public:
  std::mutex mu;
  std::optional<apitypes::AppUpdateRelease> release;
  base::Error err;
  std::vector<std::string> asked;  // "token os arch version"
  std::function<void()> during;    // runs inside each question, without the lock

  base::Error AppUpdate(const base::Context&, const std::string& token, const std::string& os,
                        const std::string& arch, const std::string& version, apitypes::AppUpdate* out) override {
    std::function<void()> d;
    {
      std::lock_guard<std::mutex> l(mu);
      asked.push_back(token + " " + os + " " + arch + " " + version);
      d = during;
    }
    if (d) d();
    std::lock_guard<std::mutex> l(mu);
    if (err) return err;
    out->Release = release;
    return {};
  }
  size_t Calls() {
    std::lock_guard<std::mutex> l(mu);
    return asked.size();
  }
  void Set(std::optional<apitypes::AppUpdateRelease> r, base::Error e = {}) {
    std::lock_guard<std::mutex> l(mu);
    release = std::move(r);
    err = std::move(e);
  }
};

// A node client that writes `bytes` in chunks of 1000, or fails with the
// next queued error.
class FakeFetcher : public Fetcher {
 public:
  std::mutex mu;
  std::string bytes;
  base::Error err;                   // every call
  std::vector<base::Error> errs;     // the next calls, in order
  int calls = 0;
  bool sawLeftovers = false;
  // Runs inside each download before anything is written; its error ends it.
  std::function<base::Error(const base::Context&)> during;

  base::Error Download(const base::Context& ctx, const std::vector<apitypes::NodeAddr>&, const std::string&,
                       const std::string&, int64_t, const std::string& dest,
                       std::function<void(int)> progress) override {
    std::function<base::Error(const base::Context&)> d;
    base::Error e;
    std::string b;
    {
      std::lock_guard<std::mutex> l(mu);
      ++calls;
      sawLeftovers = std::filesystem::exists(dest) || std::filesystem::exists(dest + ".tvnpart");
      d = during;
      e = err;
      if (!e && !errs.empty()) {
        e = errs.front();
        errs.erase(errs.begin());
      }
      b = bytes;
    }
    if (d)
      if (base::Error de = d(ctx)) return de;
    if (e) return e;
    for (size_t i = 0; i < b.size(); i += 1000) progress(static_cast<int>(std::min<size_t>(1000, b.size() - i)));
    testsupport::WriteFile(dest, b);
    return {};
  }
  int Calls() {
    std::lock_guard<std::mutex> l(mu);
    return calls;
  }
};

}  // namespace selfupdate::testutil
