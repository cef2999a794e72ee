// A shared library loaded when a command first needs it instead of linked: one
// that few commands use (libcurl, libpq, and the thirty-odd libraries they bring)
// then costs nothing at every start of the program. POSIX only.
#pragma once

#include <dlfcn.h>

#include <mutex>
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

// A library's functions loaded once a process: the first Load runs fill (which
// finds them, false with the reason when one cannot be), and every Load answers
// as that one did.
class LibraryLoad {
 public:
  template <typename Fill>
  bool Load(const Fill& fill, std::string* error) {
    std::call_once(once_, [&] { loaded_ = fill(&failure_); });
    if (!loaded_) *error = failure_;
    return loaded_;
  }
  // The same for soname: find(library, &reason) finds the functions a command
  // needs (false, saying which, when one is missing); what begins the reason of
  // every failure ("IMAP needs libcurl: ").
  template <typename Find>
  bool Load(const char* soname, const char* what, const Find& find, std::string* error) {
    return Load(
        [&](std::string* failure) {
          void* library = LoadSharedLibrary(soname, failure);
          if (library && find(library, failure)) return true;
          *failure = what + *failure;
          return false;
        },
        error);
  }

 private:
  std::once_flag once_;
  bool loaded_ = false;
  std::string failure_;
};

}  // namespace vx
