/*
 * Checks path patterns from clean-up to matching, and the entry flags that rest on them. Matchers
 * built through mustMatcher have had their text cleaned, lower-cased and split before Match or
 * MatchesAllBelow sees it, so one table row covers that whole route. Cost is measured by the
 * per-thread counter detail::matchSteps rather than by the clock, and the matching of whole paths
 * is also compared with a plain backtracking search. Error messages are compared in full, so a
 * change to their wording has to be made here too.
 */
#include "pkg/manifest/pattern.h"
#include "pkg/manifest/internal.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace manifest {
namespace {

// A refused list marks the test as failed but does not stop it: the caller then gets a matcher
// without patterns, which matches nothing.
Matcher mustMatcher(const std::vector<std::string>& pats) {
  Matcher m;
  base::Error err = NewMatcher(pats, &m);
  EXPECT_FALSE(err) << err.Message();
  return m;
}

TEST(Match, Table) {
  struct Case {
    std::string pattern;
    std::vector<std::string> yes, no;
  } cases[] = {
      {"*.cfg", {"user.cfg", "cfg/user.cfg", "a/b/X.CFG", ".cfg"}, {"user.cfg.bak", "cfg"}},
      {"cfg/*.ini", {"cfg/a.ini", "CFG/B.INI"}, {"x/cfg/a.ini", "cfg/sub/a.ini", "a.ini"}},
      {"saves/", {"saves/1.dat", "saves/a/b", "Saves/X"}, {"saves", "x/saves/1.dat"}},
      {"**/logs/*.txt", {"logs/a.txt", "x/y/logs/a.txt"}, {"logs/sub/a.txt", "a.txt"}},
      {"data/**/x.bin", {"data/x.bin", "data/a/b/x.bin"}, {"x.bin", "data/x.bin2", "other/data/x.bin"}},
      {"**", {"a", "a/b/c"}, {}},
      {"a?c", {"abc", "dir/a-c"}, {"ac", "abbc"}},
      {"?", {"я", "d/Ж"}, {"яя", ""}},
      {"Система/*.ИНИ", {"система/l2.ини", "СИСТЕМА/Option.ини"}, {"система/sub/l2.ини"}},
      {"a*b*c", {"abc", "aXbYc", "abbbc", "acbc"}, {"acb", "ab"}},
      {"*", {"x", "a/b"}, {}},
      {"**/**/z", {"z", "a/z", "a/b/c/z"}, {"a/b", "z/a"}},
  };
  // Each pattern gets a matcher of its own, so no other pattern can answer for it. For "a*b*c"
  // against "acbc" the first star initially takes nothing, "b" meets "c", and the star grows by
  // one character; "b" then fits, the second star takes nothing and "c" ends both. "saves/"
  // refuses "saves" because its final "**" needs one more segment.
  for (const Case& c : cases) {
    Matcher m = mustMatcher({c.pattern});
    for (const std::string& p : c.yes) EXPECT_TRUE(m.Match(p)) << c.pattern << " vs " << p;
    for (const std::string& p : c.no) EXPECT_FALSE(m.Match(p)) << c.pattern << " vs " << p;
  }
}

// A folder is matched as a whole only by a pattern whose segments before a
// trailing "**" match its path; whatever else matches some of its files
// leaves it to be walked.
TEST(Match, AllBelowAFolder) {
  struct Case {
    std::string pattern;
    std::vector<std::string> yes, no;
  } cases[] = {
      {"d/", {"d", "D"}, {"a/d", "dd", "d/e"}},
      {"d/**", {"d"}, {"a/d"}},
      {"a/**/d/**", {"a/d", "a/b/c/d", "A/B/D"}, {"a", "d", "a/d/e", "b/d"}},
      {"**/logs/", {"logs", "x/y/logs"}, {"logs/old", "x"}},
      {"*/cache/", {"x/cache"}, {"cache", "x/y/cache"}},
      {"d/*", {}, {"d"}},
      {"d/**/*.log", {}, {"d"}},
      {"*", {}, {"d", "a/d"}},
      {"**", {}, {"d"}},
      {"*.log", {}, {"d.log"}},
      {"Система/", {"система"}, {"систем"}},
  };
  for (const Case& c : cases) {
    Matcher m = mustMatcher({c.pattern});
    for (const std::string& p : c.yes) {
      EXPECT_TRUE(m.MatchesAllBelow(p)) << c.pattern << " vs " << p;
      // Ties the folder answer to Match: a caller may skip walking the folder only if files deeper
      // down really match.
      EXPECT_TRUE(m.Match(p + "/x/y.bin")) << c.pattern << " vs " << p;
    }
    // No counterpart with Match here, since a no does not mean that files below stay unmatched:
    // "**" alone matches every file but, having one segment, is passed over for folders.
    for (const std::string& p : c.no) EXPECT_FALSE(m.MatchesAllBelow(p)) << c.pattern << " vs " << p;
  }
  EXPECT_FALSE(Matcher().MatchesAllBelow("d"));
  EXPECT_TRUE(mustMatcher({"*.log", "x/"}).MatchesAllBelow("x"));
}

TEST(Match, ManyDoubleStarsStayFast) {
  // Many "**" segments against a deep path that does not match: the result is
  // remembered per position, so this answers at once.
  std::string pat;
  // Five bytes a round: 39 rounds and the final "b" make 196 bytes, within the 200 that
  // CleanPattern accepts.
  for (int i = 0; i < 39; i++) pat += "**/a/";
  pat += "b";
  std::string path = "a";
  for (int i = 0; i < 90; i++) path += "/a";
  Matcher m = mustMatcher({pat});
  EXPECT_FALSE(m.Match(path));
  EXPECT_TRUE(m.Match(path + "/b"));
}

// A hostile keep list: 64 patterns "**/**/…/z" of about 200 bytes against
// deep paths. Each pattern costs at most one step per pair of positions.
TEST(Match, HostileListCostsPatternTimesPathSteps) {
  std::vector<std::string> pats;
  for (int i = 0; i < 64; i++) {
    std::string p;
    while (p.size() < 190) p += "**/";
    pats.push_back(p + "z" + std::to_string(i));
  }
  Matcher m = mustMatcher(pats);
  std::string path = "a";
  while (path.size() < 198) path += "/a";
  const size_t pathSegs = 100, patSegs = 64;  // 63 or 64 "**" and the last segment
  for (const std::string& p : {path, path + "/z63"}) {
    SCOPED_TRACE(p.size());
    // The counter keeps adding up across calls on this thread, so it is reset before each
    // measurement.
    detail::matchSteps() = 0;
    // Only the last pattern fits the second path, so all 64 are tried in both rounds.
    EXPECT_EQ(m.Match(p), p != path);
    // The second path reaches this bound exactly: 101 segments give 102 positions, each visited by
    // 65 pattern segments in 64 patterns, 424320 steps. One extra visit per position would fail.
    EXPECT_LE(detail::matchSteps(), 64 * (patSegs + 1) * (pathSegs + 2));
  }
}

// The same answers as plain backtracking, on random small patterns and paths.
TEST(Match, SameAsBacktracking) {
  std::function<bool(const std::vector<std::string>&, size_t, const std::vector<std::string>&, size_t)> naive =
      [&](const std::vector<std::string>& pat, size_t pi, const std::vector<std::string>& path, size_t si) {
        if (pi == pat.size()) return si == path.size();
        if (pat[pi] == "**") {
          if (pi + 1 == pat.size()) return si < path.size();
          // Starts at si itself, so an inner "**" may take no segment at all.
          for (size_t j = si; j <= path.size(); j++)
            if (naive(pat, pi + 1, path, j)) return true;
          return false;
        }
        if (si == path.size()) return false;
        // Wildcards inside a segment go through the real matcher, so what is compared
        // independently is the handling of "**" and of segment order.
        Matcher one = mustMatcher({pat[pi]});  // a one-segment pattern matches the name
        return one.Match(path[si]) && naive(pat, pi + 1, path, si + 1);
      };
  auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : "/") + x;
    return s;
  };
  std::mt19937 rng(11);
  const char* patSegs[] = {"**", "a", "b", "*", "a*", "?"};
  const char* pathSegs[] = {"a", "b", "ab", "ba"};
  for (int round = 0; round < 3000; round++) {
    // At least two pattern segments, because a one-segment pattern is matched against the file
    // name at any depth, which the search above does not model.
    std::vector<std::string> pat(2 + rng() % 4), path(1 + rng() % 6);
    for (auto& x : pat) x = patSegs[rng() % 6];
    for (auto& x : path) x = pathSegs[rng() % 4];
    Matcher m;
    if (NewMatcher({join(pat)}, &m)) continue;
    EXPECT_EQ(m.Match(join(path)), naive(pat, 0, path, 0)) << join(pat) << " vs " << join(path);
  }
}

