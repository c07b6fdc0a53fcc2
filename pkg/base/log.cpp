/*
 * Turns a message and its attributes into one text line and hands it to a sink. The Attr
 * constructors render their values to text at once, so FormatLine has only to join the pieces and
 * decide on quoting. Log filters first, then formats, then makes a single WriteLine call; each
 * sink guards its own state with its own mutex. OpenLog ties these together by opening the file,
 * wrapping the descriptor in an FdSink and replacing the caller's logger with one that writes to
 * it.
 */
#include "pkg/base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>

#include "pkg/base/files.h"
#include "pkg/base/format.h"
#include "pkg/base/timefmt.h"
#include "pkg/base/unicode.h"

namespace base {

Attr::Attr(std::string_view k, Duration d) : key(k), value(FormatDuration(d)), quoteable(true) {}

// The shortest digits that read back the same, in plain decimal unless the
// exponent is below -4 or at least 6 ("100000", "0.0001", "1e+06", "1e-05").
Attr::Attr(std::string_view k, double v) : key(k) {
  if (std::isnan(v)) {
    value = "NaN";
    return;
  }
  if (std::isinf(v)) {
    value = v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  // The scientific form is made first because its exponent decides the layout: 100000 gives
  // "1e+05", exponent 5, and is rewritten as "100000", while 1000000 gives "1e+06" and stays.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  int exp = 0;
  const size_t e = sci.find('e');
  if (e != std::string_view::npos) {
    const char* from = sci.data() + e + 1;
    // from_chars does not accept a leading plus; without this step exp would stay 0 and large
    // values would come out in plain decimal.
    if (*from == '+') ++from;
    std::from_chars(from, sci.data() + sci.size(), exp);
  }
  if (exp < -4 || exp >= 6) {
    value.assign(sci);
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  value.assign(buf, r.ptr);
}

bool LogNeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    size_t w;
    char32_t r = DecodeRune(s, i, &w);
    // The width test tells a byte that failed to decode from a replacement character really
    // present in the text, which takes three bytes in UTF-8.
    if (r == ' ' || r == '=' || r == '"' || (r == kRuneError && w == 1) || !IsPrintRune(r)) return true;
    i += w;
  }
  return false;
}

namespace {
void appendValue(std::string& out, std::string_view v, bool quoteable) {
  if (quoteable && LogNeedsQuoting(v))
    out += Quote(v);
  else
    out += v;
}

const char* levelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // Reached only by a Level value outside the enumerators, such as one made by a cast.
  return "INFO";
}
}  // namespace

Logger::Logger() : clock_(&SystemClock()) {}
Logger::Logger(std::shared_ptr<LogSink> sink, Clock* clock)
    : sink_(std::move(sink)), clock_(clock ? clock : &SystemClock()) {}

std::string Logger::FormatLine(Level level, std::string_view msg, const Attr* attrs, size_t n) const {
  std::string line = "time=";
  line += FormatRFC3339Millis(Time::FromWall(clock_->Now(), true));
  line += " level=";
  line += levelName(level);
  line += " msg=";
  appendValue(line, msg, true);
  for (size_t i = 0; i < n; ++i) {
    line.push_back(' ');
    appendValue(line, attrs[i].key, true);
    line.push_back('=');
    appendValue(line, attrs[i].value, attrs[i].quoteable);
  }
  return line;
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!sink_ || level < Level::Info) return;
  std::string line = FormatLine(level, msg, attrs.begin(), attrs.size());
  // Added before the sink is called, so that text and line break travel in the same write.
  line.push_back('\n');
  sink_->WriteLine(line);
}

void Logger::Log(Level level, std::string_view msg, const std::vector<Attr>& attrs) const {
  if (!sink_ || level < Level::Info) return;
  std::string line = FormatLine(level, msg, attrs.data(), attrs.size());
  line.push_back('\n');
  sink_->WriteLine(line);
}

void MemorySink::WriteLine(std::string_view line) {
  std::lock_guard<std::mutex> l(mu_);
  text_ += line;
}

std::vector<std::string> MemorySink::Lines() {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < text_.size(); ++i)
    if (text_[i] == '\n') {
      // Text after the last line break is not returned, only finished lines.
      out.push_back(text_.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

std::string MemorySink::Text() {
  std::lock_guard<std::mutex> l(mu_);
  return text_;
}

FdSink::~FdSink() { Close(); }

void FdSink::WriteLine(std::string_view line) {
  std::lock_guard<std::mutex> l(mu_);
  if (fd_ >= 0) (void)WriteAll(fd_, line);  // a log that cannot be written is not an error of the caller
}

void FdSink::Close() {
  std::lock_guard<std::mutex> l(mu_);
  if (fd_ >= 0) ::close(fd_);
  // Makes a second Close, such as the destructor's, do nothing; otherwise it could close a
  // descriptor number reused meanwhile.
  fd_ = -1;
}

Error OpenLog(const std::string& folder, Logger* logger, std::shared_ptr<FdSink>* closer) {
  if (Error e = MkdirOwn(folder, 0700)) return Errorf("каталог журнала: %w", e);
  const std::string path = JoinPath(folder, "app.log");
  // Only a log of our own is moved aside: a link there is refused below,
  // whatever the size of what it points to.
  struct stat st;
  // The rename replaces an earlier "app.log.1", so one old log is kept. If it fails, appending
  // goes on in the large file.
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > kMaxLogSize)
    (void)::rename(path.c_str(), (path + ".1").c_str());
  int fd = -1;
  if (Error e = OpenOwnFile(path, O_WRONLY | O_APPEND | O_CREAT, 0600, &fd)) return Errorf("журнал: %w", e);
  auto sink = std::make_shared<FdSink>(fd);
  *logger = Logger(sink);
  // The logger shares this sink, so after a Close through it further records are silently dropped.
  if (closer) *closer = sink;
  return {};
}

}  // namespace base
