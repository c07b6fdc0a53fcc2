#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/files.h"
#include "pkg/base/format.h"
#include "pkg/base/io.h"
#include "pkg/base/log.h"
#include "pkg/base/siphash.h"
#include "pkg/base/timefmt.h"
#include "pkg/base/timer.h"
#include "pkg/base/unicode.h"
#include "tests/support/deepfolders.h"
#include "tests/support/hangguard.h"
#include "tests/support/mountns.h"
#include "tests/support/unprivileged.h"
#include "tests/support/tempdir.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A fresh folder under the system's temporary folder, removed afterwards.
using testsupport::TempDir;

std::string readAll(const std::string& path) {
  std::string s;
  EXPECT_FALSE(base::ReadFile(path, &s)) << path;
  return s;
}

void writeBytes(const std::string& path, const std::string& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

// ---- errors ------------------------------------------------------------------

class Detailed : public base::ErrorNode {
 public:
  explicit Detailed(int code) : code(code) {}
  std::string Message() const override { return "подробная ошибка " + std::to_string(code); }
  int code;
};

TEST(Errors, IsFollowsWrapChainsAndVDropsTheKind) {
  const base::Error kind = base::NewError("пакет: сломан");
  const base::Error other = base::NewError("пакет: сломан");  // same text, other identity

  base::Error w1 = base::Errorf("%w: файл %q", kind, "a.txt");
  base::Error w2 = base::Errorf("чтение: %w", w1);
  base::Error w3 = base::Wrap(w2, "сверху: " + w2.Message());
  EXPECT_EQ(w2.Message(), "чтение: пакет: сломан: файл \"a.txt\"");
  EXPECT_TRUE(base::Is(w3, kind));
  EXPECT_FALSE(base::Is(w3, other));

  base::Error plain = base::Errorf("чтение: %v", w1);
  EXPECT_EQ(plain.Message(), w2.Message());
  EXPECT_FALSE(base::Is(plain, kind));

  // Two %w: both kinds are kept.
  const base::Error second = base::NewError("второй");
  base::Error both = base::Errorf("%w и %w", kind, second);
  EXPECT_TRUE(base::Is(both, kind));
  EXPECT_TRUE(base::Is(both, second));

  // No error is only "no error".
  EXPECT_FALSE(base::Error());
  EXPECT_TRUE(base::Is(base::Error(), base::Error()));
  EXPECT_FALSE(base::Is(base::Error(), kind));
  EXPECT_EQ(base::Sprintf("%v", base::Error()), "<nil>");
}

TEST(Errors, AsFindsATypedErrorThroughWraps) {
  base::Error typed = base::MakeError<Detailed>(42);
  base::Error wrapped = base::Errorf("снаружи: %w", base::Errorf("внутри: %w", typed));
  const Detailed* d = base::As<Detailed>(wrapped);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->code, 42);
  EXPECT_EQ(wrapped.Message(), "снаружи: внутри: подробная ошибка 42");
  EXPECT_EQ(base::As<Detailed>(base::Errorf("%v", typed)), nullptr);
  EXPECT_EQ(base::As<Detailed>(base::Error()), nullptr);
}

TEST(Errors, OSCodesAreKept) {
  struct Case {
    int code;
    bool notExist, exist, perm;
  };
  const Case cases[] = {
      {ENOSPC, false, false, false}, {EXDEV, false, false, false}, {EBUSY, false, false, false},
      {ENOENT, true, false, false},  {EEXIST, false, true, false}, {ENOTEMPTY, false, true, false},
      {EACCES, false, false, true},  {EPERM, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    base::Error e = base::Errorf("запись: %w", base::PathErr("write", "/data/x", c.code));
    EXPECT_EQ(base::ErrnoOf(e), c.code);
    EXPECT_EQ(base::Is(e, base::ErrNotExist), c.notExist);
    EXPECT_EQ(base::Is(e, base::ErrExist), c.exist);
    EXPECT_EQ(base::Is(e, base::ErrPermission), c.perm);
    const base::PathError* pe = base::As<base::PathError>(e);
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(pe->path(), "/data/x");
  }
  EXPECT_EQ(base::PathErr("open", "/x/y", ENOENT).Message(), "open /x/y: no such file or directory");
  EXPECT_EQ(base::ErrnoOf(base::NewError("без кода")), 0);
  EXPECT_EQ(base::ErrnoOf(base::Errorf("%v", base::Errno(ENOSPC))), 0);

  // A real failure of the file system keeps its code too.
  std::string out;
  base::Error e = base::ReadFile("/nonexistent-folder/for/sure", &out);
  EXPECT_TRUE(base::Is(e, base::ErrNotExist));
  EXPECT_EQ(base::ErrnoOf(e), ENOENT);
}

// ---- %q and friends --------------------------------------------------------------

TEST(Format, QuoteLikeGo) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\Games\\L2", R"("C:\\Games\\L2")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("\x00\x01\x1f", 3), R"("\x00\x01\x1f")"},
      {"\x7f", R"("\x7f")"},
      {"bad\xff\xfe", R"("bad\xff\xfe")"},
      {"\xe2\x82", R"("\xe2\x82")"},             // cut-off sequence: each byte alone
      {"\xc0\xaf", R"("\xc0\xaf")"},             // overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},     // encoded surrogate
      {"Привет, мир", "\"Привет, мир\""},        // printable Cyrillic is kept
      {"ёЁ €", "\"ёЁ €\""},
      {"\xc2\xa0", R"("\u00a0")"},               // no-break space is not printable
      {"\xc2\x85", R"("\u0085")"},               // C1 control
      {"\xc2\xad", R"("\u00ad")"},               // soft hyphen (format character)
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},   // tag character
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji is printable
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},      // a real U+FFFD is printable
      {"'", R"("'")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::Quote(c.in), c.want) << c.want;
    EXPECT_EQ(base::Sprintf("%q", c.in), c.want);
  }
}

