// One sign-in in progress (at most one per manager).
#pragma once

#include <string>

#include "client/account/account.h"
#include "pkg/base/context.h"

namespace account {

struct loginRun {
  std::string pollToken;  // the hub's handle of the pending sign-in
  Target target;          // the links to open (empty for e-mail)
  base::CancelFunc cancel;  // ends the run's context: its task and a poll under way
  bool email = false;       // an e-mail code sign-in
  std::string linkToken;    // e-mail runs: the session token when it started
};

}  // namespace account
