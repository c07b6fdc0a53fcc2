/*
 * Builds chains of errors and searches them. Nodes give a message and the errors they wrap, and
 * walk visits a node before what it wraps, depth first. Is and findNode supply the test that walk
 * applies, and ErrnoOf reaches a system code the same way through As. System errors stay separate
 * nodes and count as one of the fixed file errors through Matches.
 */
#include "pkg/base/error.h"

#include <cerrno>
#include <cstring>

namespace base {

std::vector<Error> ErrorNode::Unwrap() const { return {}; }
bool ErrorNode::Matches(const Error&) const { return false; }

namespace {

class TextError : public ErrorNode {
 public:
  explicit TextError(std::string m) : msg_(std::move(m)) {}
  std::string Message() const override { return msg_; }

 private:
  std::string msg_;
};

// The message stands alone: the inner error's text appears only if the caller put it into m.
class WrapError : public ErrorNode {
 public:
  WrapError(std::string m, Error inner) : msg_(std::move(m)), inner_(std::move(inner)) {}
  std::string Message() const override { return msg_; }
  std::vector<Error> Unwrap() const override { return {inner_}; }

 private:
  std::string msg_;
  Error inner_;
};

template <class F>
bool walk(const Error& err, F&& f, int depth = 0) {
  // Depths 0 to 64 are visited; anything wrapped deeper counts as not found, which bounds the
  // recursion.
  if (!err || depth > 64) return false;
  if (f(err)) return true;
  for (const Error& e : err.node()->Unwrap())
    if (walk(e, f, depth + 1)) return true;
  return false;
}

}  // namespace

Error NewError(std::string message) { return MakeError<TextError>(std::move(message)); }

Error Wrap(Error inner, std::string message) {
  return MakeError<WrapError>(std::move(message), std::move(inner));
}

bool Is(const Error& err, const Error& target) {
  // No error as the target matches only no error.
  if (!target) return !err;
  return walk(err, [&](const Error& e) { return e == target || e.node()->Matches(target); });
}

std::vector<Error> Unwrap(const Error& err) {
  return err ? err.node()->Unwrap() : std::vector<Error>{};
}

namespace detail {
// The pointer is borrowed from the chain, so err must outlive its use.
const ErrorNode* findNode(const Error& err, bool (*pred)(const ErrorNode*)) {
  const ErrorNode* found = nullptr;
  walk(err, [&](const Error& e) {
    if (pred(e.node())) {
      found = e.node();
      return true;
    }
    return false;
  });
  return found;
}
}  // namespace detail

const Error ErrNotExist = NewError("file does not exist");
const Error ErrExist = NewError("file already exists");
const Error ErrPermission = NewError("permission denied");

std::string SysError::Message() const {
  char buf[256];
  const char* s = strerror_r(code_, buf, sizeof buf);
  // Only a lone leading capital is lowered, 'N' + 32 being 'n' in ASCII; a text starting with two
  // capitals, such as an acronym, stays as it is.
  std::string m = s ? s : "unknown error";
  // The conventional lower-case form: "no such file or directory".
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z'))
    m[0] = static_cast<char>(m[0] + 32);
  return m;
}

// For PathErr("open", p, ENOTDIR) tested against ErrNotExist, the path node does not match but the
// system node it wraps does. The relation runs one way: Is(ErrNotExist, Errno(ENOENT)) is false.
bool SysError::Matches(const Error& target) const {
  if (target == ErrNotExist) return code_ == ENOENT || code_ == ENOTDIR;
  if (target == ErrExist) return code_ == EEXIST || code_ == ENOTEMPTY;
  if (target == ErrPermission) return code_ == EACCES || code_ == EPERM;
  return false;
}

std::string PathError::Message() const { return op_ + " " + path_ + ": " + err_.Message(); }

Error Errno(int code) { return MakeError<SysError>(code); }

Error PathErr(std::string_view op, std::string_view path, int code) {
  return MakeError<PathError>(std::string(op), std::string(path), Errno(code));
}

// The first system error met from the outside in decides the code.
int ErrnoOf(const Error& err) {
  const SysError* s = As<SysError>(err);
  return s ? s->code() : 0;
}

}  // namespace base
