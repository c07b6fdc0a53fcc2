/*
 * Builds text from a format string and typed arguments, and errors from the same formats. VSprintf
 * walks the format once and takes one argument per verb, in order. It checks the verb against the
 * argument's kind, then appends either the value or a marker that shows the mismatch. Quoting
 * decodes a text character by character and picks an escape for each. VErrorf runs the same pass
 * with a list that collects the %w errors, then keeps message and list together in one error
 * object.
 */
#include "pkg/base/format.h"

#include <charconv>
#include <cstdio>

#include "pkg/base/strings.h"
#include "pkg/base/unicode.h"

namespace base {

namespace {

// The width tells a bad byte from a real U+FFFD in the text: the real one takes three bytes in
// UTF-8, so kRuneError with width 1 means the byte could not be decoded and raw[0] is shown. A
// caller without raw bytes passes width 0, and raw is then not read.
void appendEscaped(std::string& out, char32_t r, size_t width, std::string_view raw, char quote) {
  if (width == 1 && r == kRuneError) {
    out += "\\x";
    AppendHexByte(out, static_cast<unsigned char>(raw[0]));
    return;
  }
  // Must come before the printable test, since quotes and backslashes are printable and would go
  // out bare. Only the quote in use is escaped: an apostrophe inside double quotes stays as it is.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (IsPrintRune(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  char buf[16];
  if (r < ' ' || r == 0x7F) {
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
  } else if (r < 0x10000) {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
  } else {
    std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
  }
  out += buf;
}

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// The longest results are 20 digits in base 10 and 16 in base 16, so 24 bytes are enough for both.
// to_chars writes no terminator; the length comes from res.ptr.
void appendUint(std::string& out, uint64_t v, int base = 10) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v, base);
  out.append(buf, res.ptr);
}

void appendDouble(std::string& out, double d) {
  char buf[64];
  // Without a precision, to_chars gives the shortest text that reads back as the same double, so
  // 0.95 prints as 0.95.
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, res.ptr);
}

void appendPlain(std::string& out, const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::Str: out += a.str(); break;
    case FmtArg::Kind::Int: appendInt(out, a.i()); break;
    case FmtArg::Kind::Uint: appendUint(out, a.u()); break;
    case FmtArg::Kind::Bool: out += a.i() ? "true" : "false"; break;
    case FmtArg::Kind::Double: appendDouble(out, a.d()); break;
    case FmtArg::Kind::Err: out += a.err() ? a.err().Message() : "<nil>"; break;
    // A character prints as its number here: U'A' gives 65 for %d and %v. Only %q shows it as a
    // character.
    case FmtArg::Kind::Rune: appendInt(out, a.i()); break;
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  // The step is the decoded width, so a multi-byte character is handled whole, and a width of 0
  // would keep the loop from ending.
  for (size_t i = 0; i < s.size();) {
    size_t w;
    char32_t r = DecodeRune(s, i, &w);
    appendEscaped(out, r, w, s.substr(i), '"');
    i += w;
  }
  out.push_back('"');
  return out;
}

std::string QuoteRune(char32_t r) {
  // Surrogates and values above 0x10FFFF are not characters and cannot be encoded, so they become
  // kRuneError. The width of 0 below keeps that from being shown as a bad byte.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  std::string out = "'";
  appendEscaped(out, r, 0, {}, '\'');
  out.push_back('\'');
  return out;
}

namespace {

const char* kindName(FmtArg::Kind k) {
  switch (k) {
    case FmtArg::Kind::Str: return "string";
    case FmtArg::Kind::Int: return "int";
    case FmtArg::Kind::Uint: return "uint";
    case FmtArg::Kind::Bool: return "bool";
    case FmtArg::Kind::Double: return "float64";
    case FmtArg::Kind::Err: return "error";
    case FmtArg::Kind::Rune: return "rune";
  }
  return "?";
}

// Whether the verb is one for the argument's kind: a text for %s and %q, an
// integer for %d, a text or an integer for %x, an error for what takes a text
// (its message) and for %w; %v takes every kind, a missing (nil) error among
// them. A character is an integer, and a char32_t one for %q too.
bool takes(char verb, const FmtArg& a) {
  using K = FmtArg::Kind;
  const K k = a.kind();
  if (verb == 'v') return true;
  // Stands after the %v test, so a nil error passes for %v alone. The %q and %x branches in
  // VSprintf rely on this when they call Message() without a check.
  if (k == K::Err && !a.err()) return false;
  switch (verb) {
    case 's': return k == K::Str || k == K::Err;
    case 'q': return k == K::Str || k == K::Err || k == K::Rune;
    case 'd': return k == K::Int || k == K::Uint || k == K::Rune;
    case 'x': return k == K::Str || k == K::Err || k == K::Int || k == K::Uint || k == K::Rune;
    case 'w': return k == K::Err;
    default: return false;
  }
}

// A verb not taken, with its argument's kind and plain value; a missing
// error has no value to show.
void appendNotTaken(std::string& out, std::string_view verbText, const FmtArg& a) {
  out += "%!";
  out += verbText;
  out.push_back('(');
  if (a.kind() == FmtArg::Kind::Err && !a.err()) {
    out += "<nil>";
  } else {
    out += kindName(a.kind());
    out.push_back('=');
    appendPlain(out, a);
  }
  out.push_back(')');
}

bool isFlag(char c) {
  return c == '-' || c == '+' || c == '#' || c == ' ' || c == '.' || (c >= '0' && c <= '9');
}

}  // namespace

