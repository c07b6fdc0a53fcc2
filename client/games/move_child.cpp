// A move process for the crash test of library moves: runs one move and can
// kill itself with SIGKILL at a chosen step.
//
//   games_move_child <old root> <new root> <database> <copy 0|1> <kill point>
//
// copy 1 makes every rename fail as a rename across volumes, so the move
// copies. Kill points: "none"; "copied:N" after the N-th placed file;
// "switching" inside the switch transaction after the marker said
// "switched"; "cleaning" before the old library is removed; "rename:N" at
// the N-th rename before it is made; "renamed:N" right after it.
//
// Exit codes: 0 moved, 2 bad arguments or open failure, 3 the move failed.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "client/games/move.h"

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  const std::string oldRoot = argv[1], newRoot = argv[2], dbPath = argv[3];
  const bool copy = std::string(argv[4]) == "1";
  const std::string point = argv[5];
  const size_t colon = point.find(':');
  const std::string kind = point.substr(0, colon);
  const int n = colon == std::string::npos ? 0 : std::atoi(point.c_str() + colon + 1);
  std::unique_ptr<games::DB> db;
  if (base::Error e = games::OpenDB(dbPath, &db)) {
    std::fprintf(stderr, "db: %s\n", e.Message().c_str());
    return 2;
  }
  int copied = 0, renames = 0;
  games::MoveOptions o;
  o.copied = [&](const std::string&) {
    if (kind == "copied" && ++copied >= n) ::raise(SIGKILL);
  };
  o.switching = [&] {
    if (kind == "switching") ::raise(SIGKILL);
  };
  o.cleaning = [&] {
    if (kind == "cleaning") ::raise(SIGKILL);
  };
  o.rename = [&](const std::string& from, const std::string& to) -> base::Error {
    ++renames;
    if (kind == "rename" && renames >= n) ::raise(SIGKILL);
    if (copy) return base::PathErr("rename", from, EXDEV);
    if (::rename(from.c_str(), to.c_str()) != 0) return base::PathErr("rename", from, errno);
    if (kind == "renamed" && renames >= n) ::raise(SIGKILL);
    return {};
  };
  games::MoveResult r;
  base::Error err = games::MoveLibrary(base::Context::Background(), *db, oldRoot, newRoot, o, &r);
  base::Drop(db->Close(), "cleanup");
  if (err) {
    std::fprintf(stderr, "move: %s\n", err.Message().c_str());
    return 3;
  }
  return 0;
}
