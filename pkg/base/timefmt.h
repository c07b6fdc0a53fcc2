// Instants with a UTC offset, and their RFC 3339 text form.
//
// A default-constructed Time is the zero time (0001-01-01T00:00:00Z), which
// records use for "no time".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"

namespace base {

class Time {
 public:
  Time() = default;
  // From Unix seconds and nanoseconds, shown at the given UTC offset.
  static Time FromUnix(int64_t sec, int32_t nsec = 0, int32_t offsetSec = 0);
  static Time FromUnixNano(int64_t ns) ;
  // From a wall-clock instant, in UTC or in the machine's local offset.
  static Time FromWall(WallTime t, bool local = false);

  bool IsZero() const { return sec_ == kZeroSec && nsec_ == 0; }
  int64_t Unix() const { return sec_; }
  int32_t Nanos() const { return nsec_; }
  int32_t Offset() const { return off_; }
  // Unix nanoseconds; 0 for the zero time (the database's "never").
  int64_t UnixNano() const;
  WallTime Wall() const;

  // The same instant at UTC offset 0.
  Time UTC() const { return FromUnix(sec_, nsec_, 0); }

  // Same instant (offsets ignored).
  friend bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
  friend bool operator<(const Time& a, const Time& b) {
    return a.sec_ != b.sec_ ? a.sec_ < b.sec_ : a.nsec_ < b.nsec_;
  }

  static constexpr int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z

 private:
  int64_t sec_ = kZeroSec;
  int32_t nsec_ = 0;
  int32_t off_ = 0;
};

// RFC 3339 with as many fraction digits as needed (none for whole seconds);
// "Z" for offset 0.
std::string FormatRFC3339(const Time& t);
// RFC 3339 with exactly three fraction digits (log lines).
std::string FormatRFC3339Millis(const Time& t);
// Parses RFC 3339 text: "2006-01-02T15:04:05Z", an optional fraction of one
// or more digits (those past nanoseconds are dropped) and a "Z" or "±hh:mm" offset. Lower-case "t" and "z" are accepted.
Error ParseRFC3339(std::string_view text, Time* out);

// A span of time as Go writes it: "1.5s", "2m0s", "150ms", "0s".
std::string FormatDuration(Duration d);

}  // namespace base
