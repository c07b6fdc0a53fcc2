/*
 * Keeps credentials in a map keyed by target name, with one mutex held for the whole of each
 * method. An error set by FailWith is returned by Read, Write and Delete before they touch the
 * map; Lookup and Size ignore it.
 */
#include "platform/secret/secret.h"

namespace platform::secret {

const base::Error ErrNotFound = base::NewError("запись не найдена");

base::Error MemoryVault::Read(const std::string& target, std::string* secret) {
  std::lock_guard lk(mu_);
  if (fail_) return fail_;
  auto it = items_.find(target);
  if (it == items_.end()) return ErrNotFound;
  *secret = it->second.secret;
  return {};
}

base::Error MemoryVault::Write(const Credential& c) {
  std::lock_guard lk(mu_);
  if (fail_) return fail_;
  // Stores the whole credential, so a repeated target takes the new user name as well as the new
  // secret.
  items_[c.target] = c;
  return {};
}

base::Error MemoryVault::Delete(const std::string& target) {
  std::lock_guard lk(mu_);
  if (fail_) return fail_;
  if (items_.erase(target) == 0) return ErrNotFound;
  return {};
}

void MemoryVault::FailWith(base::Error err) {
  std::lock_guard lk(mu_);
  fail_ = std::move(err);
}

bool MemoryVault::Lookup(const std::string& target, Credential* out) {
  std::lock_guard lk(mu_);
  auto it = items_.find(target);
  if (it == items_.end()) return false;
  *out = it->second;
  return true;
}

size_t MemoryVault::Size() {
  std::lock_guard lk(mu_);
  return items_.size();
}

}  // namespace platform::secret
