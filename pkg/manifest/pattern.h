// Path patterns (keep and ignore lists of a build) and the file flags of
// manifest entries.
//
// Syntax, matched without regard to case: segments separated by "/"; "*"
// matches any run within a segment, "?" one character, "**" as a whole
// segment any number of whole segments (zero or more inside a pattern, one
// or more at its end). A one-segment pattern is matched against the file name
// at any depth, a longer one against the whole path from the client folder's
// root. A trailing "/" means everything below that folder ("saves/" becomes
// "saves/**").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/manifest/manifest.h"

namespace manifest {

inline constexpr size_t kMaxPatterns = 64;
inline constexpr size_t kMaxPatternBytes = 200;

// The clean form of one pattern, or an ErrPattern error.
base::Error CleanPattern(std::string_view pattern, std::string* out);

// The clean list: duplicates without regard to case dropped (first form
// kept), order kept; or the first error.
base::Error CleanPatterns(const std::vector<std::string>& patterns, std::vector<std::string>* out);

class Matcher {
 public:
  // Whether any pattern matches the canonical path.
  bool Match(std::string_view path) const;
  // Whether every path below the folder (its canonical path) is matched, for
  // certain: a pattern of more than one segment ends in "**" and its
  // segments before that match the folder's path ("d/", cleaned to "d/**",
  // for the folder "d"; "a/**/d/**" for "a/b/d"). A one-segment pattern is
  // matched against file names only and says nothing of a folder.
  bool MatchesAllBelow(std::string_view folder) const;

 private:
  struct pattern {
    std::vector<std::u32string> segs;  // lower-cased
    bool base = false;                 // one segment: matched against the file name
  };
  std::vector<pattern> patterns;

  friend base::Error NewMatcher(const std::vector<std::string>& patterns, Matcher* out);
};

// A matcher of the cleaned list.
base::Error NewMatcher(const std::vector<std::string>& patterns, Matcher* out);

// Match through a possibly missing matcher: a missing one matches nothing.
bool Match(const Matcher* m, std::string_view path);

// A manifest entry for a scanned file: Exec from the executable set, Keep
// from the keep matcher (possibly missing), no packed form.
Entry NewEntry(std::string path, int64_t size, std::string sha256, const Matcher* keep);

}  // namespace manifest
