#pragma once

// System libraries opened when they are first needed instead of when the
// program starts. A library the program links is loaded, with all it
// depends on, before main runs: libcurl with its TLS, LDAP, SSH and RTMP
// dependencies, and libcrypto, were a good part of the time the program
// took to reach main. Their functions are reached through tables filled the
// first time a table is asked for; that first use pays the load.

#include <string>

namespace syslib {

// A shared library opened by its soname ("libcurl.so.4") and never closed.
// Made once, inside the initialiser of a function-local static.
class Library {
 public:
  explicit Library(const char* soname);
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Points slot at the library's exported function name; a missing one
  // leaves slot null and is told by Error().
  template <class F>
  void Bind(F*& slot, const char* name) {
    slot = reinterpret_cast<F*>(symbol(name));
  }

  // Whether the library opened and every Bind found its function.
  bool Ok() const { return err_.empty(); }
  // Why not: the library's name and what was missing.
  const std::string& Error() const { return err_; }

 private:
  void* symbol(const char* name);

  std::string soname_;
  void* handle_ = nullptr;
  std::string err_;
};

// The functions of one library as a table: the library opened and bind
// filling table on the first call, once per process. Null when the library
// or one of its functions is missing; *why then says which.
template <class Table, void (*bind)(Library&, Table&)>
const Table* Loaded(const char* soname, std::string* why) {
  struct loaded {
    Library lib;
    Table fns;
    explicit loaded(const char* name) : lib(name) { bind(lib, fns); }
  };
  static const loaded l(soname);
  if (!l.lib.Ok()) {
    if (why) *why = l.lib.Error();
    return nullptr;
  }
  return &l.fns;
}

}  // namespace syslib
