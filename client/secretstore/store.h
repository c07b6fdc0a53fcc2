// The small secret store that keeps the session token between runs.
//
// Names are put behind the store's prefix ("Tavrin Desktop/" in the
// application) to form the target name of one generic credential of the
// system's secret keeper (the Secret Service on this platform). When no
// Secret Service answers, the store keeps its secrets in memory for this run
// only; a secret is never written to a file of ours.
#pragma once

#include <memory>
#include <string>

#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "platform/secret/secret.h"

namespace secretstore {

// Nothing is saved under the name: "секрет не найден".
extern const base::Error ErrSecretNotFound;

// Largest secret in bytes.
inline constexpr size_t kMaxSecret = 2048;
// The user name of every credential.
inline constexpr const char* kUserName = "Tavrin";

class Store {
 public:
  virtual ~Store() = default;
  // Removes the secret; a name that holds nothing is no failure.
  virtual base::Error Delete(const std::string& name) = 0;
  // The secret saved under the name; ErrSecretNotFound when there is none
  // (an empty secret counts as none).
  virtual base::Error Get(const std::string& name, std::string* value) = 0;
  // Saves 1 to kMaxSecret bytes under the name, replacing what was there.
  virtual base::Error Set(const std::string& name, const std::string& value) = 0;
};

// The store on the session's Secret Service, connected to in the background:
// Open returns at once and the store's first use waits for the connection.
// When no service answers, logs one WARN record and keeps secrets in this
// process's memory instead.
std::shared_ptr<Store> Open(const std::string& prefix, const base::Logger& log);

// The store on a given vault (tests, and the in-memory stand-in).
std::shared_ptr<Store> OpenVault(const std::string& prefix, std::shared_ptr<platform::secret::Vault> vault);

}  // namespace secretstore
