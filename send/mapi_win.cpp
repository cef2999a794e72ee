#include "send/mapi_win.h"

#include <commctrl.h>
#include <mapi.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/scoped_win.h"
#include "common/u16.h"
#include "host/host.h"
#include "host/resource_ids.h"
#include "send/mail_text.h"
#include "send/mapi_guard_win.h"
#include "send/mapi_unicode.h"

namespace {

using AnsiSendMail = decltype(&::MAPISendMail);
using WideSendMail = vx::MapiSendMailWProc*;

// A typed entry point of the module, or null. GetProcAddress's generic
// FARPROC goes through void* to the prototype the SDK declares.
template <typename Proc>
Proc GetEntryPoint(HMODULE module, const char* name) {
  return reinterpret_cast<Proc>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

bool IsEmpty(const wchar_t* text) { return text == nullptr || text[0] == L'\0'; }

// The six texts of one mail in the entry point's character type; a text that
// is absent stays empty and is passed as a null pointer.
template <typename Char>
struct MailTexts {
  std::basic_string<Char> address, name, subject, note, path, file;
  bool has_name = false, has_subject = false, has_note = false, has_file = false;
};

// Whole conversion into the ANSI code page: WideCharToMultiByte, CP_ACP, no flags.
std::string WideToAnsi(const wchar_t* text) {
  const int n = ::WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_ACP, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n) - 1);
  return out;
}

bool IsAnsiLeadByte(uint8_t byte) { return ::IsDBCSLeadByte(byte) != FALSE; }

// A 520-byte field: at most 519 bytes of text, cut before a character that
// does not fit whole rather than through it.
std::string AnsiField(const wchar_t* text) {
  std::string ansi = WideToAnsi(text);
  ansi.resize(::GetACP() == CP_UTF8 ? vx::Utf8PrefixLength(ansi, vx::kMapiFieldMaxUnits)
                                    : vx::DbcsPrefixLength(ansi, vx::kMapiFieldMaxUnits, IsAnsiLeadByte));
  return ansi;
}

// The Unicode form of the same field: at most 519 units, no half surrogate pair.
std::wstring WideField(const wchar_t* text) {
  std::wstring wide(text);
  wide.resize(vx::Utf16PrefixLength(vx::as_u16(wide), vx::kMapiFieldMaxUnits));
  return wide;
}

// True when the path survives a field of the entry point whole: at most 519
// units, and for the ANSI entry point a conversion that loses no character
// (no default character, no best-fit look-alike).
bool FitsField(const std::wstring& path, bool ansi) {
  if (!ansi) return path.size() <= vx::kMapiFieldMaxUnits;
  if (::GetACP() == CP_UTF8) return WideToAnsi(path.c_str()).size() <= vx::kMapiFieldMaxUnits;
  BOOL lossy = FALSE;
  const int n = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, path.c_str(), -1, nullptr, 0, nullptr, &lossy);
  return !lossy && n > 0 && static_cast<size_t>(n) - 1 <= vx::kMapiFieldMaxUnits;
}

std::wstring ShortPath(const std::wstring& path) {
  const DWORD n = ::GetShortPathNameW(path.c_str(), nullptr, 0);
  if (n == 0) return std::wstring();
  std::wstring out(n, L'\0');
  const DWORD got = ::GetShortPathNameW(path.c_str(), out.data(), n);
  if (got == 0 || got >= n) return std::wstring();
  out.resize(got);
  return out;
}

// The attachment as a path that names the file in the entry point's field: the
// path itself, else its short (8.3) form, else a copy under a temporary folder
// whose path fits (removed again when the hand-off is over). Never a cut or
// lossy path that names nothing, which clients accept and then attach nothing.
class ClientAttachment {
 public:
  ClientAttachment(const wchar_t* path, bool ansi) : path_(path) {
    if (FitsField(path_, ansi)) return;
    const std::wstring short_path = ShortPath(path_);
    if (!short_path.empty() && FitsField(short_path, ansi)) {
      path_ = short_path;
      return;
    }
    if (!CopyToTemporaryFolder(ansi)) path_.clear();
  }
  ~ClientAttachment() {
    if (copy_folder_.empty()) return;
    ::DeleteFileW(path_.c_str());
    ::RemoveDirectoryW(copy_folder_.c_str());
  }
  ClientAttachment(const ClientAttachment&) = delete;
  ClientAttachment& operator=(const ClientAttachment&) = delete;

  // Empty when no form of the path could be handed over.
  const std::wstring& path() const { return path_; }

