#include "pkg/syslib/syslib.h"

#include <dlfcn.h>

namespace syslib {

Library::Library(const char* soname) : soname_(soname) {
  // The library's own symbols stay its own: nothing loaded later binds to
  // them by accident.
  handle_ = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* why = ::dlerror();
    err_ = why ? why : soname_ + ": cannot be opened";
  }
}

void* Library::symbol(const char* name) {
  if (!handle_) return nullptr;
  void* p = ::dlsym(handle_, name);
  if (!p && err_.empty()) err_ = soname_ + ": no function " + name;
  return p;
}

}  // namespace syslib
