// The remembered-folder store: per hub package, the client folder that was
// last published from, kept in "package-folders.json" in the data folder so
// that publishing can offer it again.
//
// The file is a JSON object whose member names are package ids in decimal and
// whose values are folders. Every call reads the file again; a failure to
// read is silent (an unreadable or undecodable file reads as empty), and a
// failed write leaves the file as it was and is returned for the log.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/base/error.h"

namespace workdirs {

// More remembered packages than this and the store starts afresh.
inline constexpr size_t kMaxEntries = 500;

class Store {
 public:
  // Use Open.
  explicit Store(std::string path) : path_(std::move(path)) {}

  // The folder remembered for the package, or an empty string.
  std::string Get(int64_t packageID);
  // Remembers `folder` for the package. Writes nothing when it is already
  // the remembered one. Fails when the file could not be written; the store
  // then holds what it held before.
  base::Error Set(int64_t packageID, const std::string& folder);

  const std::string& Path() const { return path_; }

 private:
  std::map<int64_t, std::string> read();

  std::mutex mu_;
  std::string path_;
};

// Names "package-folders.json" in the data folder; reads nothing.
std::shared_ptr<Store> Open(const std::string& dataDir);

}  // namespace workdirs
