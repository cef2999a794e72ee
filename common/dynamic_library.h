// A shared library loaded when a command first needs it instead of linked: one
// that few commands use (libcurl, libpq, and the thirty-odd libraries they bring)
// then costs nothing at every start of the program. POSIX only.
#pragma once

#include <dlfcn.h>

#include <string>

namespace vx {

// Loads soname (it stays loaded); null with the loader's reason.
inline void* LoadSharedLibrary(const char* soname, std::string* error) {
  void* library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!library) *error = std::string("cannot load ") + soname + ": " + dlerror();
  return library;
}

// Finds one function of a loaded library; false, saying which, when it is missing.
template <typename Function>
bool LibraryFunction(void* library, const char* name, Function* out, std::string* error) {
  *out = reinterpret_cast<Function>(dlsym(library, name));
  if (!*out) *error = std::string("the loaded library has no ") + name;
  return *out != nullptr;
}

}  // namespace vx
