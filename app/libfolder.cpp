// The library folder: the page's view of the library, the folders offered for
// a new one, and opening a library in the chosen folder.
#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <dirent.h>

#include "app/service.h"
#include "pkg/base/unicode.h"
#include "pkg/diskspace/diskspace.h"

namespace app {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kMaxFree = int64_t{1} << 62;

// Clamping before the cast keeps the result from turning negative: a value of 2^63 would not fit
// int64_t and comes back as 2^62.
int64_t capFree(uint64_t v) { return v > uint64_t(kMaxFree) ? kMaxFree : int64_t(v); }

// Lexically cleaned path: ".", ".." and doubled or trailing separators resolved.
std::string cleanPath(const std::string& p) {
  if (p.empty()) return p;
  // Normalising keeps a trailing separator, so "/a/./b/../c/" becomes "/a/c/" here and "/a/c"
  // after the loop. The size check there leaves the root "/" whole.
  std::string s = fs::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The page's word for why a folder does not take a library, after the code:
// a file where the folder should be, a folder that cannot be written, a full
// disk. Other failures keep the bare code.
std::string unusableFolder(const base::Error& e) {
  // Works on the system error number carried by the error; an error with none of the listed
  // numbers falls through to the bare code.
  switch (base::ErrnoOf(e)) {
    case ENOTDIR:
    case EEXIST:
      return "library_unavailable: not_folder";
    case EROFS:
    case EACCES:
    case EPERM:
      return "library_unavailable: read_only";
    case ENOSPC:
    case EDQUOT:
      return "library_unavailable: no_space";
  }
  return "library_unavailable";
}

}  // namespace

bool plainPath(const std::string& path) {
  // Bytes are read as unsigned, so each byte of a non-ASCII UTF-8 letter is above 0x7E and fails.
  // Control characters and DEL fail too; an empty path passes.
  for (unsigned char c : path)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

// Free space for a folder that may not exist yet: climbs until a parent can be measured. For
// "/mnt/d/New/Lib" with only "/mnt/d" present, the third try answers.
int64_t freeBytesAt(const std::string& dir) {
  std::string p = dir;
  for (;;) {
    diskspace::Usage u;
    if (!diskspace::Of(p, &u)) return capFree(u.Free);
    std::string parent = fs::path(p).parent_path().string();
    // The parent of "/" is "/" itself, and a bare relative name has an empty parent; without this
    // check the loop would not end.
    if (parent.empty() || parent == p) return 0;
    p = parent;
  }
}

LibraryChoice libraryChoice(const std::string& dir) { return LibraryChoice{dir, freeBytesAt(dir), plainPath(dir)}; }

// Chooses between the picked folder and a subfolder of it. The picked folder is taken as it is
// when it already has the library's name in any case, is empty, or holds both "games" and "cache",
// the marks of an existing library. Otherwise, say with "photos" inside, the name is appended so
// that the library does not mix with other files.
std::string libraryDirFor(const std::string& picked, const std::string& name) {
  const std::string last = fs::path(picked).filename().string();
  if (base::ToLower(last) == base::ToLower(name)) return picked;
  DIR* d = ::opendir(picked.c_str());
  // A folder that cannot be listed is returned as picked, with no guess about its content.
  if (!d) return picked;
  bool any = false, games = false, cache = false;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    any = true;
    std::string low = base::ToLower(n);
    games = games || low == "games";
    cache = cache || low == "cache";
  }
  ::closedir(d);
  if (!any || (games && cache)) return picked;
  return (fs::path(picked) / name).string();
}

bool sameDir(const std::string& a, const std::string& b) {
  // An unset folder equals nothing, not even another unset one.
  if (a.empty() || b.empty()) return false;
  return games::sameDir(a, b);
}

// The engine pointer and the problem are copied together under mu, so they belong to the same
// moment. The slower questions to the engine, disk and database follow outside the lock, where the
// shared pointer keeps the engine alive.
LibraryState AppService::Library() {
  const settings::Settings s = store->Load();
  std::shared_ptr<games::Library> engine;
  LibraryState st;
  {
    std::lock_guard l(library.mu);
    engine = library.lib;
    st.problem = library.problem;
  }
  if (engine) {
    st.dir = engine->Root();
    st.links = engine->CanLink();
    diskspace::Usage u;
    if (!diskspace::Of(st.dir, &u)) st.freeBytes = capFree(u.Free);
  } else {
    // With no engine open the page still gets the folder saved in the settings.
    st.dir = s.LibraryDir;
  }
  if (library.db) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
    std::vector<games::Game> gs;
    // A failed or timed-out read leaves the count at its default and does not fail the whole
    // answer.
    if (!library.db->Games(ctx, &gs)) st.games = int64_t(gs.size());
    cancel();
  }
  st.ready = engine != nullptr;
  return st;
}

