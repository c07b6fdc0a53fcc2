// The JSON writer: compact or with two-space indentation, no trailing line
// break. Strings escape the quote, the backslash and control characters
// (\b \f \n \r \t short, others as \u00xx), and also "<", ">", "&", U+2028
// and U+2029; invalid UTF-8 becomes \ufffd. Other characters are written as
// their UTF-8 bytes. These bytes are hashed (manifest identifiers), so they
// must not change.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace jsonx {

// Appends s as a JSON string literal.
void AppendString(std::string& out, std::string_view s);

class Writer {
 public:
  explicit Writer(bool indent = false) : indent_(indent) {}

  void BeginObject();
  void EndObject();
  void Key(std::string_view k);
  void BeginArray();
  void EndArray();

  void Null();
  void Bool(bool b);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void String(std::string_view s);
  // Already-encoded compact JSON; written as it is (indented along with the
  // rest when the writer indents).
  void Raw(std::string_view json);

  std::string& Out() { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void beforeValue();
  void newline();

  std::string out_;
  bool indent_;
  struct Level {
    bool object;
    bool empty;
  };
  std::vector<Level> stack_;
  bool afterKey_ = false;
};

}  // namespace jsonx
