// Library folders, file helpers and path safety.
//
// The library writes into folders that the player can change too, with paths
// from manifests published by third parties. Every path is kept inside its
// game folder and away from links that lead elsewhere: manifest paths are
// resolved only when clean and strictly inside the game folder, and before a
// file is placed or removed its parent folders, the game folder itself and
// the "games" folder that holds it are checked for links.
//
// Paths are compared the way this system's file system names them: exactly,
// letter case included.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/cas/cas.h"
#include "pkg/base/io.h"
#include "pkg/manifest/manifest.h"

namespace games {

// Folder names inside the library folder.
inline constexpr const char* kGamesDir = "games";
inline constexpr const char* kCacheDir = "cache";
inline constexpr const char* kMoveMarker = ".tavrin-move";

// Copies and imports go through buffers of this size.
inline constexpr size_t kCopyBuffer = 1 << 20;

// The folder name of a game: the project name reduced to ASCII letters and
// digits with "-" between runs of other characters, at most 40 bytes ("game"
// when nothing is left), then "-" and the package id.
std::string dirName(std::string_view projectName, int64_t packageID);

// The full path of a manifest path inside `root`. A path that is not in its
// clean manifest form or leaves the root fails with ErrUnsafePath.
base::Error resolve(const std::string& root, std::string_view path, std::string* out);

// True when `path` lies strictly inside `base` (both cleaned, both absolute or
// both relative); a folder is not inside itself.
bool inside(const std::string& base, const std::string& path);

// True when the information (taken without following links) marks a link
// that leads to another place.
bool redirects(const std::string& path, const struct stat& info);

// Where the link `name` (below the folder open as `at`, or AT_FDCWD) leads,
// as its text says, shortened for a message as base::ShownPath does; "?"
// when it cannot be read.
std::string linkTarget(int at, const std::string& name);

// The parent-folder guard of one job run, rooted at a game folder given as
// an absolute path (a relative root fails every check with ErrInvalid).
// Folders found safe are remembered for the rest of the run.
class dirGuard {
 public:
  explicit dirGuard(const std::string& root);

  // Tests, without changing anything, that placing or removing `file` cannot
  // pass through a link: neither the "games" folder, nor the game folder, nor
  // any existing folder between it and the file may be one.
  base::Error check(const std::string& file);
  // As check, and makes the parent folders of `file` exist (0755), the game
  // folder included; a file where a folder must be is replaced by the folder.
  base::Error ensure(const std::string& file);
  // Tests the "games" folder and the game folder only.
  base::Error checkRoot();
  // Makes the game folder exist after testing the "games" folder.
  base::Error ensureRoot();

  const std::string& root() const { return root_; }

 private:
  base::Error walk(const std::string& file, bool create);

  std::string root_;
  std::set<std::string> safe_;
  bool rootSafe_ = false;
};

// Removes a file or an empty folder. When the folder that holds it denies
// writing, that folder is made writable for a second try and gets its mode
// back after; the entry's own mode is never changed. The path's absence is
// returned as a failure (callers ignore it where they must).
base::Error removeFile(const std::string& path);

// Copies `src` onto `dst` and flushes it to disk; stops at a cancellation.
// The bytes go to a temporary file ("copy-*.part") in `tmpDir`, or beside
// `dst` when `tmpDir` is empty or on another volume, which is then renamed
// onto `dst` (mode 0644): a crash never leaves `dst` short, only as it was
// or complete. A link at `dst` is refused, never written through. On
// failure the temporary file is deleted and `dst` stays as it was.
// `opened`, when given, is called once the temporary file is open, before
// its first byte (tests).
base::Error copyFile(const base::Context& ctx, const std::string& src, const std::string& dst,
                     const std::string& tmpDir = "", const std::function<void()>& opened = nullptr);

// True when a hard link can be made in `folder`; leaves no probe file.
bool canLink(const std::string& folder);

// A SHA-256 digest that accepts written bytes.
class hasher : public cas::Sha256 {
 public:
  // The digest as 64 lower-case hexadecimal characters.
  std::string sum() { return HexSum(); }
};

// Writes every byte to two writers, the first one first.
class teeWriter : public base::Writer {
 public:
  teeWriter(base::Writer& a, base::Writer& b) : a_(a), b_(b) {}
  base::Error Write(const char* data, size_t len) override;

 private:
  base::Writer& a_;
  base::Writer& b_;
};

// Visits every regular file below `dir` (folders in name order, depth
// first), never following a link: each folder is opened below the one that
// holds it, so one swapped for a link meanwhile is not listed. Folders
// below `dir` for which `skip` answers true are passed over, and so are
// folders and entries that cannot be read, and those more than
// manifest::kWalkDepth levels down (a file at most 100 segments below `dir`
// is visited, and no more than manifest::kWalkDepth folders are open at
// once). Stops with the context's error at a cancellation, or with the first
// failure of `visit`.
base::Error walkFiles(const base::Context& ctx, const std::string& dir,
                      const std::function<bool(const std::string& folder)>& skip,
                      const std::function<base::Error(const std::string& path, const struct stat& st)>& visit);

// Passes reads through, refusing to read once the context has ended and
// reporting the byte count of every read.
class countingReader : public base::Reader {
 public:
  countingReader(const base::Context& ctx, base::Reader& src,
                 std::function<void(int64_t)> progress = nullptr)
      : ctx_(ctx), src_(src), progress_(std::move(progress)) {}
  base::Error Read(char* buf, size_t len, size_t* n) override;

 private:
  const base::Context& ctx_;
  base::Reader& src_;
  std::function<void(int64_t)> progress_;
};

// Starts a game's program with its argument text in the working folder. The
// program runs on its own and is not watched. Failures: "путь программы: %w",
// "параметры запуска: %w", "рабочая папка: %w" for a text holding a NUL
// character; "запуск программы: %w" when it cannot be started.
base::Error startProgram(const std::string& program, const std::string& args,
                         const std::string& dir);

}  // namespace games
