// A recording Simple MAPI library (MAPI32.dll) for tests. Each MAPISendMail /
// MAPISendMailW call appends one block to the file named by VX_MAPI_RECORD
// and returns what VX_MAPI_RESULT asks for:
//   success (or unset) -> SUCCESS_SUCCESS, abort -> MAPI_USER_ABORT,
//   failure -> MAPI_E_FAILURE, crash -> an access violation,
//   raise -> a non-continuable software exception (RaiseException),
//   window_crash -> opens a window with a child (owned by the caller's
//     window), whose procedure faults on every message once the call has
//     faulted, then an access violation (the block records client_window),
//   overflow -> a stack overflow.
// Block format (UTF-8, "\n" line ends), one "key=value" per line:
//   entry=MAPISendMail | MAPISendMailW   (first line of a block)
//   session, ui_param (null|window|other), ui_enabled, ui_capture, focus_none,
//   flags, reserved, message.*, recip[i].*, file[i].*  (every structure field)
//   file[i].size_at_call                    (the size of the file the path names
//                                             as the call runs, or "missing")
//   end                                      (last line of a block)
// A pointer field is "null" or "set"; a text field is "null" or a quoted
// string, its bytes (ANSI as received; Unicode converted to UTF-8) written as
// is when printable ASCII and as \xHH otherwise (also '"' and '\').
#include <windows.h>

#include <mapi.h>

#include <string>
#include <type_traits>

#include "send/mapi_unicode.h"

#if defined(VX_DOUBLE_ANSI) || defined(VX_DOUBLE_WIDE)
namespace {

std::wstring Env(const wchar_t* name) {
  wchar_t buffer[4096];
  const DWORD n = ::GetEnvironmentVariableW(name, buffer, static_cast<DWORD>(std::size(buffer)));
  return n > 0 && n < std::size(buffer) ? std::wstring(buffer, n) : std::wstring();
}

std::string Quote(const char* bytes) {
  if (!bytes) return "null";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (const char* p = bytes; *p; ++p) {
    const auto b = static_cast<unsigned char>(*p);
    if (b >= 0x20 && b <= 0x7E && b != '"' && b != '\\') {
      out += static_cast<char>(b);
    } else {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out + "\"";
}

// Unused by the variant that only has the ANSI entry point.
[[maybe_unused]] std::string Quote(const wchar_t* text) {
  if (!text) return "null";
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string utf8(n > 0 ? static_cast<size_t>(n) : 1, '\0');
  if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8.data(), n, nullptr, nullptr);
  return Quote(utf8.c_str());
}

const char* Pointer(const void* p) { return p ? "set" : "null"; }

// Set once the call has faulted: from then on any message that reaches the
// client's window runs faulting code, as a crashed client's windows would.
bool g_faulted = false;

LRESULT CALLBACK ClientWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (g_faulted) *static_cast<volatile int*>(nullptr) = 2;
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

// A compose window as a mail client opens one: owned by the caller's window,
// visible, with a child and a timer.
HWND OpenClientWindow(HWND owner) {
  HINSTANCE module = nullptr;
  ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&ClientWindowProc), &module);
  WNDCLASSW wc = {};
  wc.lpfnWndProc = ClientWindowProc;
  wc.hInstance = module;
  wc.lpszClassName = L"VxMapiDoubleCompose";
  ::RegisterClassW(&wc);
  HWND window = ::CreateWindowExW(0, wc.lpszClassName, L"compose", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 20, 20, 300,
                                  200, owner, nullptr, module, nullptr);
  if (!window) return nullptr;
  ::CreateWindowExW(0, wc.lpszClassName, L"body", WS_CHILD | WS_VISIBLE, 5, 5, 100, 50, window, nullptr, module,
                    nullptr);
  ::SetTimer(window, 1, 10, nullptr);
  return window;
}

// Recurses until the stack is used up (no stack has room for the depth that
// ends it); the array keeps every frame large and real.
int Overflow(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  if (depth > (1 << 30)) return frame[0];
  return Overflow(depth + 1) + frame[0];
}

