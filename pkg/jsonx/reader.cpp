/*
 * Walks a JSON text once from front to back, checking the grammar as it goes and building no
 * document. The reading methods share the byte offset pos_: they skip white space, test what they
 * find and move past what they accept. A container is opened by its Begin method and stepped
 * through with NextMember or NextItem, the caller reading exactly one value after each true
 * result; Skip drives the same methods itself. An error does not roll back the offset or the
 * depth, so reading cannot resume after one.
 */
#include "pkg/jsonx/reader.h"

#include "pkg/base/format.h"
#include "pkg/base/unicode.h"

namespace jsonx {

const base::Error ErrSyntax = base::NewError("json: синтаксическая ошибка");
const base::Error ErrTrailingData = base::NewError("json: лишние данные после значения");
const base::Error ErrTooDeep = base::NewError("json: слишком глубокая вложенность");
const base::Error ErrTooLarge = base::NewError("json: значение занимает слишком много памяти");

// The Read methods do not call this, so the bound covers only what a caller charges.
base::Error Reader::Charge(size_t bytes) {
  if (bytes > budget_) {
    // Zeroing the rest makes the failure stick: with 10 left, a charge of 11 fails and so does a
    // later charge of 1.
    budget_ = 0;
    return ErrTooLarge;
  }
  budget_ -= bytes;
  return {};
}

void Reader::ws() {
  while (pos_ < s_.size()) {
    char c = s_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

// The position is the zero-based byte offset at the moment of failure, so a step that advances
// first shifts it: an unknown escape is reported just after its letter.
base::Error Reader::syntax(std::string_view what) {
  return base::Errorf("%w: %s (позиция %d)", ErrSyntax, what, static_cast<int64_t>(pos_));
}

const char* Reader::KindName(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Object: return "object";
    case Kind::Array: return "array";
    case Kind::Invalid: return "invalid";
  }
  return "invalid";
}

// Judges by the first byte alone, so the matching Read method still has to confirm the value:
// "nul" gives Kind::Null here and then fails in ReadNull.
Kind Reader::Peek() {
  ws();
  if (pos_ >= s_.size()) return Kind::Invalid;
  switch (s_[pos_]) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '{': return Kind::Object;
    case '[': return Kind::Array;
    default:
      if (s_[pos_] == '-' || (s_[pos_] >= '0' && s_[pos_] <= '9')) return Kind::Number;
      return Kind::Invalid;
  }
}

base::Error Reader::ReadNull() {
  ws();
  // pos_ never exceeds s_.size(), so substr does not throw; near the end it returns a shorter
  // piece, which compares unequal.
  if (s_.substr(pos_, 4) != "null") return syntax("ожидалось null");
  pos_ += 4;
  return {};
}

base::Error Reader::ReadBool(bool* out) {
  ws();
  if (s_.substr(pos_, 4) == "true") {
    pos_ += 4;
    *out = true;
    return {};
  }
  if (s_.substr(pos_, 5) == "false") {
    pos_ += 5;
    *out = false;
    return {};
  }
  return syntax("ожидалось true или false");
}

// The result is a view into the reader's text and must not outlive it.
base::Error Reader::ReadNumber(std::string_view* out) {
  ws();
  size_t start = pos_;
  auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
  if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
  if (!digit()) return syntax("неверное число");
  // A leading zero ends the integer part: "012" yields "0" and leaves "12", which the next
  // expectNext or Finish rejects.
  if (s_[pos_] == '0') {
    ++pos_;
  } else {
    while (digit()) ++pos_;
  }
  if (pos_ < s_.size() && s_[pos_] == '.') {
    ++pos_;
    if (!digit()) return syntax("неверное число");
    while (digit()) ++pos_;
  }
  if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    if (!digit()) return syntax("неверное число");
    while (digit()) ++pos_;
  }
  *out = s_.substr(start, pos_ - start);
  return {};
}

