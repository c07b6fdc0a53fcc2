// The store on a real Secret Service: a throwaway gnome-keyring-daemon on the
// test's session bus, with its keyrings in a temporary folder, unlocked by a
// password given on its standard input.
#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "client/secretstore/store.h"
#include "tests/support/hangguard.h"

// One test sets, overwrites, reads and deletes secrets through a Store over the session bus. It
// skips when no bus answers or the Secret Service name already has an owner, then starts its own
// daemon and polls until that name's owner has the daemon's process id. Only then is the vault
// opened, so the secrets go to the throwaway keyring and not to one already in use.
extern char** environ;

namespace secretstore {
namespace {

// The process id that owns a bus name, or 0.
pid_t nameOwnerPid(GDBusConnection* bus, const char* name) {
  GError* err = nullptr;
  // The call takes over the floating argument tuple, so only the reply needs an unref. It blocks
  // for at most 2000 ms.
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                            g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
                                            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
  // A name without an owner arrives here as an error too, so 0 covers both that and a failed call.
  if (!r) {
    g_error_free(err);
    return 0;
  }
  guint32 pid = 0;
  g_variant_get(r, "(u)", &pid);
  g_variant_unref(r);
  return static_cast<pid_t>(pid);
}

// Owns one process and its folder. Call Start once per object: a second call would overwrite both
// members, and the destructor would miss the first daemon.
class KeyringDaemon {
 public:
  ~KeyringDaemon() {
    // A pid of 0 must not reach kill, which would signal the test's own process group. Waiting for
    // the exit before removing the folder keeps the daemon from writing into it meanwhile.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st = 0;
      waitpid(pid_, &st, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Starts the daemon; an empty text on success, else why it could not run.
  std::string Start() {
    char tmpl[] = "/tmp/tavrin-keyring-XXXXXX";
    if (!mkdtemp(tmpl)) return "no temporary folder";
    dir_ = tmpl;
    std::vector<std::string> env;
    for (const char* sub : {"home", "data", "config", "cache", "run"}) {
      std::filesystem::create_directories(dir_ + "/" + sub);
      std::filesystem::permissions(dir_ + "/" + sub, std::filesystem::perms::owner_all);
    }
    const std::pair<const char*, const char*> overrides[] = {{"HOME", "home"},
                                                             {"XDG_DATA_HOME", "data"},
                                                             {"XDG_CONFIG_HOME", "config"},
                                                             {"XDG_CACHE_HOME", "cache"},
                                                             {"XDG_RUNTIME_DIR", "run"}};
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      bool replaced = false;
      // The "=" is part of the prefix, so "HOME=/x" is replaced while "HOMEPAGE=x" is kept. The
      // bus address passes through unchanged, which puts the daemon on the test's bus.
      for (auto& [k, _] : overrides) replaced |= kv.rfind(std::string(k) + "=", 0) == 0;
      if (!replaced) env.push_back(kv);
    }
    for (auto& [k, sub] : overrides) env.push_back(std::string(k) + "=" + dir_ + "/" + sub);
    std::vector<char*> envp;
    // These pointers reach into the strings of env, which must not change until the spawn is done.
    for (std::string& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);

    int in[2];
    if (pipe(in) != 0) return "no pipe";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    // If the child kept this write end, it would never see the end of its own input.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    char a0[] = "gnome-keyring-daemon", a1[] = "--foreground", a2[] = "--unlock", a3[] = "--components=secrets";
    char* argv[] = {a0, a1, a2, a3, nullptr};
    int rc = posix_spawnp(&pid_, a0, &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    if (rc != 0) {
      close(in[1]);
      // After a failed spawn the pid is unspecified, and the destructor must not signal it.
      pid_ = 0;
      return "gnome-keyring-daemon cannot be started";
    }
    const char pw[] = "throwaway";
    // Sends the 9 characters without the terminating zero. On failure pid_ stays set, so the
    // destructor still ends the daemon.
    if (write(in[1], pw, sizeof pw - 1) < 0) {
      close(in[1]);
      return "password not written";
    }
    close(in[1]);
    return {};
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
  std::string dir_;
};

TEST(SecretServiceStore, RoundTripOnGnomeKeyring) {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!addr || !*addr) GTEST_SKIP() << "no session bus (DBUS_SESSION_BUS_ADDRESS is not set)";

  GError* gerr = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &gerr);
  if (!bus) {
    std::string why = gerr->message;
    g_error_free(gerr);
    GTEST_SKIP() << "session bus not reachable: " << why;
  }
  if (nameOwnerPid(bus, "org.freedesktop.secrets") != 0) {
    g_object_unref(bus);
    GTEST_SKIP() << "another Secret Service already runs on this bus";
  }

  // Declared before the vault and the store, so it is destroyed after them, and also on every
  // early return below.
  KeyringDaemon daemon;
  std::string why = daemon.Start();
  if (!why.empty()) {
    g_object_unref(bus);
    GTEST_SKIP() << why;
  }
  // Wait until our daemon owns the Secret Service's name.
  const bool ready = testsupport::WaitUntil(
      [&] { return nameOwnerPid(bus, "org.freedesktop.secrets") == daemon.pid(); }, testsupport::kHangGuard,
      std::chrono::milliseconds(50));
  // Released before the assertion, which returns from the test when it fails.
  g_object_unref(bus);
  ASSERT_TRUE(ready) << "gnome-keyring-daemon did not take the Secret Service name";

  std::shared_ptr<platform::secret::Vault> vault;
  ASSERT_FALSE(platform::secret::OpenSecretService(&vault));
  std::shared_ptr<Store> store = OpenVault("Tavrin Desktop/", vault);

  const std::string name = "session@127.0.0.1:8080";
  std::string v;
  EXPECT_TRUE(base::Is(store->Get(name, &v), ErrSecretNotFound));
  ASSERT_FALSE(store->Set(name, "first-token"));
  ASSERT_FALSE(store->Set(name, "second-token"));
  ASSERT_FALSE(store->Get(name, &v));
  EXPECT_EQ(v, "second-token");

  // The secret is bytes, not text.
  const std::string binary("\x00\xff\xfe token", 9);
  // The explicit length, three raw bytes and six of text, keeps the leading zero byte from ending
  // the string at once.
  ASSERT_FALSE(store->Set("other", binary));
  ASSERT_FALSE(store->Get("other", &v));
  EXPECT_EQ(v, binary);
  // Names are kept apart.
  ASSERT_FALSE(store->Get(name, &v));
  EXPECT_EQ(v, "second-token");

  ASSERT_FALSE(store->Delete(name));
  EXPECT_TRUE(base::Is(store->Get(name, &v), ErrSecretNotFound));
  // Deleting a name that is already gone counts as success.
  EXPECT_FALSE(store->Delete(name));
  ASSERT_FALSE(store->Delete("other"));
}

}  // namespace
}  // namespace secretstore