TEST(Match, MissingOrEmptyMatcher) {
  EXPECT_FALSE(Match(nullptr, "a"));
  Matcher empty = mustMatcher({});
  EXPECT_FALSE(empty.Match("a"));
  EXPECT_FALSE(Match(&empty, "a/b"));
}

TEST(CleanPattern, Table) {
  const std::string p200(200, 'a');
  const std::string p199slash = std::string(198, 'a') + "/";
  struct Case {
    std::string in, want, msg;
  } cases[] = {
      {"saves/", "saves/**", ""},
      {"  *.cfg \t", "*.cfg", ""},
      {"\u00a0cfg\\*.ini\u3000", "cfg/*.ini", ""},
      {"con", "con", ""},
      {"a.", "a.", ""},
      {"a?b*", "a?b*", ""},
      {p200, p200, ""},
      {"\xff", "", "manifest: недопустимый шаблон пути: не UTF-8"},
      {"   ", "", "manifest: недопустимый шаблон пути: пустой шаблон"},
      {"", "", "manifest: недопустимый шаблон пути: пустой шаблон"},
      {p199slash, "", "manifest: недопустимый шаблон пути: длиннее 200 байт"},
      {p200 + "a", "", "manifest: недопустимый шаблон пути: длиннее 200 байт"},
      {"/a", "",
       "manifest: недопустимый шаблон пути: \"/a\": шаблон пишется от корня сборки, без косой черты в начале"},
      {"a//b", "", "manifest: недопустимый шаблон пути: \"a//b\": пустая часть пути"},
      {"a/../b", "", "manifest: недопустимый шаблон пути: \"a/../b\": переход по каталогам"},
      {"./a", "", "manifest: недопустимый шаблон пути: \"./a\": переход по каталогам"},
      {"a**", "", "manifest: недопустимый шаблон пути: \"a**\": «**» занимает часть пути целиком"},
      {"***", "", "manifest: недопустимый шаблон пути: \"***\": «**» занимает часть пути целиком"},
      {"a\x01", "", "manifest: недопустимый шаблон пути: \"a\\x01\": управляющий символ"},
      {"a:b", "", "manifest: недопустимый шаблон пути: \"a:b\": запрещённый символ ':'"},
      {"a|b", "", "manifest: недопустимый шаблон пути: \"a|b\": запрещённый символ '|'"},
  };
  for (const Case& c : cases) {
    std::string out;
    base::Error err = CleanPattern(c.in, &out);
    if (c.msg.empty()) {
      EXPECT_FALSE(err) << c.in << ": " << err.Message();
      EXPECT_EQ(out, c.want);
    } else {
      ASSERT_TRUE(err) << c.in;
      EXPECT_TRUE(base::Is(err, ErrPattern));
      EXPECT_EQ(err.Message(), c.msg);
    }
  }
}