std::string VSprintf(std::string_view f, const std::vector<FmtArg>& args,
                     std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    // A lone percent sign at the very end is copied as text. This also guarantees that f[i + 1]
    // exists below.
    if (c != '%' || i + 1 == f.size()) {
      out.push_back(c);
      continue;
    }
    if (f[i + 1] == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    // Flags, widths and precisions are not taken: a verb written with any
    // of them prints as a wrong one, with its argument's kind and value.
    size_t at = i + 1;
    while (at < f.size() && isFlag(f[at])) ++at;
    const bool flagged = at > i + 1;
    if (at == f.size() || (flagged && f[at] == '%')) {
      out += "%!(NOVERB)";
      // Leaves i on the last character consumed, because the loop adds one: "%5" ends the scan,
      // and "%5%" swallows its second percent sign.
      i = at == f.size() ? at - 1 : at;
      continue;
    }
    size_t width = 1;
    // A non-ASCII verb is taken with all its bytes, so the marker does not split a UTF-8 sequence.
    if (static_cast<unsigned char>(f[at]) >= 0x80) DecodeRune(f, at, &width);
    const std::string_view verbText = f.substr(at, width);
    i = at + width - 1;
    if (next >= args.size()) {
      out += "%!";
      out += verbText;
      out += "(MISSING)";
      continue;
    }
    // The argument is used up even if the verb does not take it, which keeps later verbs paired
    // with their own arguments. Arguments left after the last verb are ignored.
    const FmtArg& a = args[next++];
    const char verb = verbText[0];
    if (flagged || width > 1 || !takes(verb, a)) {
      appendNotTaken(out, verbText, a);
      continue;
    }
    switch (verb) {
      case 'q':
        if (a.kind() == FmtArg::Kind::Rune)
          out += QuoteRune(static_cast<char32_t>(a.i()));
        else if (a.kind() == FmtArg::Kind::Str)
          out += Quote(a.str());
        else
          out += Quote(a.err().Message());
        break;
      case 'x':
        if (a.kind() == FmtArg::Kind::Str) {
          for (unsigned char b : a.str()) AppendHexByte(out, b);
        } else if (a.kind() == FmtArg::Kind::Err) {
          for (unsigned char b : a.err().Message()) AppendHexByte(out, b);
        } else if (a.kind() == FmtArg::Kind::Int && a.i() < 0) {
          out.push_back('-');
          // Negating the smallest int64_t directly would overflow, so one is added before and
          // after. For -255: -254, then 254, then 255, printed as -ff.
          appendUint(out, static_cast<uint64_t>(-(a.i() + 1)) + 1, 16);
        } else {
          // Int and Rune values share the signed field, while Uint has its own, so the kind
          // decides which one is read.
          appendUint(out, a.kind() == FmtArg::Kind::Uint ? a.u() : static_cast<uint64_t>(a.i()), 16);
        }
        break;
      case 'w':
        if (wrapped) wrapped->push_back(a.err());
        appendPlain(out, a);
        break;
      default:  // s, d, v
        appendPlain(out, a);
        break;
    }
  }
  return out;
}

namespace {
// Holds the finished message and the errors it wraps; the list is empty if the format had no %w.
class FormattedError : public ErrorNode {
 public:
  FormattedError(std::string m, std::vector<Error> w) : msg_(std::move(m)), wrapped_(std::move(w)) {}
  std::string Message() const override { return msg_; }
  std::vector<Error> Unwrap() const override { return wrapped_; }

 private:
  std::string msg_;
  std::vector<Error> wrapped_;
};
}  // namespace

Error VErrorf(std::string_view format, const std::vector<FmtArg>& args) {
  std::vector<Error> wrapped;
  // Only errors accepted for %w reach the list. A nil error leaves its marker in the message and
  // is not wrapped.
  std::string msg = VSprintf(format, args, &wrapped);
  return MakeError<FormattedError>(std::move(msg), std::move(wrapped));
}

}  // namespace base
