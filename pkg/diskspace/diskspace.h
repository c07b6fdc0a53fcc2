// Free space of the volume that holds a folder.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/base/error.h"

namespace diskspace {

struct Usage {
  uint64_t Free = 0;   // bytes available to the calling user (quotas and reserves applied)
  uint64_t Total = 0;  // the volume's size in bytes
};

// The usage of the volume holding `path`. A failure reads
// "diskspace: <path>: <system error>" and keeps the OS error recognisable
// (base::Is(err, base::ErrNotExist) for a missing folder).
base::Error Of(const std::string& path, Usage* out);

}  // namespace diskspace