// What a mail client finds at the attachment path when it opens it: the file's
// size, or "missing".
std::string SizeAtCall(HANDLE f) {
  if (f == INVALID_HANDLE_VALUE) return "missing";
  LARGE_INTEGER size = {};
  ::GetFileSizeEx(f, &size);
  ::CloseHandle(f);
  return std::to_string(size.QuadPart);
}
[[maybe_unused]] std::string SizeAtCall(const char* path) {
  if (!path) return "missing";
  return SizeAtCall(::CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
}
[[maybe_unused]] std::string SizeAtCall(const wchar_t* path) {
  if (!path) return "missing";
  return SizeAtCall(::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
}

class Block {
 public:
  void Add(const std::string& key, const std::string& value) { text_ += key + "=" + value + "\n"; }
  void Add(const std::string& key, unsigned long long value) { Add(key, std::to_string(value)); }
  void Write() {
    text_ += "end\n";
    const std::wstring path = Env(L"VX_MAPI_RECORD");
    if (path.empty()) return;
    HANDLE f = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    ::WriteFile(f, text_.data(), static_cast<DWORD>(text_.size()), &written, nullptr);
    ::CloseHandle(f);
  }

 private:
  std::string text_;
};

template <typename Message>
ULONG Record(const char* entry, LHANDLE session, ULONG_PTR ui_param, const Message* m, FLAGS flags, ULONG reserved) {
  Block b;
  b.Add("entry", entry);
  b.Add("session", session);
  const HWND window = reinterpret_cast<HWND>(ui_param);
  b.Add("ui_param", ui_param == 0 ? "null" : (::IsWindow(window) ? "window" : "other"));
  b.Add("ui_enabled", ui_param != 0 && ::IsWindowEnabled(window) ? 1 : 0);
  b.Add("ui_capture", ui_param != 0 && ::GetCapture() == window ? 1 : 0);
  b.Add("focus_none", ::GetFocus() == nullptr ? 1 : 0);
  b.Add("flags", flags);
  b.Add("reserved", reserved);
  b.Add("message", Pointer(m));
  if (m) {
    b.Add("message.ulReserved", m->ulReserved);
    b.Add("message.lpszSubject", Quote(m->lpszSubject));
    b.Add("message.lpszNoteText", Quote(m->lpszNoteText));
    b.Add("message.lpszMessageType", Quote(m->lpszMessageType));
    b.Add("message.lpszDateReceived", Quote(m->lpszDateReceived));
    b.Add("message.lpszConversationID", Quote(m->lpszConversationID));
    b.Add("message.flFlags", m->flFlags);
    b.Add("message.lpOriginator", Pointer(m->lpOriginator));
    b.Add("message.nRecipCount", m->nRecipCount);
    b.Add("message.lpRecips", Pointer(m->lpRecips));
    for (ULONG i = 0; m->lpRecips && i < m->nRecipCount; ++i) {
      const auto& r = m->lpRecips[i];
      const std::string k = "recip[" + std::to_string(i) + "].";
      b.Add(k + "ulReserved", r.ulReserved);
      b.Add(k + "ulRecipClass", r.ulRecipClass);
      b.Add(k + "lpszName", Quote(r.lpszName));
      b.Add(k + "lpszAddress", Quote(r.lpszAddress));
      b.Add(k + "ulEIDSize", r.ulEIDSize);
      b.Add(k + "lpEntryID", Pointer(r.lpEntryID));
    }
    b.Add("message.nFileCount", m->nFileCount);
    b.Add("message.lpFiles", Pointer(m->lpFiles));
    for (ULONG i = 0; m->lpFiles && i < m->nFileCount; ++i) {
      const auto& f = m->lpFiles[i];
      const std::string k = "file[" + std::to_string(i) + "].";
      b.Add(k + "ulReserved", f.ulReserved);
      b.Add(k + "flFlags", f.flFlags);
      b.Add(k + "nPosition", f.nPosition);
      b.Add(k + "lpszPathName", Quote(f.lpszPathName));
      b.Add(k + "lpszFileName", Quote(f.lpszFileName));
      b.Add(k + "lpFileType", Pointer(f.lpFileType));
      b.Add(k + "size_at_call", SizeAtCall(f.lpszPathName));
    }
  }
  const std::wstring result = Env(L"VX_MAPI_RESULT");
  b.Add("result", result.empty() ? "success" : std::string(result.begin(), result.end()));
  if (result == L"window_crash") b.Add("client_window", OpenClientWindow(window) ? "opened" : "none");
  b.Write();

  if (result.empty() || result == L"success") return SUCCESS_SUCCESS;
  if (result == L"abort") return MAPI_USER_ABORT;
  if (result == L"crash" || result == L"window_crash") {
    g_faulted = true;
    *static_cast<volatile int*>(nullptr) = 1;
  } else if (result == L"overflow") {
    return static_cast<ULONG>(Overflow(0));
  } else if (result == L"raise") {
    ::RaiseException(0xE0564D58, EXCEPTION_NONCONTINUABLE, 0, nullptr);
  }
  return MAPI_E_FAILURE;
}

}  // namespace
#endif

#ifdef VX_DOUBLE_ANSI
extern "C" __declspec(dllexport) ULONG WINAPI MAPISendMail(LHANDLE session, ULONG_PTR ui_param, lpMapiMessage message,
                                                            FLAGS flags, ULONG reserved) {
  return Record("MAPISendMail", session, ui_param, message, flags, reserved);
}
#endif

#ifdef VX_DOUBLE_WIDE
extern "C" __declspec(dllexport) ULONG WINAPI MAPISendMailW(LHANDLE session, ULONG_PTR ui_param,
                                                             vx::MapiMessageW* message, FLAGS flags, ULONG reserved) {
  return Record("MAPISendMailW", session, ui_param, message, flags, reserved);
}
static_assert(std::is_same_v<decltype(&MAPISendMailW), vx::MapiSendMailWProc*>, "SDK prototype");
#endif

// Something to export in every variant, so the variant without either entry
// point is still a well-formed library.
extern "C" __declspec(dllexport) const char* VxMapiDoubleVariant() {
#if defined(VX_DOUBLE_ANSI) && defined(VX_DOUBLE_WIDE)
  return "full";
#elif defined(VX_DOUBLE_ANSI)
  return "ansi_only";
#elif defined(VX_DOUBLE_WIDE)
  return "wide_only";
#else
  return "none";
#endif
}