TEST(Format, QuoteRuneAndVerbs) {
  EXPECT_EQ(base::QuoteRune(U'a'), "'a'");
  EXPECT_EQ(base::QuoteRune(U'\''), R"('\'')");
  EXPECT_EQ(base::QuoteRune(U'"'), R"('"')");
  EXPECT_EQ(base::QuoteRune(U'\n'), R"('\n')");
  EXPECT_EQ(base::QuoteRune(U'я'), "'я'");
  EXPECT_EQ(base::QuoteRune(char32_t{0x7f}), R"('\x7f')");
  EXPECT_EQ(base::QuoteRune(char32_t{0xD800}), "'\xef\xbf\xbd'");
  EXPECT_EQ(base::Sprintf("%q", U'ж'), "'ж'");

  EXPECT_EQ(base::Sprintf("%d|%s|%v|%x|%x|%%", int64_t{-12}, "текст", true, 255, std::string("\x01\xab")),
            "-12|текст|true|ff|01ab|%");
  EXPECT_EQ(base::Sprintf("%d %d", uint64_t{18446744073709551615u}, int64_t{-9223372036854775807 - 1}),
            "18446744073709551615 -9223372036854775808");
  EXPECT_EQ(base::Sprintf("%d и %s", 1), "1 и %!s(MISSING)");
  EXPECT_EQ(base::Sprintf("100%"), "100%");
  EXPECT_EQ(base::Sprintf("%q", base::NewError("ошибка \"x\"")), R"("ошибка \"x\"")");
}

// What the formatter does not take shows in its output, with the argument's
// kind and value, and the verbs after it still get their own arguments.
TEST(Format, WhatIsNotTakenShows) {
  const struct {
    std::string got, want;
  } cases[] = {
      {base::Sprintf("goal >= %.2f", 0.95), "goal >= %!f(float64=0.95)"},
      {base::Sprintf("%f", 1.5), "%!f(float64=1.5)"},
      {base::Sprintf("d%02d/%d", 7, 8), "d%!d(int=7)/8"},
      {base::Sprintf("%016x|%s", uint64_t{255}, "a"), "%!x(uint=255)|a"},
      {base::Sprintf("%-5s|%+d|%#v|% d", "a", 1, true, 2), "%!s(string=a)|%!d(int=1)|%!v(bool=true)|%!d(int=2)"},
      {base::Sprintf("%z %c", "текст", U'ж'), "%!z(string=текст) %!c(rune=1078)"},
      {base::Sprintf("%e", base::NewError("сбой")), "%!e(error=сбой)"},
      {base::Sprintf("%жx", 3), "%!ж(int=3)x"},
      {base::Sprintf("%.2f"), "%!f(MISSING)"},
      {base::Sprintf("конец %.2", 1), "конец %!(NOVERB)"},
      {base::Sprintf("%5%|%d", 4), "%!(NOVERB)|4"},
      // A verb given a kind it is not for.
      {base::Sprintf("%x|%d", 2.5, 1), "%!x(float64=2.5)|1"},
      {base::Sprintf("%x", true), "%!x(bool=true)"},
      {base::Sprintf("%d", "abc"), "%!d(string=abc)"},
      {base::Sprintf("%d|%q", true, false), "%!d(bool=true)|%!q(bool=false)"},
      {base::Sprintf("%s|%s|%s|%s", 5, uint64_t{6}, true, 0.5),
       "%!s(int=5)|%!s(uint=6)|%!s(bool=true)|%!s(float64=0.5)"},
      {base::Sprintf("%s|%d|%x|%q", U'ж', U'ж', U'ж', U'ж'), "%!s(rune=1078)|1078|436|'ж'"},
      {base::Sprintf("%q|%q", 65, 0.5), "%!q(int=65)|%!q(float64=0.5)"},
      {base::Sprintf("%w|%w", "текст", 3), "%!w(string=текст)|%!w(int=3)"},
      // An error gives its text to the verbs for a text; %d is not one.
      {base::Sprintf("%x|%q|%s|%v", base::NewError("ab"), base::NewError("ab"), base::NewError("ab"),
                     base::NewError("ab")),
       "6162|\"ab\"|ab|ab"},
      {base::Sprintf("%d", base::NewError("сбой")), "%!d(error=сбой)"},
      // A nil error has no text: only %v shows it.
      {base::Sprintf("%v|%x|%q|%s|%d|%w|%e", base::Error(), base::Error(), base::Error(), base::Error(),
                     base::Error(), base::Error(), base::Error()),
       "<nil>|%!x(<nil>)|%!q(<nil>)|%!s(<nil>)|%!d(<nil>)|%!w(<nil>)|%!e(<nil>)"},
      {base::Errorf("%w", base::Error()).Message(), "%!w(<nil>)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// ---- Unicode ------------------------------------------------------------------

TEST(Unicode, SimpleCaseMappingAndFolding) {
  EXPECT_EQ(base::ToLower("ПРИВЕТ, Мир! ЁЖ"), "привет, мир! ёж");
  EXPECT_EQ(base::ToUpper("straße ёж"), "STRAßE ЁЖ");  // simple mapping: ß has no single upper case
  EXPECT_EQ(base::ToLower("a\xffZ"), "a\xef\xbf\xbdz");
  EXPECT_TRUE(base::EqualFold("Ёлка", "ёЛКА"));
  EXPECT_TRUE(base::EqualFold("k", "\xe2\x84\xaa"));  // Kelvin sign folds to k
  EXPECT_TRUE(base::EqualFold("ſ", "S"));
  EXPECT_FALSE(base::EqualFold("theme", "themes"));
  EXPECT_FALSE(base::EqualFold("е", "ё"));
  EXPECT_TRUE(base::ValidUTF8("обычный текст"));
  EXPECT_FALSE(base::ValidUTF8("\xe2\x82"));
  EXPECT_FALSE(base::ValidUTF8("\xed\xa0\x80"));
  EXPECT_FALSE(base::ValidUTF8("\xf4\x90\x80\x80"));  // past U+10FFFF
}

// PlainRun against a character-by-character reading of the same rules, on
// random texts of ASCII, the stop characters, valid characters of every width
// and broken sequences.
TEST(Unicode, PlainRunAgreesWithDecoding) {
  auto slow = [](std::string_view s, size_t i, base::RunStop stop) {
    const size_t start = i;
    while (i < s.size()) {
      size_t w = 1;
      const char32_t r = base::DecodeRune(s, i, &w);
      if (r == base::kRuneError && w == 1) break;
      if (r < 0x20 || r == '"' || r == '\\') break;
      if (stop == base::RunStop::JsonHtml && (r == '<' || r == '>' || r == '&' || r == 0x2028 || r == 0x2029))
        break;
      i += w;
    }
    return i - start;
  };
  const std::string pieces[] = {"a", "Z", "0123456789abcdef", " ", "\x7f", "\"", "\\", "\n", "\x01", "<", ">",
                                "&", "ж", "€", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xa7", "😀",
                                "\xef\xbf\xbd", "\xd0", "\xe2\x82", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                                "\xc0\xaf", "\xe0\x80\xaf", "\xf0\x80\x80\xaf", "\x80", "\xff",
                                "é", "Ѐ", "\xdf\xbf", "\xc2", "\xc2\x41", "Текст", "a plain run of thirty-three bytes"};
  std::mt19937 rng(5);
  for (int round = 0; round < 4000; round++) {
    std::string s;
    const int parts = static_cast<int>(rng() % 24);
    for (int k = 0; k < parts; k++) s += pieces[rng() % std::size(pieces)];
    for (base::RunStop stop : {base::RunStop::Json, base::RunStop::JsonHtml}) {
      for (size_t i = 0; i <= s.size(); i += 1 + rng() % 5) {
        ASSERT_EQ(base::PlainRun(s, i, stop), slow(s, i, stop)) << testing::PrintToString(s) << " at " << i;
      }
    }
    size_t w = 0;
    bool valid = true;
    for (size_t i = 0; i < s.size(); i += w) {
      if (base::DecodeRune(s, i, &w) == base::kRuneError && w == 1) valid = false;
    }
    ASSERT_EQ(base::ValidUTF8(s), valid) << testing::PrintToString(s);
  }
}

TEST(Unicode, TrimSpaceTakesUnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"  a b \t\r\n", "a b"},
      {"\u00a0x\u3000", "x"},          // no-break and ideographic spaces
      {"\u2009\u2028y\u0085", "y"},   // thin space, line separator, NEL
      {"\u200bz", "\u200bz"},          // a zero-width space is not white space
      {"\xa0q", "\xa0q"},              // a stray byte is not a space
      {" \u00a0 ", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(base::TrimSpace(c.in), c.want) << base::Quote(c.in);
}

TEST(IO, ReadFullOnShortStreams) {
  char buf[8];
  size_t n = 0;
  base::StringReader a("abc");
  EXPECT_EQ(base::ReadFull(a, buf, 5, &n), base::ErrUnexpectedEOF);
  EXPECT_EQ(n, 3u);
  base::StringReader b("");
  EXPECT_EQ(base::ReadFull(b, buf, 5, &n), base::ErrEOF);
  base::StringReader c("abcdef");
  EXPECT_FALSE(base::ReadFull(c, buf, 5, &n));
  EXPECT_EQ(std::string(buf, n), "abcde");
}

// ---- contexts -------------------------------------------------------------------

TEST(Context, CancelReachesEveryDescendantButNotTheParent) {
  auto [parent, cancelParent] = base::WithCancel(base::Context::Background());
  auto [child, cancelChild] = base::WithCancel(parent);
  auto [grandchild, cancelGrandchild] = base::WithTimeout(child, 1h);
  auto [sibling, cancelSibling] = base::WithCancel(parent);

  int called = 0;
  grandchild.OnDone([&] { ++called; });
  uint64_t removed = grandchild.OnDone([&] { called += 100; });
  grandchild.RemoveCallback(removed);

  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(base::Is(grandchild.Err(), base::ErrCanceled));
  EXPECT_EQ(called, 1);
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());
  EXPECT_FALSE(parent.Err());

  cancelParent();
  cancelParent();  // twice is fine
  EXPECT_TRUE(sibling.Done());
  EXPECT_FALSE(base::Context::Background().Done());
  cancelSibling();
  cancelGrandchild();
}

TEST(Context, DeadlineAndCancelAreTellable) {
  auto [past, c1] = base::WithDeadline(base::Context::Background(), std::chrono::steady_clock::now() - 1s);
  EXPECT_TRUE(past.Done());
  EXPECT_TRUE(base::Is(past.Err(), base::ErrDeadlineExceeded));
  EXPECT_FALSE(base::Is(past.Err(), base::ErrCanceled));
  EXPECT_EQ(past.Remaining(), base::Duration::zero());
  c1();  // cancelling after the deadline keeps the deadline's error
  EXPECT_TRUE(base::Is(past.Err(), base::ErrDeadlineExceeded));

  auto [shortCtx, c2] = base::WithTimeout(base::Context::Background(), 5ms);
  shortCtx.Wait();
  EXPECT_TRUE(base::Is(shortCtx.Err(), base::ErrDeadlineExceeded));

  auto [cancelled, c3] = base::WithTimeout(base::Context::Background(), 1h);
  c3();
  EXPECT_TRUE(base::Is(cancelled.Err(), base::ErrCanceled));
  EXPECT_FALSE(base::Is(cancelled.Err(), base::ErrDeadlineExceeded));

  // A child inherits the earlier deadline of its parent and its error.
  auto [parent, c4] = base::WithTimeout(base::Context::Background(), 5ms);
  auto [child, c5] = base::WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  EXPECT_TRUE(base::Is(base::Sleep(child, 1h), base::ErrDeadlineExceeded));
  c2(), c4(), c5();
}

TEST(Context, SleepWakesOnCancel) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread t([c = cancel] { std::this_thread::sleep_for(10ms), c(); });
  EXPECT_TRUE(base::Is(base::Sleep(ctx, 1h), base::ErrCanceled));
  t.join();
  EXPECT_FALSE(base::Sleep(base::Context::Background(), 1ms));
  // Durations too large to add to the clock wait "forever" instead of overflowing.
  EXPECT_TRUE(base::Is(base::Sleep(ctx, base::Duration::max()), base::ErrCanceled));
  auto [huge, c2] = base::WithTimeout(base::Context::Background(), base::Duration::max());
  EXPECT_FALSE(huge.Done());
  c2();
}

TEST(Context, ChildOfADoneParentIsDoneAtOnce) {
  auto [parent, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto [child, c2] = base::WithTimeout(parent, 1h);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(base::Is(child.Err(), base::ErrCanceled));
  bool called = false;
  EXPECT_EQ(child.OnDone([&] { called = true; }), 0u);
  EXPECT_TRUE(called);
  EXPECT_TRUE(child.WaitFor(1h));
  c2();
}

TEST(Context, RemoveCallbackWaitsForARunningCallback) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::atomic<bool> started{false}, release{false}, finished{false}, laterRan{false};
  uint64_t id = ctx.OnDone([&] {
    started = true;
    while (!release) std::this_thread::yield();
    finished = true;
  });
  uint64_t later = ctx.OnDone([&] { laterRan = true; });
  std::thread canceller([c = cancel] { c(); });
  while (!started) std::this_thread::yield();

  ctx.RemoveCallback(later);  // not started yet: it never runs
  bool finishedWhenRemoved = false;
  std::thread remover([&, c = ctx] {
    c.RemoveCallback(id);
    finishedWhenRemoved = finished;
  });
  std::this_thread::sleep_for(20ms);
  release = true;
  remover.join();
  canceller.join();
  EXPECT_TRUE(finishedWhenRemoved);
  EXPECT_FALSE(laterRan);

  // Removing itself from inside the callback does not wait for itself.
  auto [ctx2, cancel2] = base::WithCancel(base::Context::Background());
  uint64_t self = 0;
  bool ran = false;
  self = ctx2.OnDone([&, c = ctx2] { c.RemoveCallback(self), ran = true; });
  cancel2();
  EXPECT_TRUE(ran);
}

// ---- the fake clock -----------------------------------------------------------------

// Holds the timer thread in a callback of its own from construction until
// Release: timers set meanwhile cannot run early, however slow the machine.
class TimerHold {
 public:
  TimerHold() {
    base::RunAt(std::chrono::steady_clock::now() - std::chrono::hours(1), [this] {
      std::unique_lock<std::mutex> l(mu_);
      held_ = true;
      cv_.notify_all();
      cv_.wait(l, [this] { return released_; });
      left_ = true;
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> l(mu_);
    EXPECT_TRUE(cv_.wait_for(l, testsupport::kHangGuard, [this] { return held_; }));
  }
  ~TimerHold() { Release(); }
  // Lets the timer thread go and waits until it has left the callback.
  void Release() {
    std::unique_lock<std::mutex> l(mu_);
    released_ = true;
    cv_.notify_all();
    EXPECT_TRUE(cv_.wait_for(l, testsupport::kHangGuard, [this] { return left_; }));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false, released_ = false, left_ = false;
};

TEST(Timer, RunsCallbacksInTimeOrder) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> order;
  auto now = std::chrono::steady_clock::now();
  auto note = [&](int n) {
    return [&, n] {
      std::lock_guard<std::mutex> l(mu);
      order.push_back(n);
      cv.notify_all();
    };
  };
  // All four are set before any may run, even when the setting takes longer
  // than their times are apart.
  TimerHold hold;
  base::RunAt(now + std::chrono::milliseconds(600), note(3));
  base::RunAt(now + std::chrono::milliseconds(300), note(1));
  base::RunAt(now + std::chrono::milliseconds(300), note(2));  // same time: order of setting
  base::RunAt(now - std::chrono::seconds(1), note(0));         // already due
  hold.Release();
  std::unique_lock<std::mutex> l(mu);
  ASSERT_TRUE(cv.wait_for(l, testsupport::kHangGuard, [&] { return order.size() == 4; }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_GE(std::chrono::steady_clock::now() - now, std::chrono::milliseconds(600));
}

TEST(Timer, CancelledTimerNeverRuns) {
  std::atomic<int> ran{0};
  // Cancelled before it may run, even when the checks before take longer
  // than its time.
  TimerHold hold;
  const size_t before = base::PendingTimers();
  const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  uint64_t id = base::RunAt(due, [&] { ran++; });
  EXPECT_NE(id, 0u);
  EXPECT_EQ(base::PendingTimers(), before + 1);
  base::CancelTimer(id);
  base::CancelTimer(id);  // twice is harmless
  base::CancelTimer(0);
  EXPECT_EQ(base::PendingTimers(), before);
  hold.Release();
  // A timer set later for the same time runs after the cancelled one would
  // have: once it has run, the cancelled one had its chance.
  std::mutex mu;
  std::condition_variable cv;
  bool after = false;
  base::RunAt(due, [&] {
    std::lock_guard<std::mutex> l(mu);
    after = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> l(mu);
  ASSERT_TRUE(cv.wait_for(l, testsupport::kHangGuard, [&] { return after; }));
  EXPECT_EQ(ran, 0);
}

// A request's deadline goes with the request: many short requests leave no
// timers behind, whether they end by their cancel function or are dropped.
TEST(Timer, ShortRequestsLeaveNoTimers) {
  const size_t before = base::PendingTimers();
  for (int i = 0; i < 100000; i++) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(45));
    if (i % 2 == 0) cancel();
  }
  EXPECT_EQ(base::PendingTimers(), before);
  // A child of a context with a deadline: the child's own timer goes too.
  auto [outer, cancelOuter] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(45));
  for (int i = 0; i < 1000; i++) {
    auto [ctx, cancel] = base::WithTimeout(outer, std::chrono::seconds(30));
    cancel();
  }
  EXPECT_EQ(base::PendingTimers(), before + 1);
  cancelOuter();
  EXPECT_EQ(base::PendingTimers(), before);
}

TEST(FakeClock, SleepEndsOnAdvanceOrCancel) {
  base::FakeClock clock;
  const base::MonoTime start = clock.Mono();
  const base::WallTime wallStart = clock.Now();

  std::atomic<bool> done{false};
  base::Error got = base::NewError("не вызвано");
  std::thread sleeper([&] {
    got = clock.Sleep(base::Context::Background(), 10s);
    done = true;
  });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(9s);
  EXPECT_FALSE(done.load());
  EXPECT_EQ(clock.Sleepers(), 1);
  clock.Advance(1s);
  sleeper.join();
  EXPECT_FALSE(got);
  EXPECT_EQ(clock.Sleepers(), 0);
  EXPECT_EQ(clock.Mono() - start, 10s);
  EXPECT_EQ(clock.Now() - wallStart, 10s);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread second([&, c = ctx] { got = clock.Sleep(c, 1h); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  cancel();
  second.join();
  EXPECT_TRUE(base::Is(got, base::ErrCanceled));

  // Already done: returns at once; a zero sleep returns at once without error.
  EXPECT_TRUE(base::Is(clock.Sleep(ctx, 1s), base::ErrCanceled));
  EXPECT_FALSE(clock.Sleep(base::Context::Background(), 0s));
  // A real deadline also ends a fake sleep.
  auto [timed, c3] = base::WithTimeout(base::Context::Background(), 5ms);
  EXPECT_TRUE(base::Is(clock.Sleep(timed, base::Duration::max()), base::ErrDeadlineExceeded));
  c3();
}

// ---- RFC 3339 -----------------------------------------------------------------------

TEST(Time, ParseRFC3339) {
  // 2026-12-15T20:15:44Z
  const int64_t base0 = 1797365744;
  struct Case {
    const char* text;
    int64_t unix;
    int32_t nanos, offset;
  };
  const Case ok[] = {
      {"2026-12-15T20:15:44Z", base0, 0, 0},
      {"2026-12-15t20:15:44z", base0, 0, 0},
      {"2026-12-15T23:15:44+03:00", base0, 0, 10800},
      {"2026-12-15T14:45:44-05:30", base0, 0, -19800},
      {"2026-12-15T20:15:44.5Z", base0, 500000000, 0},
      {"2026-12-15T20:15:44,25Z", base0, 250000000, 0},
      {"2026-12-15T20:15:44.123456789Z", base0, 123456789, 0},
      {"2026-12-15T20:15:44.1234567891234Z", base0, 123456789, 0},  // digits past nanoseconds dropped
      {"1970-01-01T00:00:00Z", 0, 0, 0},
      {"2024-02-29T00:00:00Z", 1709164800, 0, 0},
      {"0001-01-01T00:00:00Z", base::Time::kZeroSec, 0, 0},
  };
  for (const Case& c : ok) {
    SCOPED_TRACE(c.text);
    base::Time t;
    ASSERT_FALSE(base::ParseRFC3339(c.text, &t));
    EXPECT_EQ(t.Unix(), c.unix);
    EXPECT_EQ(t.Nanos(), c.nanos);
    EXPECT_EQ(t.Offset(), c.offset);
  }
  const char* bad[] = {
      "",
      "2026-12-15",
      "2026-12-15T20:15:44",
      "2026-12-15 20:15:44Z",
      "2026-12-15T20:15:44.Z",
      "2026-12-15T20:15:44+03",
      "2026-12-15T20:15:44+0300",
      "2026-12-15T20:15:44+24:00",
      "2026-12-15T20:15:44Zjunk",
      "2026-13-01T00:00:00Z",
      "2026-02-29T00:00:00Z",
      "2026-04-31T00:00:00Z",
      "2026-12-15T24:00:00Z",
      "2026-12-15T20:60:00Z",
      "2026-12-15T20:15:60Z",
      "２026-12-15T20:15:44Z",
  };
  for (const char* b : bad) {
    base::Time t;
    EXPECT_TRUE(base::ParseRFC3339(b, &t)) << b;
  }
}

TEST(Time, FormatRFC3339) {
  const int64_t s = 1797365744;
  struct Case {
    base::Time t;
    const char* full;
    const char* millis;
  };
  const Case cases[] = {
      {base::Time::FromUnix(s), "2026-12-15T20:15:44Z", "2026-12-15T20:15:44.000Z"},
      {base::Time::FromUnix(s, 500000000), "2026-12-15T20:15:44.5Z", "2026-12-15T20:15:44.500Z"},
      {base::Time::FromUnix(s, 120000000), "2026-12-15T20:15:44.12Z", "2026-12-15T20:15:44.120Z"},
      {base::Time::FromUnix(s, 123456789), "2026-12-15T20:15:44.123456789Z", "2026-12-15T20:15:44.123Z"},
      {base::Time::FromUnix(s, 1), "2026-12-15T20:15:44.000000001Z", "2026-12-15T20:15:44.000Z"},
      {base::Time::FromUnix(s, 0, 10800), "2026-12-15T23:15:44+03:00", "2026-12-15T23:15:44.000+03:00"},
      {base::Time::FromUnix(s, 0, -19800), "2026-12-15T14:45:44-05:30", "2026-12-15T14:45:44.000-05:30"},
      {base::Time::FromUnix(-1), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.000Z"},
      {base::Time(), "0001-01-01T00:00:00Z", "0001-01-01T00:00:00.000Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::FormatRFC3339(c.t), c.full);
    EXPECT_EQ(base::FormatRFC3339Millis(c.t), c.millis);
    base::Time back;
    ASSERT_FALSE(base::ParseRFC3339(c.full, &back));
    EXPECT_EQ(back, c.t);
  }
  EXPECT_TRUE(base::Time().IsZero());
  EXPECT_EQ(base::Time().UnixNano(), 0);
  EXPECT_FALSE(base::Time::FromUnix(0).IsZero());
  EXPECT_EQ(base::Time::FromUnixNano(-1).Unix(), -1);
  EXPECT_EQ(base::Time::FromUnixNano(-1).Nanos(), 999999999);
}

TEST(Time, FormatDurationLikeGo) {
  struct Case {
    base::Duration d;
    const char* want;
  };
  const Case cases[] = {
      {0s, "0s"},         {1500ms, "1.5s"},          {2min, "2m0s"},
      {150ms, "150ms"},   {1h, "1h0m0s"},            {90min + 30s, "1h30m30s"},
      {1500ns, "1.5µs"},  {999ns, "999ns"},          {-1s, "-1s"},
      {100ms + 5us, "100.005ms"},
  };
  for (const Case& c : cases) EXPECT_EQ(base::FormatDuration(c.d), c.want);
}

// ---- the logger -------------------------------------------------------------------------

TEST(Log, LineFormatAndQuoting) {
  base::FakeClock clock;
  auto sink = std::make_shared<base::MemorySink>();
  base::Logger log(sink, &clock);
  const base::Error err = base::Errorf("%w: нет места", base::NewError("запись"));

  log.Info("запуск", {{"version", "0.13.1"}, {"debug", false}});
  log.Warn("два слова", {{"empty", ""},
                         {"blank", "a b"},
                         {"eq", "a=b"},
                         {"quote", "say\"x"},
                         {"ctrl", "a\tb"},
                         {"nonprint", "a\xc2\xa0" "b"},
                         {"ru", "Привет"},
                         {"path", "C:\\Games"}});
  log.Err("сбой", {{"err", err}, {"none", base::Error()}, {"n", int64_t{-42}}, {"u", uint32_t{7}},
                   {"ok", true}, {"took", 1500ms}, {"ratio", 0.5}});
  log.Log(base::Level::Debug, "не видно");

  std::vector<std::string> lines = sink->Lines();
  ASSERT_EQ(lines.size(), 3u);
  const std::regex timeRe(R"(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) )");
  const char* rest[] = {
      "level=INFO msg=запуск version=0.13.1 debug=false",
      R"(level=WARN msg="два слова" empty="" blank="a b" eq="a=b" quote="say\"x" ctrl="a\tb" )"
      R"(nonprint="a\u00a0b" ru=Привет path=C:\Games)",
      R"(level=ERROR msg=сбой err="запись: нет места" none=<nil> n=-42 u=7 ok=true took=1.5s ratio=0.5)",
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines[i], m, timeRe)) << lines[i];
    EXPECT_EQ(lines[i].substr(static_cast<size_t>(m.length())), rest[i]);
  }
  EXPECT_EQ(sink->Text().back(), '\n');

  // The time is the clock's, written in local time with milliseconds.
  base::Time t = base::Time::FromWall(clock.Now(), true);
  EXPECT_EQ(lines[0].rfind("time=" + base::FormatRFC3339Millis(t) + " level=", 0), 0u);
  std::string empty = log.FormatLine(base::Level::Info, "", nullptr, 0);
  EXPECT_EQ(empty.substr(empty.find(" level=")), R"( level=INFO msg="")");

  // A logger without a sink swallows everything.
  base::Logger().Info("никуда");
}

TEST(Log, FloatValues) {
  struct Case {
    double v;
    const char* want;
  };
  const Case cases[] = {{0, "0"},           {0.5, "0.5"},        {-2.25, "-2.25"},      {100000, "100000"},
                        {999999, "999999"}, {1e6, "1e+06"},      {1234567.5, "1.2345675e+06"},
                        {0.0001, "0.0001"}, {0.00001, "1e-05"},  {1e21, "1e+21"},       {1e-300, "1e-300"},
                        {HUGE_VAL, "+Inf"}, {-HUGE_VAL, "-Inf"}, {std::nan(""), "NaN"}};
  for (const Case& c : cases) EXPECT_EQ(base::Attr("x", c.v).value, c.want) << c.want;
}

TEST(Log, ManyThreadsNeverInterleave) {
  TempDir dir;
  base::Logger log;
  std::shared_ptr<base::FdSink> closer;
  ASSERT_FALSE(base::OpenLog(dir / "logs", &log, &closer));
  const std::string filler(300, 'x');
  std::vector<std::thread> threads;
  constexpr int kThreads = 8, kLines = 200;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) log.Info("строка", {{"thread", t}, {"i", i}, {"fill", filler}});
    });
  for (auto& th : threads) th.join();
  closer->Close();
  log.Info("после закрытия");  // ignored, no crash

  std::string text = readAll(dir / "logs/app.log");
  const std::regex lineRe(R"(time=\S+ level=INFO msg=строка thread=\d+ i=\d+ fill=x{300})");
  size_t count = 0, start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1, ++count)
    ASSERT_TRUE(std::regex_match(text.substr(start, nl - start), lineRe)) << count;
  EXPECT_EQ(start, text.size());
  EXPECT_EQ(count, size_t{kThreads * kLines});

  struct stat st;
  ASSERT_EQ(::stat((dir / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / "logs/app.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Log, OpenLogRotatesOnlyAboveTwoMebibytes) {
  TempDir dir;
  const std::string logs = dir / "logs";
  ASSERT_FALSE(base::MkdirAll(logs));
  const std::string path = base::JoinPath(logs, "app.log");

  // Exactly the limit: stays and is appended to.
  writeBytes(path, std::string(base::kMaxLogSize, 'a'));
  {
    base::Logger log;
    std::shared_ptr<base::FdSink> closer;
    ASSERT_FALSE(base::OpenLog(logs, &log, &closer));
    log.Info("дальше");
  }
  EXPECT_EQ(base::QueryFile(path + ".1"), base::FileState::Missing);
  std::string kept = readAll(path);
  EXPECT_GT(kept.size(), size_t(base::kMaxLogSize));
  EXPECT_NE(kept.find("msg=дальше"), std::string::npos);

  // One byte more: moved aside over an older generation.
  writeBytes(path, std::string(base::kMaxLogSize + 1, 'b'));
  writeBytes(path + ".1", "старое поколение");
  {
    base::Logger log;
    std::shared_ptr<base::FdSink> closer;
    ASSERT_FALSE(base::OpenLog(logs, &log, &closer));
    log.Info("новый");
  }
  EXPECT_EQ(readAll(path + ".1"), std::string(base::kMaxLogSize + 1, 'b'));
  std::string fresh = readAll(path);
  EXPECT_EQ(fresh.rfind("time=", 0), 0u);
  EXPECT_NE(fresh.find("msg=новый"), std::string::npos);
}

TEST(Log, OpenLogFailures) {
  TempDir dir;
  writeBytes(dir / "file", "x");
  base::Logger log;
  std::shared_ptr<base::FdSink> closer;
  base::Error e = base::OpenLog(dir / "file/logs", &log, &closer);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message().rfind("каталог журнала: ", 0), 0u) << e.Message();

  ASSERT_FALSE(base::MkdirAll(dir / "logs2/app.log"));  // a folder where the file should be
  e = base::OpenLog(dir / "logs2", &log, &closer);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message().rfind("журнал: ", 0), 0u) << e.Message();
  EXPECT_EQ(base::ErrnoOf(e), EISDIR);
}

// Anything put where the log goes (by any program of the user) is refused by
// name, never written through or waited on: a link leaves its target as it
// was (and is not rotated for the target's size), a named pipe does not stall
// the start, with or without a reader at its other end.
TEST(Log, OpenLogRefusesWhatIsPlantedAtTheLog) {
  struct {
    const char* name;
    const char* plant;  // "link", "dangling", "pipe", "pipe+reader"
    const base::Error* kind;
  } cases[] = {
      {"a link to a file", "link", &base::ErrLinkRefused},
      {"a link to nothing", "dangling", &base::ErrLinkRefused},
      {"a named pipe", "pipe", &base::ErrNotRegular},
      {"a named pipe that is read", "pipe+reader", &base::ErrNotRegular},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string logs = dir / "logs", path = logs + "/app.log", target = dir / "target";
    ASSERT_FALSE(base::MkdirAll(logs));
    const std::string plant = c.plant;
    const std::string big(base::kMaxLogSize + 1, 't');
    int reader = -1;
    if (plant == "link") {
      writeBytes(target, big);
      ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    } else if (plant == "dangling") {
      ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    } else {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      if (plant == "pipe+reader") reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    // Opened on another thread: a call still blocked after two minutes is
    // let go by a reader at the pipe's other end, and counts as a hang.
    base::Logger log;
    std::shared_ptr<base::FdSink> closer;
    base::Error e;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::thread t([&] {
      base::Error got = base::OpenLog(logs, &log, &closer);
      std::lock_guard<std::mutex> l(mu);
      e = got;
      done = true;
      cv.notify_all();
    });
    bool hung = false;
    {
      std::unique_lock<std::mutex> l(mu);
      hung = !cv.wait_for(l, 120s, [&] { return done; });
    }
    if (hung) {
      int unblock = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      t.join();
      if (unblock >= 0) ::close(unblock);
    } else {
      t.join();
    }
    EXPECT_FALSE(hung);
    if (closer) closer->Close();
    if (reader >= 0) ::close(reader);
    EXPECT_TRUE(base::Is(e, *c.kind)) << (e ? e.Message() : "opened");
    if (e) {
      EXPECT_EQ(e.Message(), "журнал: " + path + ": " + c.kind->Message());
    }
    if (plant == "link") {
      EXPECT_EQ(readAll(target), big);
      EXPECT_EQ(base::QueryFile(path + ".1"), base::FileState::Missing);
    }
    if (plant == "dangling") {
      EXPECT_EQ(base::QueryFile(target), base::FileState::Missing);
    }
  }
}

// ---- small files ------------------------------------------------------------------------

// SipHash-2-4 gives the reference vectors (key 00..0f, message 00..len-1);
// the table variant 1-3 runs the same code with fewer rounds, so it is
// checked only to depend on every part of key and message.
TEST(SipHash, ReferenceVectorsAndKeying) {
  const base::HashKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  std::string msg;
  for (int i = 0; i < 64; ++i) msg.push_back(static_cast<char>(i));
  struct Case {
    size_t len;
    uint64_t want;
  };
  for (const Case& c : {Case{0, 0x726fdb47dd0e0e31ULL}, Case{1, 0x74f839c593dc67fdULL},
                        Case{8, 0x93f5f5799a932462ULL}, Case{15, 0xa129ca6149be45e5ULL}}) {
    EXPECT_EQ(base::SipHash24(key, std::string_view(msg).substr(0, c.len)), c.want) << c.len;
  }
  const std::string_view m = "0123456789abcdef0123456789abcdef";
  const uint64_t h = base::SipHash13(key, m);
  EXPECT_NE(h, base::SipHash24(key, m));
  EXPECT_NE(h, base::SipHash13({key.k0 ^ 1, key.k1}, m));
  EXPECT_NE(h, base::SipHash13({key.k0, key.k1 ^ 1}, m));
  EXPECT_NE(h, base::SipHash13(key, "0123456789abcdef0123456789abcdeg"));
  EXPECT_NE(base::SipHash13(key, std::string_view("a\0", 2)), base::SipHash13(key, "a"));
  // Prefixes hashed in one pass hash as they would alone.
  const std::string text = "a/bc/defghij/klmnopqrstuvw/xyz0123456789/";
  const std::vector<uint32_t> cuts = {0, 1, 4, 7, 8, 12, 16, 17, 26, 40};
  std::vector<uint64_t> got(cuts.size());
  EXPECT_EQ(base::SipHash13Prefixes(key, text, cuts.data(), cuts.size(), got.data()), base::SipHash13(key, text));
  for (size_t i = 0; i < cuts.size(); i++)
    EXPECT_EQ(got[i], base::SipHash13(key, std::string_view(text).substr(0, cuts[i]))) << cuts[i];
  for (size_t len : {0, 7, 8, 9, 16}) {
    std::string_view t = std::string_view(text).substr(0, len);
    EXPECT_EQ(base::SipHash13Prefixes(key, t, nullptr, 0, nullptr), base::SipHash13(key, t)) << len;
  }
  // The process key is drawn once and is not the zero key.
  const base::HashKey& p = base::ProcessHashKey();
  EXPECT_EQ(&p, &base::ProcessHashKey());
  EXPECT_TRUE(p.k0 != 0 || p.k1 != 0);
  const base::HashKey r = base::RandomHashKey();
  EXPECT_TRUE(r.k0 != p.k0 || r.k1 != p.k1);
}

TEST(Files, WriteFileAtomicReplacesWhole) {
  TempDir dir;
  const std::string path = dir / "deep/er/settings.json";
  ASSERT_FALSE(base::MkdirAll(base::DirName(path)));
  ASSERT_FALSE(base::WriteFileAtomic(path, "первый"));
  ASSERT_FALSE(base::WriteFileAtomic(path, "2"));
  EXPECT_EQ(readAll(path), "2");
  EXPECT_EQ(base::QueryFile(path + ".tmp"), base::FileState::Missing);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(base::DirName(path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Files, FailedWriteLeavesTheOldFile) {
  TempDir dir;
  const std::string path = dir / "settings.json";
  ASSERT_FALSE(base::WriteFileAtomic(path, "старое"));

  // A folder left at the temporary name is cleared and the write goes on.
  ASSERT_FALSE(base::MkdirAll(path + ".tmp/inner"));
  ASSERT_FALSE(base::WriteFileAtomic(path, "новое"));
  EXPECT_EQ(readAll(path), "новое");
  EXPECT_EQ(base::QueryFile(path + ".tmp"), base::FileState::Missing);

  // The rename fails (the target is a non-empty folder): the temporary file goes away.
  const std::string folder = dir / "busy";
  ASSERT_FALSE(base::MkdirAll(folder + "/inside"));
  base::Error e = base::WriteFileAtomic(folder, "x");
  ASSERT_TRUE(e);
  EXPECT_NE(base::ErrnoOf(e), 0);
  EXPECT_EQ(base::QueryFile(folder + ".tmp"), base::FileState::Missing);
  EXPECT_EQ(base::QueryFile(folder + "/inside"), base::FileState::Exists);
}

// The temporary sibling cannot be created in an immutable folder (root
// cannot bypass that either): the write fails and the old file stays.
TEST(Files, AWriteInAnImmutableFolderLeavesTheOldFile) {
  TempDir dir;
  const std::string path = dir / "settings.json";
  ASSERT_FALSE(base::WriteFileAtomic(path, "старое"));
  if (!testsupport::SetImmutable(dir.path(), true))
    GTEST_SKIP() << "no immutable attribute here (needs root and ext4 or alike)";
  base::Error e = base::WriteFileAtomic(path, "новое");
  EXPECT_TRUE(testsupport::SetImmutable(dir.path(), false));
  ASSERT_TRUE(e);
  EXPECT_EQ(base::ErrnoOf(e), EPERM);
  EXPECT_EQ(readAll(path), "старое");
  EXPECT_EQ(base::QueryFile(path + ".tmp"), base::FileState::Missing);
}

// Opening below a folder follows no link on the way, waits on no pipe and
// opens only a regular file.
TEST(Files, OpenFileBelowFollowsNothing) {
  TempDir dir, outside;
  ASSERT_FALSE(base::MkdirAll(dir / "a/b"));
  writeBytes(dir / "a/b/file", "inside");
  writeBytes(outside / "file", "outside");
  ASSERT_EQ(::symlink(outside.path().c_str(), (dir / "a/link").c_str()), 0);
  ASSERT_EQ(::symlink((outside / "file").c_str(), (dir / "a/b/flink").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "a/b/pipe").c_str(), 0644), 0);
  const int d = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(d, 0);
  base::File f;
  struct stat st;
  ASSERT_FALSE(base::OpenFileBelow(d, "a/b/file", "shown", &f, &st));
  EXPECT_EQ(st.st_size, 6);
  char buf[16];
  size_t n = 0;
  EXPECT_FALSE(f.Read(buf, sizeof buf, &n));
  EXPECT_EQ(std::string(buf, n), "inside");
  struct Case {
    const char* rel;
    int code;  // the errno, or 0 for ErrNotRegular
  };
  for (const Case& c : {Case{"a/link/file", ENOTDIR}, Case{"a/b/flink", ELOOP}, Case{"a/b/pipe", 0}, Case{"a/b", 0},
                        Case{"a/../a/b/file", EINVAL}, Case{"a/b/none", ENOENT}, Case{"a/b/file/x", ENOTDIR}}) {
    base::Error e = base::OpenFileBelow(d, c.rel, "shown", &f, &st);
    ASSERT_TRUE(e) << c.rel;
    if (c.code == 0) {
      EXPECT_TRUE(base::Is(e, base::ErrNotRegular)) << c.rel << ": " << e.Message();
    } else {
      EXPECT_EQ(base::ErrnoOf(e), c.code) << c.rel << ": " << e.Message();
    }
  }
  ::close(d);
}

TEST(Files, QueryMkdirAndPaths) {
  TempDir dir;
  writeBytes(dir / "file", "x");
  EXPECT_EQ(base::QueryFile(dir / "file"), base::FileState::Exists);
  EXPECT_EQ(base::QueryFile(dir / "missing"), base::FileState::Missing);
  EXPECT_EQ(base::QueryFile(dir / "file/below"), base::FileState::Missing);
  EXPECT_TRUE(base::Is(base::MkdirAll(dir / "file/below"), base::ErrNotExist));  // ENOTDIR
  EXPECT_FALSE(base::MkdirAll(dir / "a//b/c/"));
  EXPECT_EQ(base::QueryFile(dir / "a/b/c"), base::FileState::Exists);
  std::string out = "остаток";
  EXPECT_TRUE(base::ReadFile(dir / "a", &out));  // a folder

  EXPECT_EQ(base::DirName("/a/b/c"), "/a/b");
  EXPECT_EQ(base::DirName("/a"), "/");
  EXPECT_EQ(base::DirName("name"), ".");
  EXPECT_EQ(base::JoinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(base::JoinPath("/a", "b"), "/a/b");
  EXPECT_EQ(base::JoinPath("", "b"), "b");
}

// Both readers read to the end however many reads it takes; the small one
// refuses a file past its limit and leaves nothing behind.
TEST(Files, ReadWholeAndSmallFiles) {
  TempDir dir;
  struct Case {
    size_t size;
    size_t limit;
    bool tooLarge;
  };
  const Case cases[] = {
      {0, 0, false},         {1, 1, false},          {1, 0, true},           {65535, 65536, false},
      {65536, 65536, false}, {65537, 65536, true},   {200000, 200000, false}, {200000, 199999, true},
      {200000, 70000, true}, {200000, 1 << 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes, limit " << c.limit);
    std::string data(c.size, '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>('a' + i % 23);
    const std::string path = dir / "f";
    writeBytes(path, data);
    std::string whole = "остаток";
    EXPECT_FALSE(base::ReadFile(path, &whole));
    EXPECT_EQ(whole, data);
    std::string small = "остаток";
    base::Error e = base::ReadSmallFile(path, c.limit, &small);
    if (c.tooLarge) {
      EXPECT_TRUE(base::Is(e, base::ErrFileTooLarge)) << e.Message();
      EXPECT_EQ(small, "");
    } else {
      EXPECT_FALSE(e) << e.Message();
      EXPECT_EQ(small, data);
    }
  }
  std::string out;
  EXPECT_TRUE(base::Is(base::ReadSmallFile(dir.path(), 10, &out), base::ErrNotRegular));
  EXPECT_TRUE(base::Is(base::ReadSmallFile(dir / "missing", 10, &out), base::ErrNotExist));
}

// What another user planted while the folder was open to all (a file of
// theirs, one they keep a second name for, a link into their own folder,
// a folder of theirs) is never used as the application's own: the readers
// and openers of its files refuse it, and so does the making of its
// folders. The user's own file and folder, and ones made afresh, are fine.
// With `byAnother`, only what another user made (root only): else the rest.
void expectNotTheApplicationsOwn(bool byAnother) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);  // the folder as a loose data folder
  const std::string theirs = dir / "theirs";
  ASSERT_FALSE(base::MkdirAll(theirs));
  ASSERT_FALSE(base::WriteFileAtomic(theirs + "/file", "their text", 0666));
  ASSERT_FALSE(base::WriteFileAtomic(dir / "mine", "my text"));
  ASSERT_FALSE(base::WriteFileAtomic(dir / "linked", "my text"));
  ASSERT_EQ(::link((dir / "linked").c_str(), (dir / "second-name").c_str()), 0);
  ASSERT_EQ(::symlink((theirs + "/file").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink(theirs.c_str(), (dir / "folder-link").c_str()), 0);
  if (byAnother) {
    // Made by another user: a file of theirs, one with a name of theirs
    // beside it, a folder of theirs.
    ASSERT_TRUE(testsupport::GiveToUnprivileged(theirs));
    ASSERT_TRUE(testsupport::GiveToUnprivileged(theirs + "/file"));
    ASSERT_EQ(testsupport::RunUnprivileged([&] {
                for (const char* name : {"planted", "planted-linked"})
                  if (base::WriteFileAtomic(dir / name, "their text", 0666)) return 1;
                if (::link((dir / "planted-linked").c_str(), (theirs + "/keep").c_str()) != 0) return 2;
                return ::mkdir((dir / "their-folder").c_str(), 0777) == 0 ? 0 : 3;
              }),
              0);
  }
  struct {
    const char* name;
    const base::Error* why;  // null: its own
    bool rootOnly;
  } files[] = {
      {"mine", nullptr, false},          {"linked", &base::ErrNotOwn, false},
      {"link", &base::ErrLinkRefused, false}, {"planted", &base::ErrNotOwn, true},
      {"planted-linked", &base::ErrNotOwn, true},
  };
  for (const auto& c : files) {
    if (c.rootOnly != byAnother) continue;
    SCOPED_TRACE(c.name);
    const std::string path = dir / c.name;
    std::string got;
    base::Error e = base::ReadSmallFile(path, 1024, &got);
    int fd = -1;
    base::Error opened = base::OpenOwnFile(path, O_WRONLY | O_APPEND, 0, &fd);
    if (fd >= 0) ::close(fd);
    if (!c.why) {
      EXPECT_FALSE(e) << e.Message();
      EXPECT_EQ(got, "my text");
      EXPECT_FALSE(opened) << opened.Message();
      continue;
    }
    for (const base::Error& err : {e, opened}) {
      EXPECT_TRUE(base::Is(err, *c.why)) << (err ? err.Message() : "used");
      EXPECT_EQ(err.Message().rfind(path + ": ", 0), 0u) << err.Message();
    }
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(got, "");
  }

  // The user's own folders from an earlier, looser time: one others could
  // write in (and leave their links in), one they could only read.
  for (const auto& [name, mode] : {std::pair{"open-to-all", 0777}, std::pair{"readable", 0755}}) {
    ASSERT_FALSE(base::MkdirAll(dir / name));
    ASSERT_EQ(::chmod((dir / name).c_str(), mode), 0);
  }
  struct {
    const char* name;
    const base::Error* why;
    bool rootOnly;
  } folders[] = {
      {"new/below", nullptr, false},
      {"new", nullptr, false},
      {"readable", nullptr, false},
      {"folder-link", &base::ErrLinkRefused, false},
      {"their-folder", &base::ErrNotOwn, true},
      {"open-to-all", &base::ErrOpenToOthers, false},
  };
  for (const auto& c : folders) {
    if (c.rootOnly != byAnother) continue;
    SCOPED_TRACE(c.name);
    base::Error e = base::MkdirOwn(dir / c.name);
    if (!c.why) {
      EXPECT_FALSE(e) << e.Message();
      struct stat st;
      ASSERT_EQ(::lstat((dir / c.name).c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      continue;
    }
    EXPECT_TRUE(base::Is(e, *c.why)) << (e ? e.Message() : "used");
  }
  EXPECT_EQ(base::MkdirOwn(dir / "open-to-all").Message(),
            dir / "open-to-all" + ": " + base::ErrOpenToOthers.Message() + " (права 0777)");
  EXPECT_EQ(base::ErrnoOf(base::MkdirOwn(dir / "mine")), ENOTDIR);
}

TEST(Files, WhatAnotherUserPlantedIsNotTheApplicationsOwn) { expectNotTheApplicationsOwn(false); }

TEST(Files, WhatAnotherUserMadeIsNotTheApplicationsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "without root no other user can plant anything";
  expectNotTheApplicationsOwn(true);
}

// A chain of folders far deeper than a path can name goes whole, with the
// process held to a few descriptors more than it had: the removal keeps one
// folder open, not one per level, and does not recurse per level.
TEST(Files, RemoveTreeOfADeepChainHoldsFewDescriptors) {
  for (const int levels : {1100, 20000}) {
    SCOPED_TRACE(levels);
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "tree").c_str(), 0755), 0);
    ASSERT_TRUE(testsupport::MakeChain(dir / "tree", levels));
    const int parent = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(parent, 0);
    base::Error err;
    {
      testsupport::DescriptorHeadroom limit(8);
      ASSERT_TRUE(limit.ok());
      err = base::RemoveTree(parent, "tree", dir / "tree");
    }
    ::close(parent);
    EXPECT_FALSE(err) << err.Message().substr(0, 300);
    EXPECT_NE(::access((dir / "tree").c_str(), F_OK), 0);
  }
}

// Links go as names, their targets stay; a folder that denies its owner
// everything is opened up and emptied. Run as an unprivileged user, for whom
// modes count.
TEST(Files, RemoveTreeRemovesWhatItCanAndFollowsNoLink) {
  TempDir dir;
  const std::string tree = dir / "tree", outside = dir / "outside";
  for (const std::string& d : {tree + "/sub/locked", outside}) ASSERT_FALSE(base::MkdirAll(d, 0755));
  testsupport::WriteFile(tree + "/a.bin", "a");
  testsupport::WriteFile(tree + "/sub/b.bin", "b");
  testsupport::WriteFile(tree + "/sub/locked/c.bin", "c");
  testsupport::WriteFile(outside + "/keep.txt", "keep");
  ASSERT_EQ(::symlink(outside.c_str(), (tree + "/link-dir").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/keep.txt").c_str(), (tree + "/link-file").c_str()), 0);
  testsupport::WriteFile(dir / "file", "f");
  for (const std::string& p : {dir.path(), tree, tree + "/a.bin", tree + "/sub", tree + "/sub/b.bin",
                               tree + "/sub/locked", tree + "/sub/locked/c.bin", tree + "/link-dir",
                               tree + "/link-file", dir / "file"})
    ASSERT_TRUE(testsupport::GiveToUnprivileged(p)) << p;
  ASSERT_EQ(::chmod((tree + "/sub/locked").c_str(), 0), 0);
  const int rc = testsupport::RunUnprivileged([&] {
    const int parent = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) return 1;
    const bool missing = !base::RemoveTree(parent, "missing", dir / "missing");
    const bool file = !base::RemoveTree(parent, "file", dir / "file");
    base::Error e = base::RemoveTree(parent, "tree", tree);
    ::close(parent);
    if (!missing || !file) return 2;
    return e ? 3 : 0;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_NE(::access((dir / "file").c_str(), F_OK), 0);
  EXPECT_NE(::access(tree.c_str(), F_OK), 0);
  EXPECT_EQ(testsupport::ReadFile(outside + "/keep.txt"), "keep");

  // A folder the caller counts as a link goes as a name, its content with it
  // or not at all: here it is not empty.
  ASSERT_FALSE(base::MkdirAll(dir / "junction/x", 0755));
  base::Error e = base::RemoveTree(AT_FDCWD, dir / "junction", dir / "junction",
                                   [](const struct stat& st) { return S_ISDIR(st.st_mode); });
  EXPECT_EQ(base::ErrnoOf(e), ENOTEMPTY) << e.Message();
  EXPECT_EQ(::access((dir / "junction/x").c_str(), F_OK), 0);
}

// An entry that cannot be removed (root's, to the unprivileged user the
// removal runs as) is the failure named, and only it and the folders above
// it stay; what is beside them goes.
TEST(Files, RemoveTreeNamesWhatItCannotRemove) {
  if (::geteuid() != 0) GTEST_SKIP() << "without root no entry of another user's can stand in the tree";
  TempDir dir;
  const std::string tree = dir / "tree";
  for (const std::string& d : {tree + "/sub", tree + "/stuck"}) ASSERT_FALSE(base::MkdirAll(d, 0755));
  testsupport::WriteFile(tree + "/a.bin", "a");
  testsupport::WriteFile(tree + "/sub/b.bin", "b");
  testsupport::WriteFile(tree + "/stuck/s.bin", "s");
  for (const std::string& p : {dir.path(), tree, tree + "/a.bin", tree + "/sub", tree + "/sub/b.bin"})
    ASSERT_TRUE(testsupport::GiveToUnprivileged(p)) << p;
  const int rc = testsupport::RunUnprivileged([&] {
    base::Error e = base::RemoveTree(AT_FDCWD, tree, tree);
    return base::ErrnoOf(e) == EACCES && e.Message() == "remove " + tree + "/stuck/s.bin: permission denied" ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
  for (const char* gone : {"a.bin", "sub"}) EXPECT_NE(::access((tree + "/" + gone).c_str(), F_OK), 0) << gone;
  EXPECT_EQ(testsupport::ReadFile(tree + "/stuck/s.bin"), "s");
}


// The removal stays on the file system of the folder it removes, as
// "rm -r --one-file-system" does: a folder of another one (a tmpfs; a bind
// mount of a folder of the same device, which only its mount tells apart)
// is not entered and is the failure named. What it holds stays, and so do
// the folders above it; everything else goes. So it is whichever way the
// system tells the mount.
TEST(Files, RemoveTreeStaysOnItsFileSystem) {
  for (const auto& way : testsupport::kMountWayCases)
  for (const bool bind : {true, false}) {
    SCOPED_TRACE(way.name);
    SCOPED_TRACE(bind ? "bind" : "tmpfs");
    testsupport::WithheldWays withheld(way.withheld);
    TempDir dir;
    const std::string tree = dir / "tree", mnt = tree + "/sub/cloud", outside = dir / "outside";
    ASSERT_FALSE(base::MkdirAll(mnt, 0755));
    ASSERT_FALSE(base::MkdirAll(outside, 0755));
    testsupport::WriteFile(tree + "/a.bin", "a");
    testsupport::WriteFile(tree + "/sub/b.bin", "b");
    const std::string why = testsupport::InPrivateMounts([&] {
      ASSERT_EQ(testsupport::MountOver(mnt, bind ? outside : ""), 0);
      testsupport::WriteFile(mnt + "/keep.txt", "keep");
      ASSERT_FALSE(base::MkdirAll(mnt + "/inner", 0700));
      const mode_t mode = 0750;
      ASSERT_EQ(::chmod(mnt.c_str(), mode), 0);
      base::Error e = base::RemoveTree(AT_FDCWD, tree, tree);
      EXPECT_TRUE(base::Is(e, base::ErrOtherFileSystem)) << e.Message();
      EXPECT_EQ(e.Message(), mnt + ": " + base::ErrOtherFileSystem.Message());
      EXPECT_EQ(testsupport::ReadFile(mnt + "/keep.txt"), "keep");
      EXPECT_EQ(::access((mnt + "/inner").c_str(), F_OK), 0);
      struct stat st {};
      EXPECT_EQ(::lstat(mnt.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, mode);
      for (const char* gone : {"/a.bin", "/sub/b.bin"})
        EXPECT_NE(::access((tree + gone).c_str(), F_OK), 0) << gone;
      EXPECT_EQ(::umount2(mnt.c_str(), MNT_DETACH), 0);
    });
    if (!why.empty()) GTEST_SKIP() << "no mount namespace of its own: " << why;
    if (bind) {
      EXPECT_EQ(testsupport::ReadFile(outside + "/keep.txt"), "keep");
    }
    // With the mount gone the removal finishes.
    EXPECT_FALSE(base::RemoveTree(AT_FDCWD, tree, tree));
    EXPECT_NE(::access(tree.c_str(), F_OK), 0);
  }
}

// Each way alone tells a folder's mount as statx does, for a folder named in
// the one open and for the open one itself; with none, the mount is not told
// (and a file's is not asked for where statx gives none), and so a removal
// enters no folder below the one it removes, though it lies on the same file
// system.
TEST(Files, StatAtTellsAFoldersMountEachWay) {
  TempDir dir;
  const std::string mnt = dir / "tree/mnt", plain = dir / "plain";
  ASSERT_FALSE(base::MkdirAll(mnt, 0755));
  ASSERT_FALSE(base::MkdirAll(dir / "outside", 0755));
  ASSERT_FALSE(base::MkdirAll(plain + "/inner", 0755));
  testsupport::WriteFile(dir / "tree/f", "f");
  testsupport::WriteFile(plain + "/inner/keep.txt", "keep");
  const std::string why = testsupport::InPrivateMounts([&] {
    ASSERT_EQ(testsupport::MountOver(mnt, dir / "outside"), 0);
    const int tree = ::open((dir / "tree").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(tree, 0);
    struct stat st;
    base::FileSystem own, mounted, file;
    ASSERT_EQ(base::StatAt(tree, "", &st, &own), 0);
    ASSERT_EQ(base::StatAt(tree, "mnt", &st, &mounted), 0);
    ASSERT_TRUE(own.told && mounted.told);
    EXPECT_EQ(own.dev, mounted.dev);
    EXPECT_NE(own.mount, mounted.mount);
    const unsigned all = base::kWayStatxMount | base::kWayFileHandle | base::kWayFdinfo;
    struct {
      const char* name;
      unsigned withheld;
      bool told;
    } cases[] = {
        {"statx", base::kWayFileHandle | base::kWayFdinfo, true},
        {"the file handle", base::kWayStatxMount | base::kWayFdinfo, true},
        {"the file handle, no statx", base::kWayStatx | base::kWayFdinfo, true},
        {"fdinfo", base::kWayStatxMount | base::kWayFileHandle, true},
        {"fdinfo, no statx", base::kWayStatx | base::kWayFileHandle, true},
        {"none", all, false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      testsupport::WithheldWays withheld(c.withheld);
      base::FileSystem a, b;
      ASSERT_EQ(base::StatAt(tree, "", &st, &a), 0);
      ASSERT_EQ(base::StatAt(tree, "mnt", &st, &b), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(a.told, c.told);
      EXPECT_EQ(b.told, c.told);
      if (c.told) {
        EXPECT_TRUE(a == own);
        EXPECT_TRUE(b == mounted);
      } else {
        base::Error e = base::RemoveTree(AT_FDCWD, plain, plain);
        EXPECT_TRUE(base::Is(e, base::ErrMountUnknown)) << e.Message();
        EXPECT_EQ(e.Message(), plain + "/inner: " + base::ErrMountUnknown.Message());
        EXPECT_EQ(testsupport::ReadFile(plain + "/inner/keep.txt"), "keep");
      }
    }
    testsupport::WithheldWays withheld(all);
    ASSERT_EQ(base::StatAt(tree, "f", &st, &file), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_FALSE(file.told);
    ::close(tree);
    EXPECT_EQ(::umount2(mnt.c_str(), MNT_DETACH), 0);
  });
  if (!why.empty()) GTEST_SKIP() << "no mount namespace of its own: " << why;
}

// Where no way tells a folder's mount, the removal crosses into no folder
// below the one it removes: it may be a mount point. Each is the failure
// named, and stays with what it holds; the files beside them go.
TEST(Files, RemoveTreeCrossesNoFolderWhoseMountIsNotTold) {
  TempDir dir;
  const std::string tree = dir / "tree", mnt = tree + "/sub/cloud";
  ASSERT_FALSE(base::MkdirAll(mnt, 0755));
  ASSERT_FALSE(base::MkdirAll(dir / "outside", 0755));
  testsupport::WriteFile(tree + "/a.bin", "a");
  testsupport::WriteFile(tree + "/sub/b.bin", "b");
  const std::string why = testsupport::InPrivateMounts([&] {
    ASSERT_EQ(testsupport::MountOver(mnt, dir / "outside"), 0);
    testsupport::WriteFile(mnt + "/keep.txt", "keep");
    {
      testsupport::WithheldWays withheld(base::kWayStatxMount | base::kWayFileHandle | base::kWayFdinfo);
      base::Error e = base::RemoveTree(AT_FDCWD, tree, tree);
      EXPECT_TRUE(base::Is(e, base::ErrMountUnknown)) << e.Message();
      EXPECT_EQ(e.Message(), tree + "/sub: " + base::ErrMountUnknown.Message());
    }
    EXPECT_NE(::access((tree + "/a.bin").c_str(), F_OK), 0);
    EXPECT_EQ(testsupport::ReadFile(tree + "/sub/b.bin"), "b");
    EXPECT_EQ(testsupport::ReadFile(mnt + "/keep.txt"), "keep");
    EXPECT_EQ(::umount2(mnt.c_str(), MNT_DETACH), 0);
  });
  if (!why.empty()) GTEST_SKIP() << "no mount namespace of its own: " << why;
  EXPECT_EQ(testsupport::ReadFile(dir / "outside/keep.txt"), "keep");
}

// A mount placed over a folder the removal must open up to its owner, after
// it looked at the folder and before it changed the mode, is left as it is:
// its mode unchanged, what it holds kept, and it is the failure named. The
// look is the deterministic moment, through the link test. So for a folder
// in the tree and for the tree itself.
TEST(Files, RemoveTreeChangesNoModeThroughAMountThatAppears) {
  static ino_t trigger;
  static std::string at, from;
  static int mounted;
  for (const bool self : {false, true}) {
    SCOPED_TRACE(self ? "the tree" : "a folder in it");
    TempDir dir;
    const std::string tree = dir / "tree", outside = dir / "outside";
    ASSERT_FALSE(base::MkdirAll(tree + "/locked", 0755));
    ASSERT_FALSE(base::MkdirAll(outside, 0755));
    testsupport::WriteFile(tree + "/locked/a.bin", "a");
    testsupport::WriteFile(outside + "/keep.txt", "keep");
    at = self ? tree : tree + "/locked";
    from = outside;
    mounted = -1;
    struct stat st {};
    ASSERT_EQ(::lstat(at.c_str(), &st), 0);
    trigger = st.st_ino;
    for (const std::string& d : {tree + "/locked", tree, outside}) ASSERT_EQ(::chmod(d.c_str(), 0555), 0);
    const std::string why = testsupport::InPrivateMounts([&] {
      base::Error e = base::RemoveTree(AT_FDCWD, tree, tree, [](const struct stat& s) {
        if (s.st_ino == trigger && mounted < 0) mounted = testsupport::MountOver(at, from);
        return S_ISLNK(s.st_mode);
      });
      ASSERT_EQ(mounted, 0);
      EXPECT_TRUE(base::Is(e, base::ErrOtherFileSystem)) << e.Message();
      EXPECT_EQ(e.Message(), at + ": " + base::ErrOtherFileSystem.Message());
      struct stat now {};
      EXPECT_EQ(::lstat(at.c_str(), &now), 0);
      EXPECT_EQ(now.st_mode & 07777, 0555u);
      EXPECT_EQ(testsupport::ReadFile(at + "/keep.txt"), "keep");
      EXPECT_EQ(::umount2(at.c_str(), MNT_DETACH), 0);
    });
    if (!why.empty()) GTEST_SKIP() << "no mount namespace of its own: " << why;
    struct stat now {};
    ASSERT_EQ(::lstat(outside.c_str(), &now), 0);
    EXPECT_EQ(now.st_mode & 07777, 0555u);
    EXPECT_EQ(testsupport::ReadFile(outside + "/keep.txt"), "keep");
    ASSERT_EQ(::chmod(outside.c_str(), 0755), 0);
    EXPECT_FALSE(base::RemoveTree(AT_FDCWD, tree, tree));
    EXPECT_NE(::access(tree.c_str(), F_OK), 0);
  }
}

// The descriptor's own mode changes through an O_PATH descriptor (the only
// one a folder that denies its owner reading gives) each way the system
// has, and the change says which way it took: fchmodat2 where the kernel
// has it, else its name in /proc; with neither, it is refused as not
// supported and the mode stays. A descriptor opened for reading needs
// neither (fchmod).
TEST(Files, ChangeModeThroughAPathDescriptor) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "d").c_str(), 0), 0);
  const int fd = ::open((dir / "d").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Whether this kernel has fchmodat2 (Linux 6.6): asked of the folder by its path.
#ifndef SYS_fchmodat2
  constexpr long SYS_fchmodat2 = 452;
#endif
  const bool fchmodat2 = ::syscall(SYS_fchmodat2, AT_FDCWD, (dir / "d").c_str(), 0, 0) == 0 || errno != ENOSYS;
  const unsigned proc = base::kWayProcFd, at2 = base::kWayFchmodat2;
  struct {
    unsigned withheld;
    bool readable;  // through a descriptor opened for reading
    int rc;
    base::ModeWay way;
  } rows[] = {
      {0, false, 0, fchmodat2 ? base::ModeWay::Fchmodat2 : base::ModeWay::ProcFd},
      {proc, false, fchmodat2 ? 0 : EOPNOTSUPP, fchmodat2 ? base::ModeWay::Fchmodat2 : base::ModeWay::None},
      {at2, false, 0, base::ModeWay::ProcFd},
      {at2 | proc, false, EOPNOTSUPP, base::ModeWay::None},
      {at2 | proc, true, 0, base::ModeWay::Fchmod},
  };
  mode_t mode = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << "withheld " << r.withheld << (r.readable ? ", readable" : ""));
    const mode_t before = mode;
    mode = mode == 0700 ? 0500 : 0700;
    const int via = r.readable ? ::open((dir / "d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : fd;
    ASSERT_GE(via, 0);
    base::ModeWay took = base::ModeWay::Fchmod;
    int rc;
    {
      testsupport::WithheldWays w(r.withheld);
      rc = base::ChangeMode(via, mode, &took);
    }
    if (via != fd) ::close(via);
    EXPECT_EQ(rc, r.rc);
    EXPECT_EQ(static_cast<int>(took), static_cast<int>(r.way));
    if (rc != 0) mode = before;
    struct stat st {};
    ASSERT_EQ(::lstat((dir / "d").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
  ::close(fd);
}

// An immutable folder's mode cannot be changed by anyone: the refusal is
// told as its own (EPERM), whether /proc is there or not; only where no way
// is left to even ask is it told as not supported.
TEST(Files, ChangeModeOfAnImmutableFolderIsRefusedAsSuch) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "d").c_str(), 0700), 0);
  if (!testsupport::SetImmutable(dir / "d", true)) GTEST_SKIP() << "no immutable folders here (root and a file system that keeps them)";
  const int fd = ::open((dir / "d").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (const auto& [withheld, rc] : {std::pair{0u, EPERM}, std::pair{unsigned{base::kWayProcFd}, EPERM},
                                     std::pair{base::kWayProcFd | base::kWayFchmodat2, EOPNOTSUPP}}) {
    SCOPED_TRACE(withheld);
    testsupport::WithheldWays w(withheld);
    EXPECT_EQ(base::ChangeMode(fd, 0500), rc);
  }
  ::close(fd);
  EXPECT_TRUE(testsupport::SetImmutable(dir / "d", false));
  struct stat st {};
  ASSERT_EQ(::lstat((dir / "d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// A removal within a bound stops there: once the entries it may look at,
// all its removals told, are used up (the rest stays, and a second removal
// given the same bound stops at once), below the depth it may go (the
// folders down there stay, all else goes), and at a folder of another
// user's, which it does not enter to empty even where it could (one of
// theirs that is empty goes). Run as an unprivileged user; another user's
// folders are root's, so that part needs root.
TEST(Files, RemoveTreeWithinABoundStopsThere) {
  const bool root = ::geteuid() == 0;
  TempDir dir;
  ASSERT_TRUE(testsupport::GiveToUnprivileged(dir.path()));
  // As the unprivileged user: a folder of `files` files, and a chain.
  ASSERT_EQ(testsupport::RunUnprivileged([&] {
              for (const char* f : {"many", "deep", "second", "mine"})
                if (::mkdir((dir / f).c_str(), 0700) != 0) return 1;
              for (int n = 0; n < 50; n++)
                if (::close(::open((dir / "many/" + std::to_string(n)).c_str(), O_CREAT | O_WRONLY, 0600)) != 0) return 2;
              return testsupport::MakeChain(dir / "deep", 10) ? 0 : 3;
            }),
            0);
  if (root) {
    // Root's, open to all (so that they could be emptied): one with something
    // in it, at the top and in a folder of the user's, and an empty one.
    for (const char* f : {"theirs", "theirs/inside", "mine/theirs", "mine/theirs/inside", "empty"}) {
      ASSERT_EQ(::mkdir((dir / f).c_str(), 0777), 0);
      ASSERT_EQ(::chmod((dir / f).c_str(), 0777), 0);
    }
  }
  const int rc = testsupport::RunUnprivileged([&] {
    const int parent = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) return 1;
    // 30 of the 51 entries (the folder too), then nothing of the second.
    base::RemovalBound few{30, 64, 0};
    base::Error many = base::RemoveTreeWithin(parent, "many", dir / "many", &few);
    base::Error second = base::RemoveTreeWithin(parent, "second", dir / "second", &few);
    if (!base::Is(many, base::ErrRemovalBound) || few.looked != 30) return 2;
    if (!base::Is(second, base::ErrRemovalBound) || few.looked != 30) return 3;
    // Three levels below the top, of ten.
    base::RemovalBound shallow{1000, 3, 0};
    base::Error deep = base::RemoveTreeWithin(parent, "deep", dir / "deep", &shallow);
    if (!base::Is(deep, base::ErrRemovalBound) ||
        deep.Message() != dir / "deep/d/d/d/d: " + base::ErrRemovalBound.Message() + " (глубже 3 уровней)")
      return 4;
    if (root) {
      base::RemovalBound all{1000, 64, 0};
      base::Error theirs = base::RemoveTreeWithin(parent, "theirs", dir / "theirs", &all);
      if (!base::Is(theirs, base::ErrNotOwn) || all.looked != 1) return 5;
      if (base::RemoveTreeWithin(parent, "empty", dir / "empty", &all)) return 6;
      base::Error below = base::RemoveTreeWithin(parent, "mine", dir / "mine", &all);
      if (!base::Is(below, base::ErrNotOwn) || all.looked != 4) return 7;
    }
    ::close(parent);
    return 0;
  });
  ASSERT_EQ(rc, 0);
  size_t left = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "many")) left++;
  EXPECT_EQ(left, 21u);
  EXPECT_TRUE(fs::is_directory(dir / "second"));
  EXPECT_TRUE(fs::is_directory(dir / "deep/d/d/d/d/d/d/d/d/d/d"));
  EXPECT_FALSE(fs::exists(dir / "deep/f"));
  EXPECT_FALSE(fs::exists(dir / "deep/d/d/f"));
  EXPECT_TRUE(fs::exists(dir / "deep/d/d/d/d/f"));
  if (root) {
    EXPECT_TRUE(fs::is_directory(dir / "theirs/inside"));
    EXPECT_TRUE(fs::is_directory(dir / "mine/theirs/inside"));
    EXPECT_FALSE(fs::exists(dir / "empty"));
  }
}

// A path past a few hundred bytes is shown by its start and its end, cut
// between characters; a removal that meets a mount deep in a chain names it
// so, in a message of a few hundred bytes rather than the whole path.
TEST(Files, LongPathsAreShownByTheirStartAndEnd) {
  EXPECT_EQ(base::ShownPath("/a/b"), "/a/b");
  const std::string exact(400, 'x');
  EXPECT_EQ(base::ShownPath(exact), exact);
  for (const std::string& unit : {std::string("d/"), std::string("я/"), std::string("€")}) {
    SCOPED_TRACE(unit);
    std::string p = "/start";
    while (p.size() < 5000) p += unit;
    p += "/end";
    const std::string s = base::ShownPath(p);
    EXPECT_LE(s.size(), 400u);
    EXPECT_TRUE(base::ValidUTF8(s)) << s;
    EXPECT_TRUE(s.starts_with("/start")) << s;
    EXPECT_TRUE(s.ends_with("/end")) << s;
    EXPECT_NE(s.find("…"), std::string::npos) << s;
  }

  TempDir dir;
  constexpr int kLevels = 1000;
  const std::string tree = dir / "tree";
  ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
  ASSERT_TRUE(testsupport::MakeChain(tree, kLevels));
  std::string bottom = tree;
  for (int i = 0; i < kLevels; i++) bottom += "/d";
  const std::string why = testsupport::InPrivateMounts([&] {
    ASSERT_EQ(testsupport::MountOver(bottom, ""), 0);
    base::Error e = base::RemoveTree(AT_FDCWD, tree, tree);
    EXPECT_TRUE(base::Is(e, base::ErrOtherFileSystem)) << e.Message().substr(0, 300);
    const std::string tail = ": " + base::ErrOtherFileSystem.Message();
    EXPECT_LE(e.Message().size(), 400 + tail.size());
    EXPECT_EQ(e.Message(), base::ShownPath(bottom) + tail);
    EXPECT_TRUE(e.Message().starts_with(tree)) << e.Message();
    EXPECT_EQ(::umount2(bottom.c_str(), MNT_DETACH), 0);
  });
  if (!why.empty()) GTEST_SKIP() << "no mount namespace of its own: " << why;
  EXPECT_FALSE(base::RemoveTree(AT_FDCWD, tree, tree));
}

// A long path whose names are not UTF-8 (a DOS code page's Cyrillic, every
// byte of which UTF-8 reads as a continuation) keeps its start and its end
// as any other: the cut moves at most three bytes.
TEST(Files, ALongPathNotInUTF8KeepsItsStartAndEnd) {
  const std::string cp866 = "\x88\x83\x90\x80";  // "ИГРА" in code page 866
  std::string first, last;
  while (first.size() < 240) first += cp866;
  while (last.size() < 200) last += cp866;
  for (const std::string& p : {"/home/u/Games/games/x-7/" + last + "/" + last,
                               "/" + first + "/saves/" + last}) {
    SCOPED_TRACE(p.size());
    ASSERT_GT(p.size(), 400u);
    const std::string s = base::ShownPath(p);
    EXPECT_LE(s.size(), 400u);
    const size_t dots = s.find("…");
    ASSERT_NE(dots, std::string::npos);
    EXPECT_GE(dots, 177u) << "the start is cut to " << dots << " bytes";
    EXPECT_GE(s.size() - dots - 3, 177u) << "the end is cut to " << s.size() - dots - 3 << " bytes";
    EXPECT_EQ(s.substr(0, dots), p.substr(0, dots));
    EXPECT_TRUE(p.ends_with(s.substr(dots + 3)));
  }
}

// A folder moved away while it is being emptied stops the removal, which
// names the folder that moved; what moved out stays where it went.
TEST(Files, RemoveTreeNamesTheFolderThatMoved) {
  TempDir dir;
  const std::string tree = dir / "tree";
  ASSERT_FALSE(base::MkdirAll(tree + "/a/b/c", 0755));
  ASSERT_FALSE(base::MkdirAll(dir / "elsewhere", 0755));
  // The removal looks at c from inside b, and b then moves out from under
  // it: the look is the deterministic moment, through the link test.
  static ino_t trigger;
  static std::string from, to;
  struct stat st {};
  ASSERT_EQ(::lstat((tree + "/a/b/c").c_str(), &st), 0);
  trigger = st.st_ino;
  from = tree + "/a/b";
  to = dir / "elsewhere/b";
  base::Error e = base::RemoveTree(AT_FDCWD, tree, tree, [](const struct stat& s) {
    if (s.st_ino == trigger) ::rename(from.c_str(), to.c_str());
    return S_ISLNK(s.st_mode);
  });
  EXPECT_TRUE(base::Is(e, base::ErrFolderMoved)) << e.Message();
  EXPECT_EQ(e.Message(), tree + "/a/b: " + base::ErrFolderMoved.Message());
  EXPECT_EQ(::access((tree + "/a").c_str(), F_OK), 0);
  EXPECT_EQ(::access((dir / "elsewhere/b").c_str(), F_OK), 0);
}

}  // namespace
