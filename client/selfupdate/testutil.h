// Test helpers of the self-update tests: signed releases and hub answers.
#pragma once

#include <string>

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "client/selfupdate/updater.h"
#include "pkg/apitypes/releases.h"
#include "pkg/jsonx/codec.h"
#include "tests/support/hangguard.h"
#include "tests/support/tempdir.h"
#include "pkg/base/target.h"
#include "pkg/cas/cas.h"
#include "pkg/release/testsign.h"

namespace selfupdate::testutil {

// Polls pred every 5 ms until it holds or the hang guard is up in real time;
// its last answer.
template <class P>
bool Eventually(P pred) {
  return testsupport::WaitUntil(pred, testsupport::kHangGuard, std::chrono::milliseconds(5));
}

struct ReleaseInfo {
  std::string version;
  std::string bytes;  // the executable
  std::string os = std::string(base::TargetOS());
  std::string arch = std::string(base::TargetArch());
  std::string hubVersion;  // empty: the signed version
  std::map<std::string, std::string> notes = {{"ru", "Исправления"}, {"en", "Fixes"}};
};

inline release::Manifest ManifestOf(const ReleaseInfo& s) {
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

inline apitypes::AppUpdateRelease ReleaseOf(const release::testsign::KeyPair& key, const ReleaseInfo& s,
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

// ---- kills in the middle of the swap ----

// The child side, run as the test "KillChild.Run" of the same program: runs
// the swap (or the rollback) on the executable named by the environment and
// stops for good at the named step, after creating the marker file. False
// when the environment names no kill test.
inline bool RunStoppedSwap() {
  const char* step = ::getenv("TAVRIN_KILL_STEP");
  const char* exe = ::getenv("TAVRIN_KILL_EXE");
  const char* mark = ::getenv("TAVRIN_KILL_MARK");
  const char* mode = ::getenv("TAVRIN_KILL_MODE");
  if (!step || !exe || !mark || !mode) return false;
  const std::string stopAt = step, marker = mark;
  auto hook = [&](const char* s) {
    if (stopAt != s) return;
    testsupport::WriteFile(marker, s);
    for (;;) ::pause();
  };
  const Paths p = PathsFor(exe);
  base::Error e = std::string_view(mode) == "rollback" ? Rollback(p, hook) : Swap(p, hook);
  ::_exit(e ? 1 : 2);  // the step was never reached
}

// The parent side: starts this program as "KillChild.Run" for paths and
// step, waits for it to stop there and kills it with SIGKILL.
inline void KillAt(const Paths& p, const std::string& step, bool rollback, const std::string& marker) {
  std::filesystem::remove(marker);
  std::vector<std::string> env = {"TAVRIN_KILL_STEP=" + step, "TAVRIN_KILL_EXE=" + p.Exe,
                                  "TAVRIN_KILL_MARK=" + marker,
                                  std::string("TAVRIN_KILL_MODE=") + (rollback ? "rollback" : "swap")};
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe", filter = "--gtest_filter=KillChild.Run";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  bool stopped = false;
  for (auto end = std::chrono::steady_clock::now() + testsupport::kHangGuard;
       !stopped && std::chrono::steady_clock::now() < end;) {
    stopped = std::filesystem::exists(marker);
    if (!stopped) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) FAIL() << "the child ended before the step, status " << status;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(stopped) << step;
  ASSERT_TRUE(WIFSIGNALED(status));
}

}  // namespace selfupdate::testutil
