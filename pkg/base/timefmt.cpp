/*
 * Converts between RFC 3339 text and Time, which holds UTC seconds, nanoseconds and a display
 * offset. Formatting adds the offset, splits the sum into days and seconds of the day and turns
 * the days into a date. Parsing checks the text first, then goes the other way and subtracts the
 * offset. Durations are printed on their own path, in integer arithmetic alone.
 */
#include "pkg/base/timefmt.h"

#include <cstdio>
#include <ctime>

#include "pkg/base/format.h"

namespace base {

namespace {

// Days from 1970-01-01 to y-m-d in the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day comes last, where it shifts no other month.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are moved down by 399 to land in the right
  // 400-year era: -1 gives era -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and 719468 is the count from 0000-03-01 to 1970-01-01, so 1970-01-01
  // itself gives 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days passed so far, so that dividing by 365 gives the year of the era, 0 to
  // 399, even on the era's last day.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yy + (*m <= 2);
}

// Rounds down where plain division rounds toward zero: for -1 and 86400 it gives -1, which leaves
// second 86399 of the day before 1970.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::string format(const Time& t, int fracDigits /* -1: as needed */) {
  int64_t local = t.Unix() + t.Offset();
  int64_t days = floorDiv(local, 86400);
  int64_t secs = local - days * 86400;
  int64_t y;
  unsigned mo, d;
  civilFromDays(days, &y, &mo, &d);
  char buf[80];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(y), mo,
                        d, static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                        static_cast<int>(secs % 60));
  std::string out(buf, static_cast<size_t>(n));
  if (fracDigits == 3) {
    // Milliseconds are cut, not rounded, so 999999999 ns prints as .999 and never carries into the
    // seconds already written.
    std::snprintf(buf, sizeof buf, ".%03d", t.Nanos() / 1000000);
    out += buf;
  } else if (t.Nanos() != 0) {
    // Nine padded digits keep the place value before trailing zeros go: 50000000 ns becomes
    // .050000000, then .05. Nanos is not zero here, so the stripping loop stops at a digit.
    std::snprintf(buf, sizeof buf, ".%09d", t.Nanos());
    std::string f(buf);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (t.Offset() == 0) {
    out += "Z";
  } else {
    int off = t.Offset();
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, off / 60 % 60);
    out += buf;
  }
  return out;
}

// Reads exactly n decimal digits at pos, with no sign or space allowed. Text that is too short
// fails, and out is written only on success. Callers ask for at most nine digits, which fit an
// int.
bool digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

Time Time::FromUnix(int64_t sec, int32_t nsec, int32_t offsetSec) {
  Time t;
  // Carries whole seconds out of nsec and borrows one if it is negative, so nsec_ ends up in
  // 0..999999999; comparison relies on that. For example, 5 s and -1 ns become 4 s and 999999999
  // ns.
  sec += nsec / 1000000000;
  nsec %= 1000000000;
  if (nsec < 0) {
    nsec += 1000000000;
    --sec;
  }
  t.sec_ = sec;
  t.nsec_ = nsec;
  t.off_ = offsetSec;
  return t;
}

Time Time::FromUnixNano(int64_t ns) {
  return FromUnix(floorDiv(ns, 1000000000), static_cast<int32_t>(ns - floorDiv(ns, 1000000000) * 1000000000));
}

Time Time::FromWall(WallTime w, bool local) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(w.time_since_epoch()).count();
  Time t = FromUnixNano(ns);
  if (local) {
    std::time_t tt = static_cast<std::time_t>(t.sec_);
    std::tm tm{};
    if (localtime_r(&tt, &tm)) t.off_ = static_cast<int32_t>(tm.tm_gmtoff);
  }
  return t;
}

int64_t Time::UnixNano() const {
  // The zero time's seconds would overflow int64 when multiplied into nanoseconds, so it is
  // answered before the arithmetic.
  if (IsZero()) return 0;
  return sec_ * 1000000000 + nsec_;
}

WallTime Time::Wall() const {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(sec_) +
                                                                 std::chrono::nanoseconds(nsec_)));
}

std::string FormatRFC3339(const Time& t) { return format(t, -1); }
std::string FormatRFC3339Millis(const Time& t) { return format(t, 3); }

Error ParseRFC3339(std::string_view s, Time* out) {
  auto bad = [&] { return Errorf("parsing time %q as RFC 3339: неверный формат", s); };
  int y, mo, d, h, mi, se;
  // The order matters: the first digits call and the size test come before any fixed position is
  // indexed. Twenty characters is the shortest form, ending in Z.
  if (!digits(s, 0, 4, &y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, &mo) || s[7] != '-' ||
      !digits(s, 8, 2, &d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, &h) || s[13] != ':' ||
      !digits(s, 14, 2, &mi) || s[16] != ':' || !digits(s, 17, 2, &se))
    return bad();
  // February is listed with 29 days; the leap test below refuses the 29th in other years, so
  // 2000-02-29 passes and 1900-02-29 fails.
  static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo < 1 || mo > 12 || d < 1 || d > mdays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 ||
      mi > 59 || se > 59)
    return bad();
  size_t i = 19;
  int32_t nsec = 0;
  if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
    size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    size_t n = i - start;
    if (n == 0) return bad();
    // Digits past nanoseconds are dropped, as RFC 3339 allows any number.
    if (n > 9) n = 9;
    int v = 0;
    digits(s, start, n, &v);
    // Scales a short fraction up to nanoseconds: ".5" gives v = 5, multiplied by ten eight times
    // to 500000000.
    for (size_t k = n; k < 9; ++k) v *= 10;
    nsec = v;
  }
  int32_t off = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(s, i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, &om) ||
        oh > 23 || om > 59)
      return bad();
    // The text shows local time, so the offset is subtracted later: 12:00:00+03:00 has off = 10800
    // and is stored as 09:00:00 UTC.
    off = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  int64_t sec = days * 86400 + h * 3600 + mi * 60 + se - off;
  *out = Time::FromUnix(sec, nsec, off);
  return {};
}

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Adding 1 before negating keeps the smallest int64 from overflowing; the 1 is put back in
  // unsigned arithmetic.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  auto frac = [](uint64_t v, int prec, const char* unit) {
    // v in units of 10^-prec
    uint64_t whole = v, p = 1;
    for (int k = 0; k < prec; ++k) p *= 10;
    whole = v / p;
    uint64_t rest = v % p;
    std::string s = std::to_string(whole);
    if (rest) {
      std::string f = std::to_string(rest);
      // Restores leading zeros lost by to_string: 1050 ns with prec 3 leaves rest 50, padded to
      // 050 and stripped to 05, giving 1.05µs.
      f = std::string(static_cast<size_t>(prec) - f.size(), '0') + f;
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s + unit;
  };
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    out = frac(u, 3, "µs");
  } else if (u < 1000000000) {
    out = frac(u, 6, "ms");
  } else {
    uint64_t totalSec = u / 1000000000;
    uint64_t subNs = u % 1000000000;
    uint64_t h = totalSec / 3600, m = totalSec / 60 % 60, s = totalSec % 60;
    if (h) out += std::to_string(h) + "h";
    // Minutes are written even when zero once there are hours, so 3600 s prints as 1h0m0s.
    if (h || m) out += std::to_string(m) + "m";
    out += frac(s * 1000000000 + subNs, 9, "s");
  }
  return neg ? "-" + out : out;
}

}  // namespace base
