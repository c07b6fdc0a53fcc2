// Printf-style formatting with the verbs the system's messages are written in:
//
//   %s  a text unchanged (an error: its text)
//   %d  a decimal integer
//   %q  a text in double quotes with Go-style backslash escapes (an error:
//       its text); a char32_t argument is quoted as a single character in
//       single quotes
//   %v  the plain text of a value; for an error its text (its kind is NOT
//       kept), for a nil error <nil>
//   %w  the text of an error whose kind the new error keeps (Errorf only)
//   %x  lower-case hexadecimal of an integer or of a text's bytes (an
//       error: of its text's)
//   %%  a percent sign
//
// Nothing else is taken, neither other verbs nor flags, widths or
// precisions, and what is not taken shows in the output: a verb it does not
// know, one written with flags ("%.2f", "%05d"), or one given a kind it is
// not for (%d of a text, %x of a bool or a double, %s of a number, %w of
// what is not an error), as %!f(float64=0.95) with the argument's kind and
// plain value; a nil error with any verb but %v as %!s(<nil>); a verb
// without an argument as %!s(MISSING); flags that lead to no verb as
// %!(NOVERB).
// Errorf returns an error wrapping every %w argument, so Is() still finds them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pkg/base/error.h"

namespace base {

// strconv.Quote: double-quoted with \a \b \f \n \r \t \v \\ \" escapes, other
// non-printable characters as \xNN, \uNNNN or \UNNNNNNNN, invalid UTF-8 bytes
// as \xNN; printable non-ASCII characters are kept as they are.
std::string Quote(std::string_view s);
// strconv.QuoteRune: a single character in single quotes.
std::string QuoteRune(char32_t r);

// One formatting argument.
class FmtArg {
 public:
  enum class Kind { Str, Int, Uint, Bool, Double, Err, Rune };
  FmtArg(std::string_view s) : kind_(Kind::Str), str_(s) {}
  FmtArg(const std::string& s) : kind_(Kind::Str), str_(s) {}
  FmtArg(const char* s) : kind_(Kind::Str), str_(s) {}
  FmtArg(bool b) : kind_(Kind::Bool), int_(b) {}
  FmtArg(char32_t r) : kind_(Kind::Rune), int_(r) {}
  FmtArg(double d) : kind_(Kind::Double), dbl_(d) {}
  FmtArg(const Error& e) : kind_(Kind::Err), err_(&e) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                          !std::is_same_v<I, char32_t>,
                                      int> = 0>
  FmtArg(I v) {
    if constexpr (std::is_signed_v<I>) {
      kind_ = Kind::Int;
      int_ = static_cast<int64_t>(v);
    } else {
      kind_ = Kind::Uint;
      uint_ = static_cast<uint64_t>(v);
    }
  }

  Kind kind() const { return kind_; }
  std::string_view str() const { return str_; }
  int64_t i() const { return int_; }
  uint64_t u() const { return uint_; }
  double d() const { return dbl_; }
  const Error& err() const { return *err_; }

 private:
  Kind kind_ = Kind::Str;
  std::string_view str_;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  double dbl_ = 0;
  const Error* err_ = nullptr;
};

// Formats with the verbs above; %w of an error behaves like %v here.
std::string VSprintf(std::string_view format, const std::vector<FmtArg>& args,
                     std::vector<Error>* wrapped = nullptr);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return VSprintf(format, std::vector<FmtArg>{FmtArg(args)...});
}

Error VErrorf(std::string_view format, const std::vector<FmtArg>& args);

template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  return VErrorf(format, std::vector<FmtArg>{FmtArg(args)...});
}

}  // namespace base
