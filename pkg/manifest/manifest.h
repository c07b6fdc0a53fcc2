// The version manifest: the file list of one published version of a game
// client, its JSON form, validation, canonical bytes and identifier, and the
// path rules that guard every path written into a game folder.
//
// JSON form (compact, members in this order in the canonical form):
//   {"v":2,"files":[{"p":"bin/game.exe","s":123,"h":"<sha256>","x":true,
//                    "k":true,"z":{"c":"zstd","s":100,"h":"<sha256>"}}]}
// "x", "k" and "z" are written only when set. The identifier of a manifest is
// the SHA-256 of its canonical bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/jsonx/record.h"

namespace manifest {

// Every failure of Parse, Validate and CheckFlags.
extern const base::Error ErrManifest;
// Every failure of CleanPath.
extern const base::Error ErrPath;
// Every failure of CleanPattern and CleanPatterns (see pattern.h).
extern const base::Error ErrPattern;

// The stored form of a compressed file.
struct Packed {
  std::string Codec;   // only "zstd" is valid
  int64_t Size = 0;    // size of the packed bytes
  std::string SHA256;  // SHA-256 of the packed bytes
  bool operator==(const Packed&) const = default;
};
JSONX_RECORD(Packed, JSONX_F(Codec, "c"), JSONX_F(Size, "s"), JSONX_F(SHA256, "h"));

// One object as the nodes and the blob cache store it (no JSON form).
struct Blob {
  std::string SHA256;
  int64_t Size = 0;
  bool operator==(const Blob&) const = default;
};

struct Entry {
  std::string Path;    // canonical relative path, "/"-separated
  int64_t Size = 0;    // size of the content
  std::string SHA256;  // SHA-256 of the content
  bool Exec = false;   // the path has an extension of the executable set
  bool Keep = false;   // user file (matched the build's keep patterns)
  std::optional<manifest::Packed> Packed;  // present when stored packed

  // The stored object: the packed form's hash and size when packed, else the
  // entry's own.
  manifest::Blob Blob() const;
  bool operator==(const Entry&) const = default;
};
JSONX_RECORD(Entry, JSONX_F(Path, "p"), JSONX_F(Size, "s"), JSONX_F(SHA256, "h"), JSONX_OPT(Exec, "x"),
             JSONX_OPT(Keep, "k"), JSONX_OPT(Packed, "z"));

// Limits of Validate; zero or less means no limit.
struct Limits {
  int64_t MaxFiles = 0;
  int64_t MaxFileSize = 0;
  int64_t MaxTotalSize = 0;
};

class Matcher;

struct Manifest {
  int64_t Version = 0;  // 1 when no entry is packed, 2 when at least one is
  std::vector<Entry> Files;

  // The first rule broken (kind ErrManifest), or no error. Linear in the
  // number of entries, whatever the entries are.
  base::Error Validate(const Limits& limits) const;
  // The same, stopping with the context's error once it is done.
  base::Error Validate(const Limits& limits, const base::Context& ctx) const;
  // The canonical JSON bytes: entries sorted by path (byte order), no white
  // space, no trailing newline. The manifest itself is not reordered.
  base::Error Canonical(std::string* out) const;
  // The SHA-256 of Canonical, 64 lower-case hexadecimal characters.
  base::Error ID(std::string* out) const;
  // The distinct stored objects, sorted by hash.
  std::vector<manifest::Blob> Blobs() const;
  // The sum of the raw sizes.
  int64_t TotalSize() const;
  // 2 when any entry is packed, else 1.
  int64_t Format() const;
  // The first entry whose path equals `path` without regard to case, after
  // every backslash of `path` became "/". False (and a zero entry) when none.
  bool Find(std::string_view path, Entry* out) const;

  // Every entry's Exec and Keep flags agree with its path (see pattern.h).
  base::Error CheckFlags(const Matcher* keep) const;
  // The entries marked executable, sorted by path (a copy).
  std::vector<Entry> Execs() const;

  bool operator==(const Manifest&) const = default;
};
JSONX_RECORD(Manifest, JSONX_F(Version, "v"), JSONX_F(Files, "files"));

// Decodes one manifest strictly (undeclared members refused at every level,
// nothing but white space after it). Does not validate.
base::Error Parse(std::string_view data, Manifest* out);

// The canonical form of a relative path, or an ErrPath error: valid UTF-8,
// backslashes become "/", 1 to 200 bytes, not absolute, and every segment
// non-empty, not "." or "..", at most 120 bytes, without control characters
// or any of <>:"|?*, not ending in a dot or a space and not a reserved
// Windows device name.
base::Error CleanPath(std::string_view path, std::string* out);

// How many levels of folders, the walked one included, a walk that lists
// files for a manifest opens: a manifest path (at most 200 bytes, a segment
// and its slash taking two) has at most 100 segments, the file's among them.
inline constexpr int kWalkDepth = 100;

// Whether the extension of the path's last segment is in the executable set.
bool IsExecutable(std::string_view path);

// The identity of a path without regard to case (simple Unicode lower case).
// Every table keyed by path uses it.
std::string Key(std::string_view path);

// A key has at least a third of its path's bytes: a character folds to one
// of at least a third of its own bytes (U+212A KELVIN SIGN, three bytes, to
// "k"), and none folds to nothing. A table keyed by path holds no key for a
// path longer than this many times its longest key.
inline constexpr size_t kKeyShrink = 3;

}  // namespace manifest