std::vector<LibraryChoice> AppService::LibraryChoices() {
  std::vector<LibraryChoice> out;
  for (const std::string& root : fixedDrives()) out.push_back(libraryChoice((fs::path(root) / kLibraryName).string()));
  // Most free space first; drives with equal space keep the order in which fixedDrives gave them.
  std::stable_sort(out.begin(), out.end(),
                   [](const LibraryChoice& a, const LibraryChoice& b) { return a.freeBytes > b.freeBytes; });
  return out;
}

LibraryChoice AppService::PickLibraryDir() {
  shell::PickOptions o;
  o.folder = true;
  o.title = text("pick.library");
  const std::string picked = pickPath(o);
  // A cancelled dialog gives an empty choice and leaves the earlier pickedDir valid.
  if (picked.empty()) return LibraryChoice{};
  const std::string dir = libraryDirFor(cleanPath(picked), kLibraryName);
  {
    std::lock_guard l(library.mu);
    // Remembered so that allowedLibraryDir accepts this folder when the page sends it back.
    library.pickedDir = dir;
  }
  return libraryChoice(dir);
}

// The page may name only a folder it was given: the last one picked in the dialog or one of the
// offered choices. The comparison is by exact text, so the string must come back unchanged.
bool AppService::allowedLibraryDir(const std::string& dir) {
  if (dir.empty() || !fs::path(dir).is_absolute()) return false;
  {
    std::lock_guard l(library.mu);
    if (dir == library.pickedDir) return true;
  }
  for (const LibraryChoice& c : LibraryChoices())
    if (c.dir == dir) return true;
  return false;
}

// Returns the refusal code, or nullptr when the change may go on. In that case the caller holds
// the placing lock through the out parameter and must keep it until the change is finished.
const char* AppService::folderChangeRefused(const std::string& dir, std::unique_lock<std::mutex>* placing) {
  if (!library.db) return "library_unavailable";
  if (!allowedLibraryDir(dir)) return "invalid";
  *placing = std::unique_lock(library.placing);
  // Asked only once placing is held: MoveLibrary starts under the same lock, so no move can begin
  // between this check and the change.
  if (LibraryMove().Active) return "library_moving";
  return nullptr;
}

base::Error AppService::libraryAnswer(const char* code, LibraryState* out) {
  *out = Library();
  return code ? base::NewError(code) : base::Error();
}

// Switches an empty library to another folder: checks, closes the old engine, opens the new one,
// and saves the setting only after the opening worked. A library with games is refused here.
base::Error AppService::SetLibraryDir(const std::string& dir, LibraryState* out) {
  auto answer = [&](const char* code) { return libraryAnswer(code, out); };
  std::unique_lock<std::mutex> placing;
  if (const char* code = folderChangeRefused(dir, &placing)) return answer(code);
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
    std::vector<games::Game> gs;
    base::Error e = library.db->Games(ctx, &gs);
    cancel();
    // A failed read counts as "in use": without the list it is unknown whether games would be left
    // behind.
    if (e || !gs.empty()) return answer("library_in_use");
  }
  // A sweep after an earlier move may still be deleting files in an old folder, possibly the one
  // chosen now.
  if (!waitSweep(std::chrono::seconds(10))) return answer("busy");
  const settings::Settings s = store->Load();
  std::shared_ptr<games::Library> old;
  bool stopped = false;
  {
    std::lock_guard l(library.mu);
    stopped = library.stopped;
    if (!stopped) {
      // Taken out under mu, so lib() stops handing the engine out at once; closing it happens
      // later, outside the lock.
      old = std::move(library.lib);
      library.lib.reset();
    }
  }
  // (The answer reads the state under mu: it is made outside it.)
  if (stopped) return answer("library_unavailable");
  if (old) old->Close();
  // On failure the previous folder is opened again, and only then is the answer built, so its
  // state shows what is really open.
  if (base::Error e = openLibrary(dir, s)) {
    log.Err("папка библиотеки не подошла", {{"dir", dir}, {"err", e}});
    if (!s.LibraryDir.empty())
      if (base::Error back = openLibrary(s.LibraryDir, s))
        log.Err("прежняя папка библиотеки не открылась", {{"dir", s.LibraryDir}, {"err", back}});
    return answer(unusableFolder(e).c_str());
  }
  if (base::Error e = store->Update([&](settings::Settings& cur) { cur.LibraryDir = dir; })) {
    log.Err("папка библиотеки не сохранена", {{"err", e}});
    return answer("internal");
  }
  log.Info("папка библиотеки выбрана", {{"dir", dir}});
  kickLibrary();
  return answer(nullptr);
}

}  // namespace app
