// The system's keeper of secrets: generic credentials kept under a target
// name, as the desktop's Secret Service (GNOME Keyring, KWallet) holds them.
//
// A credential is one secret with a user name, stored under a target name; a
// second write under the same target replaces the first. The secret bytes go
// only to the service, never to a file of ours or to a log.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/base/error.h"

namespace platform::secret {

// Nothing is stored under the target.
extern const base::Error ErrNotFound;

// One generic credential.
struct Credential {
  std::string target;  // the name it is found by
  std::string user;    // the account name shown beside it
  std::string secret;  // the secret bytes (any bytes)
};

class Vault {
 public:
  virtual ~Vault() = default;
  // The secret stored under `target`; ErrNotFound when there is none.
  virtual base::Error Read(const std::string& target, std::string* secret) = 0;
  // Stores the credential, replacing one with the same target.
  virtual base::Error Write(const Credential& c) = 0;
  // Removes the credential; ErrNotFound when there was none.
  virtual base::Error Delete(const std::string& target) = 0;
};

// Connects to the session's Secret Service (libsecret). Fails when no session
// bus exists or no service answers on it. Target names must be valid UTF-8
// without zero characters (EINVAL otherwise).
base::Error OpenSecretService(std::shared_ptr<Vault>* out);

// Keeps credentials in this process's memory only: the stand-in when no
// Secret Service answers, and the fake of tests.
class MemoryVault : public Vault {
 public:
  base::Error Read(const std::string& target, std::string* secret) override;
  base::Error Write(const Credential& c) override;
  base::Error Delete(const std::string& target) override;

  // Tests: every later call fails with `err` (no error: works again).
  void FailWith(base::Error err);
  // Tests: the credential under `target`, if any.
  bool Lookup(const std::string& target, Credential* out);
  size_t Size();

 private:
  std::mutex mu_;
  std::map<std::string, Credential> items_;
  base::Error fail_;
};

}  // namespace platform::secret
