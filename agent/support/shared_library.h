#pragma once

#include <dlfcn.h>

#include <stdexcept>
#include <string>

// Libraries that only some paths need are opened when one of them first runs,
// so that the resting agent never maps them.
namespace pemberlux::support {

// Opens `soname` for the rest of the process; throws std::runtime_error
// ("cannot load <what>: ...") when it is missing.
inline void* open_library(const char* soname, const char* what) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) throw std::runtime_error(std::string("cannot load ") + what + ": " + ::dlerror());
  return handle;
}

// `name` from a library `open_library` opened, as the type of `slot`.
template <typename F>
void bind_symbol(void* handle, const char* name, const char* what, F& slot) {
  slot = reinterpret_cast<F>(::dlsym(handle, name));
  if (!slot) throw std::runtime_error(std::string("cannot load ") + what + ": no " + name);
}

}  // namespace pemberlux::support