namespace {
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// On a failure past the opening quote, *out holds the part decoded so far.
base::Error Reader::ReadString(std::string* out) {
  ws();
  if (pos_ >= s_.size() || s_[pos_] != '"') return syntax("ожидалась строка");
  ++pos_;
  out->clear();
  // Runs of valid characters that need no decoding are copied whole; a text
  // without escapes or invalid bytes is one run, stored at its exact size.
  for (;;) {
    const size_t run = base::PlainRun(s_, pos_, base::RunStop::Json);
    out->append(s_.data() + pos_, run);
    pos_ += run;
    if (pos_ >= s_.size()) return syntax("незакрытая строка");
    auto c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c < 0x20) return syntax("управляющий символ в строке");
    if (c >= 0x80) {
      // Not the start of a valid character (the run would have taken it).
      base::AppendRune(*out, base::kRuneError);
      // Steps over one byte only, so a valid character right after it is still picked up by the
      // next run.
      ++pos_;
      continue;
    }
    // Backslash escape.
    if (pos_ + 1 >= s_.size()) return syntax("незакрытая строка");
    char e = s_[pos_ + 1];
    pos_ += 2;
    switch (e) {
      case '"': out->push_back('"'); break;
      case '\\': out->push_back('\\'); break;
      case '/': out->push_back('/'); break;
      case 'b': out->push_back('\b'); break;
      case 'f': out->push_back('\f'); break;
      case 'n': out->push_back('\n'); break;
      case 'r': out->push_back('\r'); break;
      case 't': out->push_back('\t'); break;
      case 'u': {
        // Moves pos_ and sets *v only when all four digits are valid.
        auto read4 = [&](char32_t* v) {
          if (pos_ + 4 > s_.size()) return false;
          char32_t x = 0;
          for (int k = 0; k < 4; ++k) {
            int h = hexVal(s_[pos_ + static_cast<size_t>(k)]);
            if (h < 0) return false;
            x = (x << 4) | static_cast<char32_t>(h);
          }
          pos_ += 4;
          *v = x;
          return true;
        };
        char32_t r;
        if (!read4(&r)) return syntax("неверная escape-последовательность");
        if (r >= 0xD800 && r < 0xDC00) {
          // A high surrogate must be followed by a low one.
          if (pos_ + 6 <= s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
            size_t save = pos_;
            pos_ += 2;
            char32_t lo;
            if (read4(&lo) && lo >= 0xDC00 && lo < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              pos_ = save;
              r = base::kRuneError;
            }
          } else {
            r = base::kRuneError;
          }
        } else if (r >= 0xDC00 && r < 0xE000) {
          r = base::kRuneError;
        }
        base::AppendRune(*out, r);
        break;
      }
      default: return syntax("неверная escape-последовательность");
    }
  }
}

base::Error Reader::enter() {
  // The new level is counted before the test, so exactly maxDepth_ levels are accepted. This also
  // bounds the recursion in Skip.
  if (++depth_ > maxDepth_) return base::Errorf("%w: больше %d уровней", ErrTooDeep, maxDepth_);
  return {};
}

base::Error Reader::BeginObject() {
  ws();
  if (pos_ >= s_.size() || s_[pos_] != '{') return syntax("ожидался объект");
  if (base::Error e = enter()) return e;
  ++pos_;
  // One flag serves all levels: it matters only until the first expectNext, and closing a nested
  // container clears it for the parent, which by then has had an element.
  first_ = true;
  return {};
}

base::Error Reader::BeginArray() {
  ws();
  if (pos_ >= s_.size() || s_[pos_] != '[') return syntax("ожидался массив");
  if (base::Error e = enter()) return e;
  ++pos_;
  first_ = true;
  return {};
}

// Returns false both at the closing bracket and on failure. *err is written only on failure, so
// the caller must pass it in empty to tell the two apart.
bool Reader::expectNext(char close, base::Error* err) {
  ws();
  if (pos_ >= s_.size()) {
    *err = syntax("неожиданный конец данных");
    return false;
  }
  if (s_[pos_] == close) {
    ++pos_;
    --depth_;
    first_ = false;
    return false;
  }
  if (!first_) {
    if (s_[pos_] != ',') {
      *err = syntax("ожидалась запятая");
      return false;
    }
    // A comma promises another element. In "[1,]" this returns true and the read of the missing
    // item then fails on "]".
    ++pos_;
    ws();
  }
  first_ = false;
  return true;
}

// Leaves pos_ at the member's value, which the caller must read or Skip before the next call.
// Repeated names are passed on as they come.
bool Reader::NextMember(std::string* key, base::Error* err) {
  if (!expectNext('}', err)) return false;
  if (base::Error e = ReadString(key)) {
    *err = e;
    return false;
  }
  ws();
  if (pos_ >= s_.size() || s_[pos_] != ':') {
    *err = syntax("ожидалось двоеточие");
    return false;
  }
  ++pos_;
  return true;
}

bool Reader::NextItem(base::Error* err) { return expectNext(']', err); }

// Checks the value as fully as a real read would, decoding strings into a temporary. The raw text
// is a view into the input and keeps its inner white space: "[1, 2]" stays "[1, 2]".
base::Error Reader::Skip(std::string_view* raw) {
  ws();
  size_t start = pos_;
  base::Error err;
  switch (Peek()) {
    case Kind::Null: err = ReadNull(); break;
    case Kind::Bool: {
      bool b;
      err = ReadBool(&b);
      break;
    }
    case Kind::Number: {
      std::string_view n;
      err = ReadNumber(&n);
      break;
    }
    case Kind::String: {
      std::string tmp;
      err = ReadString(&tmp);
      break;
    }
    case Kind::Object: {
      if ((err = BeginObject())) break;
      std::string key;
      // err is empty on entry and stays so at a normal close, so it needs no reset after the loop.
      while (NextMember(&key, &err))
        if ((err = Skip())) break;
      break;
    }
    case Kind::Array: {
      if ((err = BeginArray())) break;
      while (NextItem(&err))
        if ((err = Skip())) break;
      break;
    }
    case Kind::Invalid: err = syntax(pos_ >= s_.size() ? "неожиданный конец данных" : "неожиданный символ"); break;
  }
  if (!err && raw) *raw = s_.substr(start, pos_ - start);
  return err;
}

// Looks at the offset only, not at open containers, so it belongs after the outermost value has
// been read to its end.
base::Error Reader::Finish() {
  ws();
  if (pos_ != s_.size()) return ErrTrailingData;
  return {};
}

}  // namespace jsonx
