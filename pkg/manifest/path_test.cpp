#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/base/unicode.h"
#include "pkg/manifest/manifest.h"

namespace manifest {
namespace {

struct PathCase {
  std::string in;
  std::string want;  // clean form; empty when the path is refused
  std::string msg;   // the whole message when refused
};

std::vector<PathCase> pathCases() {
  const std::string seg120(120, 'a');
  const std::string seg121(121, 'a');
  // 200 bytes in two segments: 120 + "/" + 79.
  const std::string path200 = seg120 + "/" + std::string(79, 'b');
  const std::string path201 = path200 + "b";
  return {
      {"dir/file.txt", "dir/file.txt", ""},
      {"dir\\file.txt", "dir/file.txt", ""},
      {"Данные/Игра.EXE", "Данные/Игра.EXE", ""},
      {" a/b", " a/b", ""},  // leading space is kept, nothing is trimmed
      {path200, path200, ""},
      {seg120, seg120, ""},
      {"COM10", "COM10", ""},
      {"console", "console", ""},
      {"LPT", "LPT", ""},
      {"a.b.c", "a.b.c", ""},
      {std::string("a\xff"), "", "manifest: недопустимый путь: не UTF-8"},
      {"", "", "manifest: недопустимый путь: пустой путь"},
      {path201, "", "manifest: недопустимый путь: длиннее 200 байт"},
      {"/etc/passwd", "", "manifest: недопустимый путь: абсолютный путь \"/etc/passwd\""},
      {"\\\\server\\share", "", "manifest: недопустимый путь: абсолютный путь \"//server/share\""},
      {seg121, "", "manifest: недопустимый путь: \"" + seg121 + "\": часть пути длиннее 120 байт"},
      {"a/" + seg121, "", "manifest: недопустимый путь: \"a/" + seg121 + "\": часть пути длиннее 120 байт"},
      {"C:/x", "", "manifest: недопустимый путь: \"C:/x\": запрещённый символ ':'"},
      {"a/./b", "", "manifest: недопустимый путь: \"a/./b\": переход по каталогам"},
      {"a/../b", "", "manifest: недопустимый путь: \"a/../b\": переход по каталогам"},
      {"..", "", "manifest: недопустимый путь: \"..\": переход по каталогам"},
      {"a/", "", "manifest: недопустимый путь: \"a/\": пустая часть пути"},
      {"a//b", "", "manifest: недопустимый путь: \"a//b\": пустая часть пути"},
      {"a/b.", "", "manifest: недопустимый путь: \"a/b.\": точка или пробел в конце"},
      {"a/b ", "", "manifest: недопустимый путь: \"a/b \": точка или пробел в конце"},
      {"aux.dll", "", "manifest: недопустимый путь: \"aux.dll\": зарезервированное имя Windows"},
      {"x/con.txt", "", "manifest: недопустимый путь: \"x/con.txt\": зарезервированное имя Windows"},
      {"nul", "", "manifest: недопустимый путь: \"nul\": зарезервированное имя Windows"},
      {"COM0", "", "manifest: недопустимый путь: \"COM0\": зарезервированное имя Windows"},
      {"lpt9.log", "", "manifest: недопустимый путь: \"lpt9.log\": зарезервированное имя Windows"},
      {"Con .log", "", "manifest: недопустимый путь: \"Con .log\": зарезервированное имя Windows"},
      {"conout$", "", "manifest: недопустимый путь: \"conout$\": зарезервированное имя Windows"},
      // U+0131 (dotless i) has the upper case I: "conın$" is CONIN$.
      {"x/conın$.log", "", "manifest: недопустимый путь: \"x/conın$.log\": зарезервированное имя Windows"},
      {"Сon.txt", "Сon.txt", ""},  // a Cyrillic С
      {"conſ.txt", "conſ.txt", ""},
      {"a\tb", "", "manifest: недопустимый путь: \"a\\tb\": управляющий символ"},
      {"a\x7f", "", "manifest: недопустимый путь: \"a\\x7f\": управляющий символ"},
      {"a?b", "", "manifest: недопустимый путь: \"a?b\": запрещённый символ '?'"},
      {"a*b", "", "manifest: недопустимый путь: \"a*b\": запрещённый символ '*'"},
      {"a|b", "", "manifest: недопустимый путь: \"a|b\": запрещённый символ '|'"},
      {"a\"b", "", "manifest: недопустимый путь: \"a\\\"b\": запрещённый символ '\"'"},
      {"a<b", "", "manifest: недопустимый путь: \"a<b\": запрещённый символ '<'"},
      // The first failing segment decides.
      {"a./b:c", "", "manifest: недопустимый путь: \"a./b:c\": точка или пробел в конце"},
      {"Игра/ПАПКА/ѐ Ѡ.dat", "Игра/ПАПКА/ѐ Ѡ.dat", ""},
      {"a/\xd0", "", "manifest: недопустимый путь: не UTF-8"},
      {"a/b\xd0\x41", "", "manifest: недопустимый путь: не UTF-8"},
      {"a/\xed\xa0\x80", "", "manifest: недопустимый путь: не UTF-8"},
      {"a/\xc0\xaf", "", "manifest: недопустимый путь: не UTF-8"},
      {"Папка./b", "", "manifest: недопустимый путь: \"Папка./b\": точка или пробел в конце"},
  };
}

TEST(CleanPath, Table) {
  for (const PathCase& c : pathCases()) {
    std::string out = "untouched";
    base::Error err = CleanPath(c.in, &out);
    if (c.msg.empty()) {
      EXPECT_FALSE(err) << c.in << ": " << err.Message();
      EXPECT_EQ(out, c.want);
    } else {
      ASSERT_TRUE(err) << c.in;
      EXPECT_TRUE(base::Is(err, ErrPath));
      EXPECT_EQ(err.Message(), c.msg);
      EXPECT_EQ(out, "untouched");
    }
  }
}

// Validate settles most paths in its own pass over them and leaves the rest
// to CleanPath's rules: both must refuse the same paths, with the same words.
TEST(CleanPath, ValidateAgrees) {
  for (const PathCase& c : pathCases()) {
    Entry e;
    e.Path = c.in;
    e.Size = 1;
    e.SHA256 = std::string(64, 'a');
    Manifest m{1, {e}};
    base::Error err = m.Validate({});
    const bool backslash = c.in.find('\\') != std::string::npos;
    if (!c.msg.empty()) {
      ASSERT_TRUE(err) << c.in;
      EXPECT_EQ(err.Message(), "manifest: манифест не прошёл проверку: " + c.msg) << c.in;
    } else if (backslash) {
      EXPECT_TRUE(err) << c.in;  // not in canonical form
    } else {
      EXPECT_FALSE(err) << c.in << ": " << err.Message();
    }
  }
}

TEST(Key, FoldsCyrillicAndLatin) {
  EXPECT_EQ(Key("ИГРА/Данные/Ёлка.DAT"), "игра/данные/ёлка.dat");
  EXPECT_EQ(Key("System/L2.ini"), Key("system/l2.INI"));
  EXPECT_EQ(Key("Ў/Є/Ї"), "ў/є/ї");
  EXPECT_NE(Key("е"), Key("ё"));  // different letters stay different
}

TEST(Key, SameAsSimpleLowerCaseEverywhere) {
  // Every character of the first blocks (Latin, Greek, Cyrillic and more),
  // a few beyond, and invalid bytes fold exactly as base::ToLower does.
  std::string all;
  for (char32_t r = 1; r < 0x0530; r++) base::AppendRune(all, r);
  for (char32_t r : {U'\u1E9E', U'\u2126', U'\u212A', U'\u2C65', U'\uFF21', U'\U00010400'}) base::AppendRune(all, r);
  all += "\xd0";  // a cut-off Cyrillic letter
  all += "\xd1\x41\xff";
  EXPECT_EQ(Key(all), base::ToLower(all));
}

// Of every character, the key takes at least a third of its bytes, and
// some take exactly a third.
TEST(Key, ShrinksACharacterToNoLessThanAThird) {
  std::string shrinker;  // the first character that takes exactly a third
  for (char32_t r = 0; r <= 0x10FFFF; r++) {
    if (r >= 0xD800 && r <= 0xDFFF) continue;
    std::string c;
    base::AppendRune(c, r);
    const std::string k = Key(c);
    ASSERT_LE(c.size(), kKeyShrink * k.size()) << std::hex << static_cast<uint32_t>(r);
    if (c.size() == kKeyShrink * k.size() && shrinker.empty()) shrinker = c;
  }
  EXPECT_EQ(shrinker, "\u212A");
  // An invalid byte only grows (to U+FFFD).
  EXPECT_EQ(Key("\xff").size(), 3u);
}

// Runs of plain ASCII are folded many bytes at a time: any byte at any place
// of a long run still gets the verdict and the key the rules give it.
TEST(Key, AnyByteAnywhereInALongRun) {
  const std::string run = "Abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJ/KLM";
  for (int b = 1; b < 256; b++) {
    for (size_t at = 0; at < run.size(); at++) {
      std::string path = run;
      path[at] = static_cast<char>(b);
      SCOPED_TRACE(testing::Message() << "byte " << b << " at " << at);
      EXPECT_EQ(Key(path), base::ToLower(path));
      std::string clean;
      const bool ok = !CleanPath(path, &clean) && clean == path;
      Manifest m{1, {Entry{path, 1, std::string(64, 'a'), false, false, std::nullopt}}};
      EXPECT_EQ(!m.Validate({}), ok);
    }
  }
}

TEST(IsExecutable, Table) {
  struct {
    const char* path;
    bool exec;
  } cases[] = {
      {"Setup.EXE", true},   {"a.tar.exe", true},      {".exe", true},         {"dir/.exe", true},
      {"bin.exe/readme", false}, {"readme", false},    {"game.exe.txt", false}, {"Система/Запуск.Bat", true},
      {"x.js", true},        {"x.json", false},        {"x.REG", true},        {"x.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsExecutable(c.path), c.exec) << c.path;
}

}  // namespace
}  // namespace manifest