TEST(CleanPatterns, CountDuplicatesAndFirstError) {
  // The limit of 64 counts the list as given, before duplicates are dropped: 64 copies pass and
  // shrink to one, while a 65th item is refused although only two differ.
  std::vector<std::string> list(64, "*.cfg");
  std::vector<std::string> out;
  ASSERT_FALSE(CleanPatterns(list, &out));
  EXPECT_EQ(out, std::vector<std::string>{"*.cfg"});
  list.push_back("*.ini");
  base::Error err = CleanPatterns(list, &out);
  EXPECT_TRUE(base::Is(err, ErrPattern));
  EXPECT_EQ(err.Message(), "manifest: недопустимый шаблон пути: шаблонов 65, допустимо 64");

  ASSERT_FALSE(CleanPatterns({"Saves/", "saves/", "СЕЙВЫ/", "сейвы/**", "b"}, &out));
  EXPECT_EQ(out, (std::vector<std::string>{"Saves/**", "СЕЙВЫ/**", "b"}));

  // The first bad pattern ends the work, so "/x" is not reported.
  err = CleanPatterns({"ok", "a/../b", "/x"}, &out);
  EXPECT_EQ(err.Message(), "manifest: недопустимый шаблон пути: \"a/../b\": переход по каталогам");
}

TEST(Flags, NewEntryCheckFlagsAndExecs) {
  Matcher keep = mustMatcher({"*.cfg"});
  Entry e = NewEntry("setup.EXE", 5, std::string(64, 'a'), &keep);
  EXPECT_TRUE(e.Exec);
  EXPECT_FALSE(e.Keep);
  EXPECT_FALSE(e.Packed);
  Entry cfg = NewEntry("system/user.cfg", 1, std::string(64, 'b'), &keep);
  EXPECT_TRUE(cfg.Keep);
  EXPECT_FALSE(NewEntry("system/user.cfg", 1, "", nullptr).Keep);

  // The library is listed after the program, so Execs has to sort by path to return it first.
  Manifest m{1, {cfg, e, NewEntry("a/b.dll", 1, std::string(64, 'c'), &keep)}};
  EXPECT_FALSE(m.CheckFlags(&keep));
  std::vector<Entry> execs = m.Execs();
  ASSERT_EQ(execs.size(), 2u);
  EXPECT_EQ(execs[0].Path, "a/b.dll");
  EXPECT_EQ(execs[1].Path, "setup.EXE");

  // Without the keep matcher the user file is flagged wrongly.
  base::Error err = m.CheckFlags(nullptr);
  EXPECT_TRUE(base::Is(err, ErrManifest));
  EXPECT_EQ(err.Message(),
            "manifest: манифест не прошёл проверку: \"system/user.cfg\": пометка пользовательского файла "
            "расставлена неверно");
  // The executable flag is tested first.
  m.Files[0].Exec = true;
  // Both flags of the first entry are now wrong, which shows which message wins.
  err = m.CheckFlags(nullptr);
  EXPECT_EQ(err.Message(),
            "manifest: манифест не прошёл проверку: \"system/user.cfg\": пометка исполняемого файла расставлена "
            "неверно");
  EXPECT_TRUE(Manifest{}.Execs().empty());
}

}  // namespace
}  // namespace manifest
