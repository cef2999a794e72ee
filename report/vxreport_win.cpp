// vxreport as a Windows console program: UTF-16 arguments; UTF-16 text to a
// console, UTF-8 bytes to a pipe or file. Entry names without a Unicode Path
// field are read in this system's ANSI code page, as the sender wrote them.
#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/u16.h"
#include "report/cli.h"
#include "common/windows1252.h"

namespace {

std::u16string DecodeAnsi(std::string_view bytes) {
  if (bytes.empty()) return std::u16string();
  const int n = MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  if (n <= 0) return vx::DecodeWindows1252(bytes);
  std::u16string out(static_cast<size_t>(n), u'\0');
  MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), vx::as_writable_wcstr(out.data()), n);
  return out;
}

void Put(DWORD which, const std::string& utf8) {
  if (utf8.empty()) return;
  const HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {
    const std::u16string text = vx::FromUtf8(utf8);
    DWORD written = 0;
    WriteConsoleW(h, vx::as_wcstr(text), static_cast<DWORD>(text.size()), &written, nullptr);
    return;
  }
  DWORD written = 0;
  WriteFile(h, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::u16string> args;
  for (int i = 1; i < argc; ++i) args.push_back(vx::as_u16(argv[i]));
  vx::report::CliEnvironment env;
  if (const wchar_t* v = _wgetenv(L"VXREPORT_SYMBOLS")) {
    env.symbol_roots = vx::report::SplitPathList(vx::as_u16(v), u';');
  }
  if (const wchar_t* v = _wgetenv(L"VXREPORT_SIGNATURE_LISTS")) {
    env.signature_lists = vx::report::SplitPathList(vx::as_u16(v), u';');
  }
  if (const wchar_t* v = _wgetenv(L"VXREPORT_THREADS")) env.threads = vx::report::ThreadsSetting(vx::as_u16(v));
  vx::report::CliOutput output;
  // Progress only where a person watches: a console, never a pipe or a file.
  DWORD mode = 0;
  if (GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode)) {
    output.progress = [](const std::string& text) { Put(STD_ERROR_HANDLE, text); };
  }
  const int code = vx::report::RunVxReport(args, vx::NativeFileSystem(), DecodeAnsi, &output, env);
  Put(STD_OUTPUT_HANDLE, output.out);
  Put(STD_ERROR_HANDLE, output.err);
  return code;
}
