/*
 * Runs the helper process over two pipes: its standard output tells the constructor whether the
 * file is held, and its standard input stays open until the destructor closes it. A step that
 * fails leaves held() false.
 */
#include "tests/win/held_file.h"

namespace vx::test {

HeldFile::HeldFile(const std::wstring& path, bool exclusive) {
  wchar_t exe[MAX_PATH];
  ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring holder(exe);
  holder = holder.substr(0, holder.find_last_of(L'\\')) + L"\\holdfile.exe";
  // Both pipes start out inheritable, then the parent's ends are excluded: a child that inherited
  // to_child_ would keep its own input open and never see it end.
  SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
  HANDLE child_out = nullptr, child_in = nullptr;
  if (!::CreatePipe(&from_child_, &child_out, &sa, 0)) return;
  if (!::CreatePipe(&child_in, &to_child_, &sa, 0)) return;
  ::SetHandleInformation(from_child_, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(to_child_, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si = {};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = child_out;
  si.hStdInput = child_in;
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  std::wstring command = L"\"" + holder + L"\" \"" + path + L"\"" + (exclusive ? L" exclusive" : L"");
  PROCESS_INFORMATION pi = {};
  const BOOL started =
      ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  ::CloseHandle(child_out);
  ::CloseHandle(child_in);
  if (!started) return;
  process_ = pi.hProcess;
  thread_ = pi.hThread;
  char ready[8] = {};
  DWORD got = 0;
  // Blocks until the helper writes or exits. The parent's copy of child_out is closed by now, so
  // an exit without "ready" ends the read and held_ stays false.
  held_ = ::ReadFile(from_child_, ready, 5, &got, nullptr) && std::string(ready, got) == "ready";
}

HeldFile::~HeldFile() {
  if (to_child_) ::CloseHandle(to_child_);  // the holder lets go when its input ends
  if (process_) {
    ::WaitForSingleObject(process_, 10000);
    ::CloseHandle(process_);
    ::CloseHandle(thread_);
  }
  if (from_child_) ::CloseHandle(from_child_);
}

}  // namespace vx::test
