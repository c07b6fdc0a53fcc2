/*
 * Builds the device text, with the joining kept apart from the system queries so it can run on
 * given strings.
 */
#include "client/account/account.h"
#include "client/account/internal.h"
#include "platform/sysinfo/sysinfo.h"

namespace account {

std::string deviceName(const std::string& host, const std::string& system) {
  if (host.empty()) return system;
  return host + " · " + system;
}

std::string DeviceName() {
  std::string host;
  // A failed query may leave text behind, so host is emptied to select the system name alone.
  if (platform::sysinfo::HostName(&host)) host.clear();
  return deviceName(host, platform::sysinfo::SystemName());
}

}  // namespace account
