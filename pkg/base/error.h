// Errors as values.
//
// An Error is a cheap, immutable handle to an error node; a default-constructed
// Error means "no error". Every package declares one fixed error per kind
// (a sentinel made once with NewError) and wraps it with context:
//
//   const base::Error ErrManifest = base::NewError("manifest: манифест не прошёл проверку");
//   return base::Errorf("%w: нет файлов", ErrManifest);
//
// Callers test the kind by identity through the whole chain with Is, and find
// a typed error (a class derived from ErrorNode) with As<T>. Errors are never
// thrown across a package boundary.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class Error;

// One link of an error chain. Typed errors derive from it.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  // The full text of this error (including what it wraps, if the text says so).
  virtual std::string Message() const = 0;
  // The errors this one wraps (its kinds are kept).
  virtual std::vector<Error> Unwrap() const;
  // An extra identity test: true when this node counts as `target` although it
  // is a different node (e.g. an OS error that counts as ErrNotExist).
  virtual bool Matches(const Error& target) const;
};

// An Error must be looked at: a call whose error nobody reads is a warning.
// Where dropping one is right, say so with Drop (scripts/check-discards.py refuses a cast to void).
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  // True when this holds an error.
  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The error's text; empty for no error.
  std::string Message() const { return node_ ? node_->Message() : std::string(); }

  const ErrorNode* node() const { return node_.get(); }
  const std::shared_ptr<const ErrorNode>& shared() const { return node_; }

  // The same node (identity, not text).
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// Drops an error on purpose. `why` says in a word why nothing is lost by it:
//   "cleanup"    removing or closing something whose failure changes nothing;
//   "logged"     the callee has already logged or reported it;
//   "retried"    a later pass does the same work again;
//   "raced"      the thing changed meanwhile and there is nothing left to do;
//   "cancelled"  the caller's context ends the work, which notices it itself;
//   "best_effort" a courtesy whose failure the user cannot act on.
inline void Drop(const Error&, std::string_view why) { (void)why; }

// A new fixed error with a fixed message. Each call makes a distinct identity.
Error NewError(std::string message);

// A plain error whose text is `message` and that wraps `inner` (its kind is kept).
Error Wrap(Error inner, std::string message);

// True when `err` or anything it wraps is `target` (by identity).
bool Is(const Error& err, const Error& target);

// The errors directly wrapped by `err`.
std::vector<Error> Unwrap(const Error& err);

// The first node in the chain of `err` that is a T, or nullptr.
template <class T>
const T* As(const Error& err);

namespace detail {
const ErrorNode* findNode(const Error& err, bool (*pred)(const ErrorNode*));
}

template <class T>
const T* As(const Error& err) {
  const ErrorNode* n = detail::findNode(
      err, [](const ErrorNode* x) { return dynamic_cast<const T*>(x) != nullptr; });
  return static_cast<const T*>(n);
}

// Makes a typed error node into an Error.
template <class T, class... Args>
Error MakeError(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// ---- Operating-system errors -------------------------------------------------

// Fixed errors that OS errors match by their code.
extern const Error ErrNotExist;    // ENOENT, ENOTDIR
extern const Error ErrExist;       // EEXIST, ENOTEMPTY
extern const Error ErrPermission;  // EACCES, EPERM

// An OS error code with its description, like "no such file or directory".
class SysError : public ErrorNode {
 public:
  explicit SysError(int code) : code_(code) {}
  int code() const { return code_; }
  std::string Message() const override;
  bool Matches(const Error& target) const override;

 private:
  int code_;
};

// An OS error on an operation and a path: "open /x/y: no such file or directory".
class PathError : public ErrorNode {
 public:
  PathError(std::string op, std::string path, Error err)
      : op_(std::move(op)), path_(std::move(path)), err_(std::move(err)) {}
  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }
  std::string Message() const override;
  std::vector<Error> Unwrap() const override { return {err_}; }

 private:
  std::string op_, path_;
  Error err_;
};

// An OS error code as an Error.
Error Errno(int code);
// An OS error code on an operation and a path.
Error PathErr(std::string_view op, std::string_view path, int code);
// The OS error code found in the chain of `err`, or 0.
int ErrnoOf(const Error& err);

}  // namespace base
