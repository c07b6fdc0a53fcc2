/*
 * Builds JSON text by appending to one string as the caller walks its data. Value methods first
 * call beforeValue, which writes the comma and line break the position needs, using a stack with
 * one entry per open container and a flag set by Key. The order of calls is not checked: in an
 * object each value needs a Key before it, and each End must match its Begin.
 */
#include "pkg/jsonx/writer.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "pkg/base/strings.h"
#include "pkg/base/unicode.h"

namespace jsonx {

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const size_t run = base::PlainRun(s, i, base::RunStop::JsonHtml);
    out.append(s.data() + i, run);
    i += run;
    if (i >= s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          base::AppendHexByte(out, c);
      }
      ++i;
      continue;
    }
    // An invalid byte, or U+2028 / U+2029 (the run stops at nothing else).
    size_t w;
    char32_t r = base::DecodeRune(s, i, &w);
    // A correctly encoded U+FFFD is three bytes wide, so width 1 marks an invalid byte.
    if (r == base::kRuneError && w == 1)
      out += "\\ufffd";
    else
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    i += w;
  }
  out.push_back('"');
}

void Writer::newline() {
  out_.push_back('\n');
  // Two spaces per open container, so callers must push or pop the level before calling this.
  out_.append(stack_.size() * 2, ' ');
}

void Writer::beforeValue() {
  // Key has already written the separator and indentation for this value.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& l = stack_.back();
  if (!l.empty) out_.push_back(',');
  l.empty = false;
  if (indent_) newline();
}

void Writer::BeginObject() {
  // Must run before the push, because the comma belongs to the parent level.
  beforeValue();
  out_.push_back('{');
  stack_.push_back({true, true});
}

void Writer::EndObject() {
  bool empty = stack_.back().empty;
  // Popped before the line break so that the brace lines up with the line that opened the object;
  // an empty one stays "{}".
  stack_.pop_back();
  if (indent_ && !empty) newline();
  out_.push_back('}');
}

void Writer::Key(std::string_view k) {
  Level& l = stack_.back();
  if (!l.empty) out_.push_back(',');
  l.empty = false;
  if (indent_) newline();
  // Calls AppendString and not String, whose beforeValue would add a second comma.
  AppendString(out_, k);
  out_.push_back(':');
  if (indent_) out_.push_back(' ');
  afterKey_ = true;
}

void Writer::BeginArray() {
  beforeValue();
  out_.push_back('[');
  stack_.push_back({false, true});
}

void Writer::EndArray() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (indent_ && !empty) newline();
  out_.push_back(']');
}

void Writer::Null() {
  beforeValue();
  out_ += "null";
}

void Writer::Bool(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
}

void Writer::Int(int64_t v) {
  beforeValue();
  // The longest int64_t takes 20 characters with its sign. to_chars adds no terminating zero, so
  // r.ptr marks the end.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Uint(uint64_t v) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Double(double v) {
  beforeValue();
  // JSON has no form for NaN or infinity.
  if (!std::isfinite(v)) {
    out_ += "null";
    return;
  }
  // Shortest form that reads back the same; exponent form outside [1e-6, 1e21).
  char buf[64];
  double a = std::fabs(v);
  std::to_chars_result r;
  // Zero is kept out of the exponent branch and is written as "0", or "-0" when negative.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // "1e-07" -> "1e-7"
    size_t e = s.find('e');
    // to_chars writes at least two exponent digits. In "1e-07" e is 1, so the character at 3 is
    // dropped; "1e-10" and "1e+21" have no zero there and stay whole.
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
    out_ += s;
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out_.append(buf, r.ptr);
}

void Writer::String(std::string_view s) {
  beforeValue();
  AppendString(out_, s);
}

// The text must be one complete value with balanced brackets and no white space outside strings.
// Its strings are copied without escaping them again.
void Writer::Raw(std::string_view json) {
  beforeValue();
  if (!indent_) {
    out_ += json;
    return;
  }
  // Indent the compact text like the rest of the output: a line per member
  // and item, empty objects and arrays kept as "{}" and "[]".
  size_t depth = stack_.size();
  bool inString = false;
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (inString) {
      out_.push_back(c);
      // Copies the escaped character together with its backslash, so that \" does not end the
      // string.
      if (c == '\\' && i + 1 < json.size())
        out_.push_back(json[++i]);
      else if (c == '"')
        inString = false;
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        out_.push_back(c);
        break;
      case '{':
      case '[':
        out_.push_back(c);
        // An empty container is recognized by the very next byte and leaves depth unchanged.
        if (i + 1 < json.size() && (json[i + 1] == '}' || json[i + 1] == ']')) {
          out_.push_back(json[++i]);
          break;
        }
        ++depth;
        out_.push_back('\n');
        out_.append(depth * 2, ' ');
        break;
      case '}':
      case ']':
        // Lowered before the line break so the bracket lines up with its opening line: at depth 0,
        // [1] becomes "[", "  1" and "]" on three lines.
        --depth;
        out_.push_back('\n');
        out_.append(depth * 2, ' ');
        out_.push_back(c);
        break;
      case ',':
        out_.push_back(',');
        out_.push_back('\n');
        out_.append(depth * 2, ' ');
        break;
      case ':': out_ += ": "; break;
      default: out_.push_back(c);
    }
  }
}

}  // namespace jsonx