 private:
  bool CopyToTemporaryFolder(bool ansi) {
    const std::wstring name(vx::as_wcstr(std::u16string(vx::FileNameOfPath(vx::as_u16(path_)))));
    wchar_t temp[MAX_PATH + 1] = {};
    const DWORD n = ::GetTempPathW(static_cast<DWORD>(std::size(temp)), temp);
    wchar_t windows[MAX_PATH + 1] = {};
    ::GetWindowsDirectoryW(windows, static_cast<DWORD>(std::size(windows)));
    const std::wstring bases[] = {n > 0 && n < std::size(temp) ? std::wstring(temp) : std::wstring(),
                                  ShortPath(temp), std::wstring(windows) + L"\\Temp\\"};
    const std::wstring folder_name = L"VXReport" + std::to_wstring(::GetCurrentProcessId()) + L"_" +
                                     std::to_wstring(::GetTickCount());
    for (const std::wstring& base : bases) {
      if (base.empty()) continue;
      const std::wstring folder = base + (base.back() == L'\\' ? L"" : L"\\") + folder_name;
      // The report's own name when the client can take it, else a plain one.
      std::wstring copy = folder + L"\\" + name;
      if (!FitsField(copy, ansi)) copy = folder + L"\\CrashReport.vxc";
      if (!FitsField(copy, ansi) || !::CreateDirectoryW(folder.c_str(), nullptr)) continue;
      if (::CopyFileW(path_.c_str(), copy.c_str(), TRUE)) {
        copy_folder_ = folder;
        path_ = copy;
        return true;
      }
      ::RemoveDirectoryW(folder.c_str());
    }
    return false;
  }

  std::wstring path_;
  std::wstring copy_folder_;
};

template <typename Char, typename Field, typename Whole>
MailTexts<Char> PrepareTexts(const wchar_t* address, const wchar_t* display_name, const wchar_t* subject,
                             const wchar_t* note_text, const wchar_t* attachment_path, Field field, Whole whole) {
  MailTexts<Char> t;
  if (!IsEmpty(attachment_path)) {
    t.has_file = true;
    t.path = field(attachment_path);
    const std::u16string file = std::u16string(vx::FileNameOfPath(vx::as_u16(attachment_path)));
    t.file = field(vx::as_wcstr(file));
  }
  if (!IsEmpty(display_name)) {
    t.has_name = true;
    t.name = field(display_name);
  }
  t.address = field(address);
  if (!IsEmpty(subject)) {
    t.has_subject = true;
    t.subject = field(subject);
  }
  if (!IsEmpty(note_text)) {
    t.has_note = true;
    t.note = whole(note_text);
  }
  return t;
}

BOOL CALLBACK AddWindow(HWND found, LPARAM list) {
  reinterpret_cast<std::vector<HWND>*>(list)->push_back(found);
  return TRUE;
}

// The top-level windows of this thread.
std::vector<HWND> ThreadWindows() {
  std::vector<HWND> windows;
  ::EnumThreadWindows(::GetCurrentThreadId(), &AddWindow, reinterpret_cast<LPARAM>(&windows));
  return windows;
}

constexpr UINT_PTR kInertSubclassId = 0x564D;

