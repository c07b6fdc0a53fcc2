// The session a client part is handed in its tests: it lends the token "tok"
// while the flag it watches holds, and answers as a signed-out account does
// once the test clears it.
#pragma once

#include <functional>

#include "client/account/account.h"

namespace testsupport {

inline std::function<base::Error(const account::TokenFunc&)> TokenWhile(const bool* signedIn) {
  return [signedIn](const account::TokenFunc& f) {
    if (!*signedIn) return account::ErrSignedOut;
    return f("tok");
  };
}

}  // namespace testsupport
