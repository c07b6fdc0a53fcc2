// A pull reader over JSON text, bounded in nesting depth so that outside input
// cannot exhaust the stack. Codecs (codec.h) drive it to decode straight into
// typed records without building a document first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace jsonx {

// The text is not valid JSON.
extern const base::Error ErrSyntax;
// Something other than white space follows the value.
extern const base::Error ErrTrailingData;
// The value nests deeper than allowed.
extern const base::Error ErrTooDeep;
// The decoded value would take more memory than allowed.
extern const base::Error ErrTooLarge;

inline constexpr int kDefaultMaxDepth = 128;

enum class Kind { Null, Bool, Number, String, Object, Array, Invalid };

class Reader {
 public:
  explicit Reader(std::string_view text, int maxDepth = kDefaultMaxDepth) : s_(text), maxDepth_(maxDepth) {}

  // The kind of the next value (white space skipped).
  Kind Peek();
  static const char* KindName(Kind k);

  base::Error ReadNull();
  base::Error ReadBool(bool* out);
  // The number's text exactly as written (checked against the JSON grammar).
  base::Error ReadNumber(std::string_view* out);
  // The string with escapes resolved; invalid UTF-8 and lone surrogates
  // become U+FFFD.
  base::Error ReadString(std::string* out);

  // Objects: BeginObject, then NextMember until it returns false.
  base::Error BeginObject();
  // Reads the next member's name and the colon; false at the closing brace.
  bool NextMember(std::string* key, base::Error* err);

  // Arrays: BeginArray, then NextItem until it returns false.
  base::Error BeginArray();
  bool NextItem(base::Error* err);

  // Skips one value of any kind; with `raw`, returns its text.
  base::Error Skip(std::string_view* raw = nullptr);

  // Only white space may remain.
  base::Error Finish();

  size_t Offset() const { return pos_; }

  // The memory the decoded value may take, in bytes (none: no bound). The
  // codecs charge what they allocate as lists, maps and texts grow, so a
  // short text of many tiny elements cannot inflate into a huge value.
  void SetMemoryBudget(size_t bytes) { budget_ = bytes; }
  // Takes `bytes` from the budget; ErrTooLarge once it is spent.
  base::Error Charge(size_t bytes);

 private:
  void ws();
  base::Error syntax(std::string_view what);
  base::Error enter();
  bool expectNext(char close, base::Error* err);

  std::string_view s_;
  size_t pos_ = 0;
  int depth_ = 0;
  int maxDepth_;
  bool first_ = false;  // right after '{' or '['
  size_t budget_ = SIZE_MAX;
};

}  // namespace jsonx