// Hands every message to the system's default handling, none to the window's own procedure.
LRESULT CALLBACK InertWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR) {
  if (msg == WM_NCDESTROY) ::RemoveWindowSubclass(hwnd, &InertWindowProc, kInertSubclassId);
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

BOOL CALLBACK MakeInert(HWND window, LPARAM) {
  ::SetWindowSubclass(window, &InertWindowProc, kInertSubclassId, 0);
  return TRUE;
}

// After a fault inside the mail client, the windows it opened on this thread
// still run its code: a paint, a timer or the destruction itself would run
// the faulted code again, outside the guard, in the failure message's loop or
// at the end of the dialog. Each window the call left behind (and each of its
// children) is first cut off from its own procedure, then destroyed inside
// the guard. Thread timers and hooks the client set cannot be found; they stay.
void RetireClientWindows(const std::vector<HWND>& before) {
  std::vector<HWND> left;
  for (HWND window : ThreadWindows())
    if (std::find(before.begin(), before.end(), window) == before.end()) left.push_back(window);
  if (left.empty()) return;
  for (HWND window : left) {
    ::EnumChildWindows(window, &MakeInert, 0);
    MakeInert(window, 0);
  }
  auto destroy = [&left]() -> int {
    for (HWND window : left)
      if (::IsWindow(window)) ::DestroyWindow(window);
    return 1;
  };
  vx::CallGuarded(destroy);
}

// Fills the three structures as Simple MAPI expects them and calls the entry
// point with the window disabled and holding the capture. False when the
// call did not return normally (an exception inside the mail client); the
// client's windows are then gone before the window is enabled again.
template <typename Message, typename Recip, typename File, typename Char, typename Send>
bool CallSendMail(Send send, HWND window, MailTexts<Char>& t, ULONG* result) {
  Message message{};
  Recip recip{};
  File file{};
  recip.ulRecipClass = MAPI_TO;
  recip.lpszName = t.has_name ? t.name.data() : nullptr;
  recip.lpszAddress = t.address.data();
  message.lpszSubject = t.has_subject ? t.subject.data() : nullptr;
  message.lpszNoteText = t.has_note ? t.note.data() : nullptr;
  message.nRecipCount = 1;
  message.lpRecips = &recip;
  if (t.has_file) {
    file.nPosition = static_cast<ULONG>(-1);  // not placed inside the note text
    file.lpszPathName = t.path.data();
    file.lpszFileName = t.file.data();
    message.nFileCount = 1;
    message.lpFiles = &file;
  }

  const std::vector<HWND> before = ThreadWindows();
  ::SetCapture(window);
  ::SetFocus(nullptr);
  ::EnableWindow(window, FALSE);
  auto call = [&]() -> int {
    *result = send(0, reinterpret_cast<ULONG_PTR>(window), &message, MAPI_LOGON_UI | MAPI_DIALOG, 0);
    return 1;
  };
  const bool returned = vx::CallGuarded(call) == 1;
  if (!returned) RetireClientWindows(before);
  ::ReleaseCapture();
  ::EnableWindow(window, TRUE);
  ::SetActiveWindow(nullptr);
  ::SetActiveWindow(window);
  ::SetFocus(window);
  return returned;
}

// Owned by the sending dialog, which stays disabled while the message is up.
void ShowMapiError(HWND window, UINT text_id) {
  const wchar_t* text = GetStringResource(text_id);
  const wchar_t* caption = GetStringResource(IDS_MAPI_CAPTION);
  GlobalMessageBox(window, text, caption, MB_ICONERROR);
}

}  // namespace

int SendMapiMail(HWND window, const wchar_t* address, const wchar_t* display_name, const wchar_t* subject,
                 const wchar_t* note_text, const wchar_t* attachment_path) {
  if (IsEmpty(address)) return 0;
  vx::ScopedModule mapi(::LoadLibraryA("MAPI32.DLL"));
  if (!mapi) {
    ShowMapiError(window, IDS_MAPI_MISSING);
    return 0;
  }
  const auto send_ansi = GetEntryPoint<AnsiSendMail>(mapi.get(), "MAPISendMail");
  // The ANSI entry point cannot carry text outside the ANSI code page (a
  // Greek description on a Western system would arrive as question marks),
  // so the Unicode one is preferred wherever the library has it.
  const auto send_wide = GetEntryPoint<WideSendMail>(mapi.get(), "MAPISendMailW");
  if (!send_ansi && !send_wide) {
    ShowMapiError(window, IDS_MAPI_NO_SENDMAIL);
    return 0;
  }

  std::optional<ClientAttachment> attachment;
  if (!IsEmpty(attachment_path)) {
    attachment.emplace(attachment_path, !send_wide);
    // A mail that claims an attachment the client cannot open is not handed over.
    if (attachment->path().empty()) return 0;
    attachment_path = attachment->path().c_str();
  }

  ULONG result = MAPI_E_FAILURE;
  bool returned = false;
  if (send_wide) {
    auto texts = PrepareTexts<wchar_t>(address, display_name, subject, note_text, attachment_path, WideField,
                                       [](const wchar_t* text) { return std::wstring(text); });
    returned = CallSendMail<vx::MapiMessageW, vx::MapiRecipDescW, vx::MapiFileDescW>(send_wide, window, texts,
                                                                                    &result);
  } else {
    auto texts =
        PrepareTexts<char>(address, display_name, subject, note_text, attachment_path, AnsiField, WideToAnsi);
    returned = CallSendMail<MapiMessage, MapiRecipDesc, MapiFileDesc>(send_ansi, window, texts, &result);
  }
  // A library whose code has just faulted may fault again while it is
  // unloaded, outside any guard; it stays loaded for the rest of the process.
  if (!returned) mapi.release();
  return returned && result == SUCCESS_SUCCESS ? 1 : 0;
}
