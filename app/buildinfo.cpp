// What differs from one build of the program to another: its version, the
// release keys it trusts and (a test build only) whether it fails at start. Only this file is compiled again for the
// test builds of the program.
#include <string>
#include <vector>

#include "app/run.h"
#include "pkg/base/strings.h"
#include "pkg/release/release.h"

#ifndef TAVRIN_BUILD_VERSION
#define TAVRIN_BUILD_VERSION TAVRIN_VERSION
#endif

namespace app {

const char* const kVersion = TAVRIN_BUILD_VERSION;

#ifdef TAVRIN_TEST_BROKEN_START
const bool kBrokenStart = true;
#else
const bool kBrokenStart = false;
#endif

base::Error releaseKeys(std::vector<release::PublicKey>* out) {
#ifdef TAVRIN_TEST_RELEASE_KEYS
  // A test build: the keys of the tests, comma-separated.
  return release::ParsePublicKeys(base::SplitList(TAVRIN_TEST_RELEASE_KEYS, ","), out);
#else
  return release::EmbeddedKeys(out);
#endif
}

}  // namespace app
