/*
 * Pins how failures become problems and how a problem travels as text. The first two tests write a
 * Problem through Error and ToError and read it back with parseProblem, so all three must agree on
 * one layout: code, optional reason, then detail, joined by a colon and a space. The second test
 * also feeds wrapped errors to diagnose, and to moveError where the error is ErrUnsafePath, and
 * looks for the Problem in the result with base::As. The last one runs diagnose over a wide table
 * and asks retryable about each outcome. Every test builds its own tables, so none depends on
 * another.
 */
#include "client/games/problems.h"

#include <cerrno>
#include <vector>

#include <gtest/gtest.h>

#include "client/games/move.h"
#include "client/transfer/transfer.h"
#include "pkg/base/context.h"
#include "pkg/base/files.h"
#include "pkg/base/format.h"
#include "pkg/manifest/manifest.h"

namespace games {
namespace {

// Only the first colon followed by a space splits code from detail. "disk: open C:\x: access:
// denied" therefore gives the code "disk" and keeps the later colons in the detail. With an empty
// detail the separator is not written either, so "busy" stands alone.
TEST(Problem, TextRoundTrip) {
  struct Case {
    Problem p;
    std::string text;
  };
  const Case cases[] = {
      {{"disk", "open C:\\x: access: denied"}, "disk: open C:\\x: access: denied"},
      {{"busy", ""}, "busy"},
      {{"storage", "файл 0a1b пропал из кэша"}, "storage: файл 0a1b пропал из кэша"},
      {{"internal", ":"}, "internal: :"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.p.Error(), c.text);
    EXPECT_EQ(ToError(c.p).Message(), c.text);
    EXPECT_EQ(parseProblem(c.text), c.p) << c.text;
  }
  // Empty text still needs a code and gets "internal".
  EXPECT_EQ(parseProblem(""), Problem("internal", ""));
  // A colon with no space after it separates nothing, so the whole text becomes the code.
  EXPECT_EQ(parseProblem("network:x"), Problem("network:x", ""));
}

// A reason stands at the head of the detail, where the page reads it; a
// stored text without one, or with a word that is no reason, reads as before.
TEST(Problem, AReasonStandsAtTheHeadOfTheDetail) {
  struct Case {
    Problem p;
    std::string text;
  };
  // "json" and "mount_unknowns" also stand before a colon and a space, but neither is a known
  // reason, so both stay in the detail. The second differs from a real reason by one letter, which
  // shows that the whole word must match and not just its beginning.
  const Case cases[] = {
      {{"unsafe_path", "/lib/games/G-1/saves: не удалось узнать", "mount_unknown"},
       "unsafe_path: mount_unknown: /lib/games/G-1/saves: не удалось узнать"},
      {{"unsafe_path", "", "folder_changed"}, "unsafe_path: folder_changed"},
      {{"unsafe_path", "путь выходит за пределы папки игры: /x — папка игры вне библиотеки /lib/games",
        "outside_library"},
       "unsafe_path: outside_library: путь выходит за пределы папки игры: /x — папка игры вне библиотеки /lib/games"},
      {{"unsafe_path", "путь выходит за пределы папки игры: /x — ссылка на другую папку"},
       "unsafe_path: путь выходит за пределы папки игры: /x — ссылка на другую папку"},
      {{"internal", "json: не тот тип"}, "internal: json: не тот тип"},
      {{"disk", "mount_unknowns: x"}, "disk: mount_unknowns: x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.p.Error(), c.text);
    EXPECT_EQ(ToError(c.p).Message(), c.text);
    EXPECT_EQ(parseProblem(c.text), c.p);
  }

  // The classifications give a refusal its reason, its kinds and text kept.
  const base::Error untold = base::Errorf("/lib/games/G-1/saves: %w", base::ErrMountUnknown);
  // WithReason must not disturb the error it is given: ErrUnsafePath is still found in it, and the
  // reason does not leak into the message, which later becomes the detail.
  const base::Error changed =
      WithReason(kFolderChanged, base::Errorf("%w: /lib/games/G-1/data — папка сменилась", ErrUnsafePath));
  EXPECT_TRUE(base::Is(changed, ErrUnsafePath));
  EXPECT_EQ(changed.Message(), "путь выходит за пределы папки игры: /lib/games/G-1/data — папка сменилась");
  // The third pair is an unsafe path that nobody gave a reason, so Reason must come out empty. The
  // literals decay to const char*, which gives the three pairs one type, as the braced list
  // requires.
  for (const auto& [in, reason] : {std::pair{untold, "mount_unknown"}, std::pair{changed, "folder_changed"},
                                   std::pair{base::Errorf("%w: /x", ErrUnsafePath), ""}}) {
    SCOPED_TRACE(in.Message());
    std::vector<base::Error> outs{diagnose(in)};
    if (base::Is(in, ErrUnsafePath)) outs.push_back(moveError(in));  // the move's refusals all are
    for (const base::Error& out : outs) {
      const Problem* p = base::As<Problem>(out);
      // Ends the test here, since the checks below dereference p.
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->Code, "unsafe_path");
      EXPECT_EQ(p->Reason, reason);
      EXPECT_EQ(p->Detail, in.Message());
    }
  }
}

// Covers three outcomes: cancellations, deadlines and errors that already hold a Problem come back
// as they are, recognised errors get a code of their own, and everything else falls to "internal".
TEST(Diagnose, Classification) {
  auto [canceledCtx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before Err is read below, so that the error wrapped there is a real cancellation.
  cancel();
  const base::Error canceled = base::Errorf("скачивание: %w", canceledCtx.Err());
  const base::Error storage = NewProblem("storage", "узлы не отдали файл");
  const base::Error wrappedProblem = base::Errorf("шаг загрузки: %w", storage);

  struct Case {
    const char* name;
    base::Error in;
    std::string code;  // empty: returned unchanged
    bool retry;
  };
  // Order of recognition shows in the system errors: ENOSPC and EDQUOT under a path are "no_space"
  // and EBUSY and ETXTBSY are "busy", while ENOENT under a path is just "disk". A bare EACCES
  // without a path is "internal". Lack of space is also recognised from the message alone, in
  // either letter case.
  const Case cases[] = {
      {"canceled", canceled, "", false},
      {"deadline", base::Errorf("x: %w", base::ErrDeadlineExceeded), "", false},
      {"problem", storage, "", true},
      {"wrapped problem", wrappedProblem, "", true},
      {"sign in", base::Errorf("пропуск: %w", ErrSignIn), "sign_in", false},
      {"gone", ErrGone, "gone", false},
      {"unsafe", base::Errorf("%w: %q", ErrUnsafePath, "../x"), "unsafe_path", false},
      {"manifest path", base::Errorf("%w: сегмент ..", manifest::ErrPath), "unsafe_path", false},
      {"mount untold", base::Errorf("/lib/games/G-1/saves: %w", base::ErrMountUnknown), "unsafe_path", false},
      {"manifest", base::Errorf("%w: нет файлов", manifest::ErrManifest), "manifest", false},
      {"no node", base::Errorf("скачивание: %w", transfer::ErrNoNode), "storage", true},
      {"hash mismatch", transfer::ErrHashMismatch, "storage", true},
      {"grant expired", base::Errorf("%w: grant_expired", transfer::ErrGrantExpired), "storage",
       true},
      {"stalled", transfer::ErrStalled, "internal", false},
      {"no space in path error",
       base::Errorf("запись: %w", base::PathErr("write", "/lib/games/G-1/a.dat", ENOSPC)),
       "no_space", false},
      {"quota full", base::Errorf("запись: %w", base::PathErr("write", "/lib/games/G-1/a.dat", EDQUOT)),
       "no_space", false},
      {"no space text", base::NewError("Write failed: NO SPACE LEFT on volume"), "no_space", false},
      {"not enough space text", base::NewError("There is Not Enough Space on the disk."),
       "no_space", false},
      {"busy", base::PathErr("remove", "/lib/games/G-1/l2.exe", EBUSY), "busy", false},
      {"running program", base::PathErr("open", "/lib/games/G-1/l2.exe", ETXTBSY), "busy",
       false},
      {"missing file", base::PathErr("open", "/lib/games/G-1/a.dat", ENOENT), "disk", false},
      {"os error without path", base::Errno(EACCES), "internal", false},
      {"not found", ErrNotFound, "internal", false},
      {"invalid", base::Errorf("%w: папка библиотеки не задана", ErrInvalid), "internal", false},
      {"source changed", ErrSourceChanged, "internal", false},
      {"message only", base::NewError("что-то сломалось"), "internal", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error out = diagnose(c.in);
    ASSERT_TRUE(out);
    if (c.code.empty()) {
      EXPECT_EQ(out, c.in);  // the same error, not a copy
    } else {
      const Problem* p = base::As<Problem>(out);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->Code, c.code);
      EXPECT_EQ(p->Detail, c.in.Message());
    }
    // Asked about the diagnosed error, not the input: ErrNoNode is retried because diagnose made
    // it "storage".
    EXPECT_EQ(retryable(out), c.retry);
  }
  // No error in, no error out.
  EXPECT_FALSE(diagnose(base::Error()));
  EXPECT_TRUE(retryable(NewProblem("network", "")));
  // The code of a Problem decides, not the wording, so a plain error that merely says "network" is
  // not retried.
  EXPECT_FALSE(retryable(base::NewError("network")));
}

}  // namespace
}  // namespace games
