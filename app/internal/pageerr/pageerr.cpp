/*
 * Both calls derive the page code from the same error they shape, so code and text cannot
 * disagree.
 */
#include "app/internal/pageerr/pageerr.h"

#include "client/account/account.h"
#include "client/hubclient/pageerror.h"

namespace pageerr {

base::Error LibError(const base::Error& err) { return hubclient::LibError(err, account::Code(err)); }

base::Error NodeError(const base::Error& err) { return hubclient::NodeError(err, account::Code(err)); }

}  // namespace pageerr
