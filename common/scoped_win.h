// Move-only owners for Win32 handles, one per acquire/release pair.
#pragma once

#include <windows.h>

#include <utility>

namespace vx {

// Traits supplies the handle type, its empty value, the validity test and the closing call. One
// owner holds a handle at a time, hence no copying: two owners would close it twice.
template <typename Traits>
class ScopedGeneric {
 public:
  using Handle = typename Traits::Handle;
  ScopedGeneric() = default;
  explicit ScopedGeneric(Handle h) : h_(h) {}
  ~ScopedGeneric() { reset(); }
  ScopedGeneric(const ScopedGeneric&) = delete;
  ScopedGeneric& operator=(const ScopedGeneric&) = delete;
  ScopedGeneric(ScopedGeneric&& o) noexcept : h_(o.release()) {}
  ScopedGeneric& operator=(ScopedGeneric&& o) noexcept {
    // The source gives up its handle before the old one here is closed.
    if (this != &o) reset(o.release());
    return *this;
  }
  Handle get() const { return h_; }
  bool valid() const { return Traits::IsValid(h_); }
  explicit operator bool() const { return valid(); }
  // The caller must close the returned handle from here on; this owner is left empty.
  Handle release() {
    Handle h = h_;
    h_ = Traits::Null();
    return h;
  }
  // The old handle is closed before h is stored, so h must not be the one already held.
  void reset(Handle h = Traits::Null()) {
    if (Traits::IsValid(h_)) Traits::Close(h_);
    h_ = h;
  }
  // For out-parameters: releases the current handle and gives its slot.
  Handle* receive() {
    reset();
    return &h_;
  }

 private:
  Handle h_ = Traits::Null();
};

struct FileHandleTraits {
  using Handle = HANDLE;
  static Handle Null() { return INVALID_HANDLE_VALUE; }
  // CreateFileW reports failure as INVALID_HANDLE_VALUE, so that is the empty value here; null is
  // not closed either.
  static bool IsValid(Handle h) { return h != INVALID_HANDLE_VALUE && h != nullptr; }
  static void Close(Handle h) { ::CloseHandle(h); }
};
struct KernelHandleTraits {
  using Handle = HANDLE;
  static Handle Null() { return nullptr; }
  // The current-process pseudo handle has the value INVALID_HANDLE_VALUE, so it counts as empty
  // and is not closed.
  static bool IsValid(Handle h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void Close(Handle h) { ::CloseHandle(h); }
};
struct RegKeyTraits {
  using Handle = HKEY;
  static Handle Null() { return nullptr; }
  static bool IsValid(Handle h) { return h != nullptr; }
  static void Close(Handle h) { ::RegCloseKey(h); }
};
struct ModuleTraits {
  using Handle = HMODULE;
  static Handle Null() { return nullptr; }
  static bool IsValid(Handle h) { return h != nullptr; }
  // This drops one reference to the module. Function pointers taken from it must not be called
  // once the last is gone.
  static void Close(Handle h) { ::FreeLibrary(h); }
};
struct GdiObjectTraits {
  using Handle = HGDIOBJ;
  static Handle Null() { return nullptr; }
  static bool IsValid(Handle h) { return h != nullptr; }
  // DeleteObject fails while the object is selected into a device context, so select it out before
  // its owner ends.
  static void Close(Handle h) { ::DeleteObject(h); }
};

using ScopedFile = ScopedGeneric<FileHandleTraits>;        // CreateFileW results
using ScopedKernelHandle = ScopedGeneric<KernelHandleTraits>;  // processes, events
using ScopedRegKey = ScopedGeneric<RegKeyTraits>;
using ScopedModule = ScopedGeneric<ModuleTraits>;
using ScopedGdiObject = ScopedGeneric<GdiObjectTraits>;

}  // namespace vx
