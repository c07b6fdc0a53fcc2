// Page errors of the application's calls: the hub client's shaping of a
// failure (client/hubclient/pageerror.h) with the page code the account
// manager gives it (account::Code), so that a time-out reads "network" and a
// call without a session "signed_out" like every other page call.
#pragma once

#include "pkg/base/error.h"

namespace pageerr {

// hubclient::LibError(err, account::Code(err)): for the library front,
// publishing and the project screens.
base::Error LibError(const base::Error& err);

// hubclient::NodeError(err, account::Code(err)): for the storage-node,
// release, audit and backup screens.
base::Error NodeError(const base::Error& err);

}  // namespace pageerr
