/*
 * Keeps small named secrets in a platform vault, one credential for each name. A store call turns
 * the name into a target, calls the vault with it, and translates the vault's error into the
 * store's own terms. Open puts this store over a vault that is still connecting on another thread,
 * while OpenVault takes one that the caller supplies. Both get the same checks on names and sizes.
 */
#include "client/secretstore/store.h"

#include <cerrno>
#include <future>

#include "pkg/base/format.h"

namespace secretstore {

const base::Error ErrSecretNotFound = base::NewError("секрет не найден");

namespace {

class vaultStore : public Store {
 public:
  vaultStore(std::string prefix, std::shared_ptr<platform::secret::Vault> v)
      : prefix_(std::move(prefix)), vault_(std::move(v)) {}

  base::Error Delete(const std::string& name) override {
    std::string t;
    if (base::Error e = target(name, &t)) return e;
    base::Error e = vault_->Delete(t);
    // A target that is already gone counts as deleted, so repeating a Delete succeeds again.
    if (!e || base::Is(e, platform::secret::ErrNotFound)) return {};
    return base::Errorf("удаление из диспетчера учётных данных: %w", e);
  }

  base::Error Get(const std::string& name, std::string* value) override {
    std::string t;
    if (base::Error e = target(name, &t)) return e;
    // Read goes into a local, so *value stays as the caller left it on every error path.
    std::string v;
    base::Error e = vault_->Read(t, &v);
    // Tested before the general wrap below, which would report a missing secret as a failed read.
    if (base::Is(e, platform::secret::ErrNotFound)) return ErrSecretNotFound;
    if (e) return base::Errorf("чтение из диспетчера учётных данных: %w", e);
    if (v.empty()) return ErrSecretNotFound;
    *value = std::move(v);
    return {};
  }

  base::Error Set(const std::string& name, const std::string& value) override {
    std::string t;
    if (base::Error e = target(name, &t)) return e;
    // The limit counts bytes, not characters: 1024 two-byte UTF-8 letters already fill the 2048.
    if (value.empty() || value.size() > kMaxSecret)
      return base::Errorf("секрет должен быть длиной от 1 до %d байт", kMaxSecret);
    platform::secret::Credential c{t, kUserName, value};
    if (base::Error e = vault_->Write(c)) return base::Errorf("запись в диспетчер учётных данных: %w", e);
    return {};
  }

 private:
  // The target name of a secret: the prefix followed by the name.
  base::Error target(const std::string& name, std::string* out) const {
    // An empty name would make the bare prefix a target of its own.
    if (name.empty()) return base::NewError("пустое имя секрета");
    // An interface that takes C strings would end the target at the NUL, so "a\0b" could land on
    // the secret of "a".
    if (name.find('\0') != std::string::npos) return base::Errno(EINVAL);
    *out = prefix_ + name;
    return {};
  }

  // Joined to the name with nothing in between, so it must bring its own separator, as "Tavrin
  // Desktop/" does.
  std::string prefix_;
  std::shared_ptr<platform::secret::Vault> vault_;
};

}  // namespace

std::shared_ptr<Store> OpenVault(const std::string& prefix, std::shared_ptr<platform::secret::Vault> vault) {
  return std::make_shared<vaultStore>(prefix, std::move(vault));
}

namespace {

// The session's Secret Service, connected to on a thread of its own: the
// start goes on while the session bus answers (a round trip or more, and the
// keyring may first have to be started), and the first use of the store
// waits for the connection.
class connectingVault : public platform::secret::Vault {
 public:
  // launch::async forces a thread; a deferred task would only start connecting at the first get().
  // The logger is captured by copy because the task may outlive the caller's reference. Dropping
  // the last copy of the future waits for the task to finish.
  explicit connectingVault(const base::Logger& log)
      : vault_(std::async(std::launch::async, [log] {
                 std::shared_ptr<platform::secret::Vault> v;
                 if (base::Error e = platform::secret::OpenSecretService(&v)) {
                   log.Warn("служба секретов недоступна: вход сохранится только до закрытия программы",
                            {{"err", e}});
                   // The future still yields a vault when the service fails, so the calls below
                   // need no null check.
                   v = std::make_shared<platform::secret::MemoryVault>();
                 }
                 return v;
               }).share()) {}

  base::Error Read(const std::string& target, std::string* secret) override {
    return vault_.get()->Read(target, secret);
  }
  base::Error Write(const platform::secret::Credential& c) override { return vault_.get()->Write(c); }
  base::Error Delete(const std::string& target) override { return vault_.get()->Delete(target); }

 private:
  // Shared because get() is called for each operation, and a plain std::future allows it only
  // once.
  std::shared_future<std::shared_ptr<platform::secret::Vault>> vault_;
};

}  // namespace

std::shared_ptr<Store> Open(const std::string& prefix, const base::Logger& log) {
  return OpenVault(prefix, std::make_shared<connectingVault>(log));
}

}  // namespace secretstore
