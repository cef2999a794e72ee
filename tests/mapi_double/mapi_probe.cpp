// Calls SendMapiMail in a fresh process, the way the sender does, so that a
// test can choose the MAPI32.dll beside it, the DLL overrides and the
// environment of the recording double.
//   mapi_probe.exe <input> <output> [calls] [pump_ms]
// input: UTF-16LE, the five texts (address, display name, subject, note,
//   attachment path) separated by U+0001; a text that is exactly U+0002 is
//   passed as a null pointer.
// output: UTF-8 lines "key=value": "window" once, then per call "result",
//   "enabled", "capture_released", "active", "focus" (1 when the dialog
//   window is enabled / has no capture / is active / has the focus again after
//   the call), "mapi_loaded" (1 when MAPI32.DLL is still loaded) and
//   "client_windows" (top-level windows of this thread that the call left).
// pump_ms: after each call, messages are dispatched for this long, so that a
//   window the mail client left behind gets its paints and timers.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "send/mapi_win.h"

namespace {

std::vector<std::optional<std::wstring>> ReadTexts(const wchar_t* path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::wstring all(bytes.size() / 2, L'\0');
  for (size_t i = 0; i < all.size(); ++i)
    all[i] = static_cast<wchar_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                  static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
  std::vector<std::optional<std::wstring>> texts;
  size_t start = 0;
  for (size_t end = all.find(L'\x01'); ; end = all.find(L'\x01', start)) {
    const std::wstring text = all.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    texts.push_back(text == L"\x02" ? std::nullopt : std::optional<std::wstring>(text));
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  return texts;
}

const wchar_t* Ptr(const std::optional<std::wstring>& text) { return text ? text->c_str() : nullptr; }

BOOL CALLBACK AddWindow(HWND window, LPARAM list) {
  reinterpret_cast<std::vector<HWND>*>(list)->push_back(window);
  return TRUE;
}

std::vector<HWND> ThreadWindows() {
  std::vector<HWND> windows;
  ::EnumThreadWindows(::GetCurrentThreadId(), &AddWindow, reinterpret_cast<LPARAM>(&windows));
  return windows;
}

void Pump(int milliseconds) {
  const DWORD end = ::GetTickCount() + static_cast<DWORD>(milliseconds);
  while (static_cast<int>(end - ::GetTickCount()) > 0) {
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    ::Sleep(10);
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  const auto texts = ReadTexts(argv[1]);
  if (texts.size() != 5) return 3;
  const int calls = argc > 3 ? _wtoi(argv[3]) : 1;
  const int pump_ms = argc > 4 ? _wtoi(argv[4]) : 0;
  FILE* out = _wfopen(argv[2], L"wb");
  if (!out) return 4;

  const HWND window = ::CreateWindowExW(0, L"STATIC", L"mapi probe", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200,
                                        100, nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
  std::fprintf(out, "window=%d\n", window != nullptr ? 1 : 0);
  std::fflush(out);
  for (int i = 0; i < calls; ++i) {
    const std::vector<HWND> before = ThreadWindows();
    const int result = SendMapiMail(window, Ptr(texts[0]), Ptr(texts[1]), Ptr(texts[2]), Ptr(texts[3]), Ptr(texts[4]));
    int left = 0;
    for (HWND w : ThreadWindows()) left += std::find(before.begin(), before.end(), w) == before.end() ? 1 : 0;
    std::fprintf(out, "result=%d\nenabled=%d\ncapture_released=%d\nactive=%d\nfocus=%d\nmapi_loaded=%d\n", result,
                 ::IsWindowEnabled(window) ? 1 : 0, ::GetCapture() == nullptr ? 1 : 0,
                 ::GetActiveWindow() == window ? 1 : 0, ::GetFocus() == window ? 1 : 0,
                 ::GetModuleHandleA("MAPI32.DLL") != nullptr ? 1 : 0);
    std::fprintf(out, "client_windows=%d\n", left);
    std::fflush(out);
    if (pump_ms > 0) Pump(pump_ms);
  }
  std::fclose(out);
  if (window) ::DestroyWindow(window);
  return 0;
}
