// vxdriver: drives the windows of another process in the same Wine prefix for the
// end-to-end tests. One command per run; the result is one JSON object on one line
// of stdout, with "ok" true or false (and "error" when false). Exit code 0 when ok,
// 1 when the command failed or timed out, 2 for a usage error.
//
// Texts cross processes with WM_GETTEXT/WM_SETTEXT (which the system marshals);
// list view and header structures are placed in the target process with
// VirtualAllocEx. Input is posted, so a handler that opens a modal window cannot
// block the driver; mouse commands also move the real cursor to the point, so that
// controls that hit-test with GetMessagePos or GetCursorPos see the same place.
#include <windows.h>

#include <commctrl.h>
#include <fcntl.h>
#include <io.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/scoped_win.h"
#include "tests/e2e/driver/json_line.h"

namespace vxdriver {
namespace {

// Bounds one message to another process, so that a target that stopped answering fails the command
// instead of hanging the test.
constexpr UINT kSendTimeoutMs = 5000;
// The pause between two tries of WaitFor; a change in the target is noticed up to about this much
// late.
constexpr DWORD kPollMs = 50;
// Used by the waits when --timeout-ms is absent. MessageBoxes differs: without the option it looks
// once and does not wait.
constexpr long long kDefaultWaitMs = 10000;

// Options that take no value.
const std::set<std::wstring> kFlags = {L"--double", L"--right",  L"--ctrl",      L"--shift", L"--alt",
                                       L"--dismiss", L"--empty", L"--hidden-ok", L"--all"};

// The command name followed by "--name value" pairs and bare flags. Option names are not checked
// against the command, which just reads those it knows; when an option is repeated, the last value
// wins.
class Args {
 public:
  bool Parse(int argc, wchar_t** argv, std::wstring* error) {
    if (argc < 2) {
      *error = L"no command";
      return false;
    }
    command_ = argv[1];
    for (int i = 2; i < argc; ++i) {
      std::wstring name = argv[i];
      // rfind with position 0 can match only at the start, so this is a test for the prefix "--".
      if (name.rfind(L"--", 0) != 0) {
        *error = L"unexpected argument " + name;
        return false;
      }
      // A flag is stored with an empty value so that Has() finds it. A new option without a value
      // must be added to kFlags, or it takes the next argument as its value: "--double --right"
      // would then lose "--right".
      if (kFlags.count(name)) {
        values_[name] = L"";
      } else if (i + 1 < argc) {
        // The value is taken whatever it looks like, so "--x -5" and a text that begins with "--"
        // both work.
        values_[name] = argv[++i];
      } else {
        *error = L"option " + name + L" needs a value";
        return false;
      }
    }
    return true;
  }
  const std::wstring& command() const { return command_; }
  bool Has(const wchar_t* name) const { return values_.count(name) != 0; }
  std::wstring Text(const wchar_t* name, const std::wstring& fallback = L"") const {
    auto it = values_.find(name);
    return it == values_.end() ? fallback : it->second;
  }
  // The fallback stands only for an absent option; a value without digits gives 0. Base 0 accepts
  // decimal, hexadecimal and octal: "16", "0x10" and "020" are all 16.
  long long Number(const wchar_t* name, long long fallback) const {
    auto it = values_.find(name);
    if (it == values_.end()) return fallback;
    return static_cast<long long>(std::wcstoll(it->second.c_str(), nullptr, 0));
  }

 private:
  std::wstring command_;
  std::map<std::wstring, std::wstring> values_;
};

// Handles leave the driver as plain integers, and a later run turns them back with HandleFrom, so
// a test can pass the "hwnd" of one result on as --hwnd.
long long HandleValue(HWND hwnd) { return static_cast<long long>(reinterpret_cast<ULONG_PTR>(hwnd)); }

// An absent or unreadable number becomes a null handle, which IsWindow rejects, so the commands
// that check the window report it as missing.
HWND HandleFrom(const std::wstring& text) {
  return reinterpret_cast<HWND>(static_cast<ULONG_PTR>(std::wcstoull(text.c_str(), nullptr, 0)));
}

// Stays 0 when the window is already gone.
DWORD ProcessOf(HWND hwnd) {
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  return pid;
}

std::wstring ClassOf(HWND hwnd) {
  wchar_t name[256] = {};
  GetClassNameW(hwnd, name, static_cast<int>(std::size(name)));
  return name;
}

// The window's text through the messages, which work across processes for every
// window class (GetWindowText does not read other processes' controls).
std::wstring TextOf(HWND hwnd) {
  DWORD_PTR length = 0;
  if (!SendMessageTimeoutW(hwnd, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, kSendTimeoutMs, &length)) return L"";
  // Room for the terminator and one spare character, zero-filled. The text can change between the
  // two messages; a longer one is then cut to the buffer rather than overrunning it.
  std::vector<wchar_t> buffer(length + 2, L'\0');
  DWORD_PTR copied = 0;
  if (!SendMessageTimeoutW(hwnd, WM_GETTEXT, buffer.size(), reinterpret_cast<LPARAM>(buffer.data()),
                           SMTO_ABORTIFHUNG, kSendTimeoutMs, &copied)) {
    return L"";
  }
  // WM_GETTEXT answers with the characters copied, terminator not counted. That number comes from
  // the target's window procedure, so it is held within the buffer before it is used as a length.
  return std::wstring(buffer.data(), copied < buffer.size() ? copied : buffer.size() - 1);
}

// Describes a window at this moment, with its rectangle in screen coordinates and 0 for "owner"
// when it has none. A window that closes midway gives zeros and empty texts, not an error.
Json WindowJson(HWND hwnd) {
  RECT rect = {};
  GetWindowRect(hwnd, &rect);
  Json out;
  out.Add("hwnd", HandleValue(hwnd))
      .Add("pid", static_cast<long long>(ProcessOf(hwnd)))
      .Add("class", ClassOf(hwnd))
      .Add("title", TextOf(hwnd))
      .AddRect("rect", rect.left, rect.top, rect.right, rect.bottom)
      .Add("visible", IsWindowVisible(hwnd) != FALSE)
      .Add("enabled", IsWindowEnabled(hwnd) != FALSE)
      .Add("topmost", (GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0)
      .Add("owner", HandleValue(GetWindow(hwnd, GW_OWNER)));
  return out;
}

// The conditions given on the command line must all hold; an empty text or pid 0 means that the
// condition was not asked for.
struct Filter {
  std::wstring title_contains, title, class_name;
  DWORD pid = 0;
  bool hidden_ok = false;
  bool Matches(HWND hwnd) const {
    if (!hidden_ok && !IsWindowVisible(hwnd)) return false;
    if (pid && ProcessOf(hwnd) != pid) return false;
    if (!class_name.empty() && ClassOf(hwnd) != class_name) return false;
    // The text comes last, and only when a title is asked for: reading it sends messages to the
    // other process, and a window that does not answer costs up to kSendTimeoutMs.
    if (title_contains.empty() && title.empty()) return true;
    std::wstring text = TextOf(hwnd);
    if (!title.empty() && text != title) return false;
    return title_contains.empty() || text.find(title_contains) != std::wstring::npos;
  }
};

Filter FilterFrom(const Args& args) {
  Filter filter;
  filter.title_contains = args.Text(L"--title-contains");
  filter.title = args.Text(L"--title");
  filter.class_name = args.Text(L"--class");
  filter.pid = static_cast<DWORD>(args.Number(L"--pid", 0));
  filter.hidden_ok = args.Has(L"--hidden-ok");
  return filter;
}

// The enumeration hands the vector through as an LPARAM; returning TRUE keeps it going to the last
// window.
BOOL CALLBACK CollectWindow(HWND hwnd, LPARAM list) {
  reinterpret_cast<std::vector<HWND>*>(list)->push_back(hwnd);
  return TRUE;
}

// Collects the handles first and leaves filtering to the caller, so no messages are sent while the
// enumeration runs. A handle may belong to a closed window by the time it is used.
std::vector<HWND> TopLevelWindows() {
  std::vector<HWND> windows;
  EnumWindows(CollectWindow, reinterpret_cast<LPARAM>(&windows));
  return windows;
}

// EnumChildWindows also descends into children of children, so this gives all descendants, not
// only the direct controls.
std::vector<HWND> ChildWindows(HWND parent) {
  std::vector<HWND> windows;
  EnumChildWindows(parent, CollectWindow, reinterpret_cast<LPARAM>(&windows));
  return windows;
}

// Polls until done() is true or the time is up; true when done.
template <typename Done>
bool WaitFor(long long timeout_ms, Done done) {
  // A negative timeout counts as 0. The condition is tried before the clock is read, so a timeout
  // of 0 still gives exactly one try, and 100 gives tries at about 0, 50 and 100 ms. The time
  // done() itself takes is not cut short, so a wait can end later than asked.
  ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    if (done()) return true;
    if (GetTickCount64() >= end) return false;
    Sleep(kPollMs);
  }
}

// Returns false so that a command can end with "return Fail(...)". It only adds "error"; wmain
// adds the "ok" member from the returned value.
bool Fail(Json& out, const std::wstring& error) {
  out.Add("error", error);
  return false;
}

// The window named by --hwnd, or its child control named by --id.
bool Target(const Args& args, Json& out, HWND* target) {
  // On failure the reason is already in out and *target is untouched, so callers simply return
  // false.
  HWND hwnd = HandleFrom(args.Text(L"--hwnd"));
  if (!IsWindow(hwnd)) return Fail(out, L"no window " + args.Text(L"--hwnd"));
  if (args.Has(L"--id")) {
    // GetDlgItem looks only among the direct children; a control nested deeper has to be named by
    // its own handle in --hwnd.
    HWND control = GetDlgItem(hwnd, static_cast<int>(args.Number(L"--id", 0)));
    if (!control) return Fail(out, L"no control " + args.Text(L"--id"));
    hwnd = control;
  }
  *target = hwnd;
  return true;
}

// A block of memory in the process that owns a window, for messages whose
// parameters point at structures (list view and header messages).
class RemoteMemory {
 public:
  // If the process cannot be opened or the allocation fails, address_ stays null; callers check
  // valid() before they use At(), Write() or Read().
  RemoteMemory(HWND window, size_t size) : size_(size) {
    process_.reset(OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, ProcessOf(window)));
    if (process_) address_ = VirtualAllocEx(process_.get(), nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  }
  ~RemoteMemory() {
    // Runs before the members are destroyed, so process_ is still open here. MEM_RELEASE requires
    // size 0 and frees the whole block.
    if (address_) VirtualFreeEx(process_.get(), address_, 0, MEM_RELEASE);
  }
  // The object owns the remote block; a copy would free it a second time.
  RemoteMemory(const RemoteMemory&) = delete;
  RemoteMemory& operator=(const RemoteMemory&) = delete;

  bool valid() const { return address_ != nullptr; }
  // The remote address of a byte offset into the block.
  void* At(size_t offset) const { return static_cast<char*>(address_) + offset; }
  // Refuses a range that ends beyond the block, and counts a partial copy as a failure. Read()
  // keeps the same rule.
  bool Write(size_t offset, const void* data, size_t size) {
    SIZE_T done = 0;
    return offset + size <= size_ && WriteProcessMemory(process_.get(), At(offset), data, size, &done) && done == size;
  }
  bool Read(size_t offset, void* data, size_t size) const {
    SIZE_T done = 0;
    return offset + size <= size_ && ReadProcessMemory(process_.get(), At(offset), data, size, &done) && done == size;
  }
  // The extra zero ends the text even when all the characters read are in use. The result stops at
  // the first zero, so a caller may read the whole text area without knowing the length.
  std::wstring ReadText(size_t offset, size_t chars) const {
    std::vector<wchar_t> text(chars + 1, L'\0');
    if (!Read(offset, text.data(), chars * sizeof(wchar_t))) return L"";
    return text.data();
  }

 private:
  vx::ScopedKernelHandle process_;
  void* address_ = nullptr;
  size_t size_;
};

// One block holds both parts of a list view or header request: the structure at the start and the
// text it points to behind it.
constexpr size_t kRemoteSize = 16384;
constexpr size_t kRemoteText = 1024;  // offset of the text buffer; structures go at 0
// (16384 - 1024) / 2 - 1 = 7679 characters, as wchar_t has two bytes on Windows; the one taken off
// leaves room for a terminator.
constexpr size_t kRemoteTextChars = (kRemoteSize - kRemoteText) / sizeof(wchar_t) - 1;

// A message that times out gives 0, the same as a real answer of 0. Where the difference matters,
// the code calls SendMessageTimeoutW itself and tests its return value.
LRESULT Send(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  DWORD_PTR result = 0;
  SendMessageTimeoutW(hwnd, message, wparam, lparam, SMTO_ABORTIFHUNG, kSendTimeoutMs, &result);
  return static_cast<LRESULT>(result);
}

// --- mouse and keys -------------------------------------------------------

// Moves the cursor onto the client point of the window and posts a click there.
void PostClick(HWND hwnd, POINT client, bool twice, bool right) {
  // Two coordinate systems are needed: SetCursorPos takes screen coordinates, while the mouse
  // messages carry client coordinates.
  POINT screen = client;
  ClientToScreen(hwnd, &screen);
  SetCursorPos(screen.x, screen.y);
  // x goes into the low word and y into the high word: (10, 20) becomes 0x0014000A.
  LPARAM where = MAKELPARAM(client.x, client.y);
  UINT down = right ? WM_RBUTTONDOWN : WM_LBUTTONDOWN;
  UINT up = right ? WM_RBUTTONUP : WM_LBUTTONUP;
  UINT dbl = right ? WM_RBUTTONDBLCLK : WM_LBUTTONDBLCLK;
  WPARAM held = right ? MK_RBUTTON : MK_LBUTTON;
  PostMessageW(hwnd, WM_MOUSEMOVE, 0, where);
  PostMessageW(hwnd, down, held, where);
  PostMessageW(hwnd, up, 0, where);
  // Windows reports the second press of a double click as a DBLCLK message in place of a second
  // button-down, so the whole sequence is down, up, double-click, up.
  if (twice) {
    PostMessageW(hwnd, dbl, held, where);
    PostMessageW(hwnd, up, 0, where);
  }
}

POINT CenterOf(const RECT& rect) { return POINT{(rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2}; }

// Posts a key press. Modifiers are set in the key state of the target's thread
// (shared for a moment with AttachThreadInput), because controls read them with
// GetKeyState and posted messages do not change it.
bool PostKey(HWND hwnd, UINT vk, bool ctrl, bool shift, bool alt) {
  DWORD thread = GetWindowThreadProcessId(hwnd, nullptr);
  bool modifiers = ctrl || shift || alt;
  // Without modifiers there is no state to share, so the threads stay apart and the key is just
  // posted.
  bool attached = modifiers && AttachThreadInput(GetCurrentThreadId(), thread, TRUE);
  BYTE saved[256] = {};
  if (attached) {
    GetKeyboardState(saved);
    BYTE state[256];
    // Starts from the state as it is, so that only the wanted modifiers change and the saved copy
    // can be put back afterwards.
    std::copy(std::begin(saved), std::end(saved), std::begin(state));
    // The high bit 0x80 marks a key as down. The general and the left-hand code are both set, so a
    // control that asks for either one sees the modifier.
    if (ctrl) state[VK_CONTROL] = state[VK_LCONTROL] = 0x80;
    if (shift) state[VK_SHIFT] = state[VK_LSHIFT] = 0x80;
    if (alt) state[VK_MENU] = state[VK_LMENU] = 0x80;
    SetKeyboardState(state);
  }
  // The lParam of a key message: repeat count 1 in the low word, scan code from bit 16, Alt in bit
  // 29, and for the release also bits 30 (was down) and 31 (going up). Alt+F4 with scan code 0x3E
  // gives 0x203E0001 for the press and 0xE03E0001 for the release.
  LPARAM scan = static_cast<LPARAM>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC)) << 16;
  LPARAM context = alt ? (1 << 29) : 0;
  // With Alt held Windows uses the WM_SYSKEY messages, and it is these that the default window
  // procedure turns into actions such as closing on Alt+F4.
  UINT down = alt ? WM_SYSKEYDOWN : WM_KEYDOWN;
  UINT up = alt ? WM_SYSKEYUP : WM_KEYUP;
  bool posted = PostMessageW(hwnd, down, vk, 1 | scan | context) &&
                PostMessageW(hwnd, up, vk, 1 | scan | context | (1 << 30) | (1u << 31));
  if (attached) {
    // The target reads the state when it handles the message: give it the time.
    SendMessageTimeoutW(hwnd, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, kSendTimeoutMs, nullptr);
    // A sent message overtakes posted ones, so the answer to WM_NULL does not prove that the key
    // was handled; the pause covers the rest.
    Sleep(300);
    // Restored before detaching, while the state is still shared. After the detach this call would
    // reach only the driver's own thread and leave the modifiers down in the target.
    SetKeyboardState(saved);
    AttachThreadInput(GetCurrentThreadId(), thread, FALSE);
  }
  // A key that was posted without its modifiers counts as a failure, because the target would have
  // seen a different key.
  return posted && (!modifiers || attached);
}

// --- commands ---------------------------------------------------------------

bool Windows(const Args& args, Json& out) {
  Filter filter = FilterFrom(args);
  Json list = Json::Array();
  for (HWND hwnd : TopLevelWindows()) {
    if (filter.Matches(hwnd)) list.Push(WindowJson(hwnd));
  }
  // No match is a success with an empty list; a test that needs the window to appear uses
  // wait-window.
  out.Add("windows", list);
  return true;
}

// Takes the first match in the order of the enumeration, so a filter that fits several windows
// should be narrowed with --pid or --class. The window is described after the wait has ended, not
// at the moment it matched.
bool WaitWindow(const Args& args, Json& out) {
  Filter filter = FilterFrom(args);
  HWND found = nullptr;
  bool ok = WaitFor(args.Number(L"--timeout-ms", kDefaultWaitMs), [&] {
    for (HWND hwnd : TopLevelWindows()) {
      if (filter.Matches(hwnd)) {
        found = hwnd;
        return true;
      }
    }
    return false;
  });
  if (!ok) return Fail(out, L"no such window within the timeout");
  out.Add("window", WindowJson(found));
  return true;
}

bool WindowInfo(const Args& args, Json& out) {
  HWND hwnd = nullptr;
  if (!Target(args, out, &hwnd)) return false;
  out.Add("window", WindowJson(hwnd));
  return true;
}

// Does not go through Target, which would report a window that is already closed as an error; here
// that is the wanted outcome.
bool WaitGone(const Args& args, Json& out) {
  HWND hwnd = HandleFrom(args.Text(L"--hwnd"));
  if (!WaitFor(args.Number(L"--timeout-ms", kDefaultWaitMs), [&] { return !IsWindow(hwnd); })) {
    return Fail(out, L"the window still exists");
  }
  return true;
}

bool ListControls(const Args& args, Json& out) {
  HWND parent = nullptr;
  if (!Target(args, out, &parent)) return false;
  Json list = Json::Array();
  for (HWND child : ChildWindows(parent)) {
    RECT rect = {};
    GetWindowRect(child, &rect);
    // The RECT is converted as two points, from screen to the parent's client coordinates: with
    // the client area starting at (100, 50), a control at screen (110, 70) is listed at (10, 20).
    // Nested controls are measured from this same parent.
    MapWindowPoints(HWND_DESKTOP, parent, reinterpret_cast<POINT*>(&rect), 2);
    Json control;
    control.Add("hwnd", HandleValue(child))
        .Add("id", static_cast<long long>(GetDlgCtrlID(child)))
        .Add("class", ClassOf(child))
        .Add("text", TextOf(child))
        .Add("visible", IsWindowVisible(child) != FALSE)
        .Add("enabled", IsWindowEnabled(child) != FALSE)
        .Add("style", static_cast<long long>(static_cast<DWORD>(GetWindowLongPtrW(child, GWL_STYLE))))
        .AddRect("rect", rect.left, rect.top, rect.right, rect.bottom);
    list.Push(control);
  }
  out.Add("controls", list);
  return true;
}

bool GetText(const Args& args, Json& out) {
  HWND hwnd = nullptr;
  if (!Target(args, out, &hwnd)) return false;
  out.Add("text", TextOf(hwnd));
  return true;
}

bool SetText(const Args& args, Json& out) {
  HWND hwnd = nullptr;
  if (!Target(args, out, &hwnd)) return false;
  std::wstring text = args.Text(L"--text");
  // Texts longer than a command line can carry come from a UTF-8 file.
  if (args.Has(L"--text-file")) {
    // The file's text replaces --text when both are given.
    const std::wstring path = args.Text(L"--text-file");
    vx::ScopedFile file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!file) return Fail(out, L"cannot open the text file");
    std::string bytes;
    char chunk[65536];
    DWORD got = 0;
    while (ReadFile(file.get(), chunk, sizeof(chunk), &got, nullptr) && got > 0) bytes.append(chunk, got);
    // The first call only measures, the second converts into the string sized for it. An empty
    // file gives n = 0 and so an empty text, which clears the control.
    const int n = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    text.assign(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), text.data(), n);
  }
  // Counted in UTF-16 units: 16000 of them are 32000 bytes, well under the limit named below.
  // Longer texts go by edit-control messages, so that path needs an edit control as its target.
  constexpr size_t kChunk = 16000;
  if (text.size() > kChunk) {
    // Wine cannot carry a text of more than about 64 KB in one message across
    // processes: empty the control, then append the text in pieces.
    if (!Send(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L""))) return Fail(out, L"WM_SETTEXT failed");
    // Each piece re-lays out the whole text in the target, which takes seconds on a
    // loaded machine: wait as long as it needs, and fail rather than drop a piece.
    constexpr UINT kPieceTimeoutMs = 60000;
    // pos is also the length already in the control, so an empty selection at pos lies at the end
    // of the text. 40000 characters go as pieces at 0, 16000 and 32000, the last one 8000 long.
    for (size_t pos = 0; pos < text.size(); pos += kChunk) {
      const std::wstring piece = text.substr(pos, kChunk);
      DWORD_PTR ignored = 0;
      // Both messages must succeed in this order, since EM_REPLACESEL inserts wherever the
      // selection is. The local pointer is usable because the system marshals the standard edit
      // messages; FALSE means the insertion cannot be undone.
      if (!SendMessageTimeoutW(hwnd, EM_SETSEL, pos, pos, SMTO_ABORTIFHUNG, kPieceTimeoutMs, &ignored) ||
          !SendMessageTimeoutW(hwnd, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(piece.c_str()), SMTO_ABORTIFHUNG,
                               kPieceTimeoutMs, &ignored)) {
        return Fail(out, L"appending a piece of the text failed");
      }
    }
    return true;
  }
  // Two different failures end here: the call returning 0 (no answer in time), and the window
  // answering 0 (it refused the text).
  DWORD_PTR result = 0;
  if (!SendMessageTimeoutW(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()), SMTO_ABORTIFHUNG,
                           kSendTimeoutMs, &result) ||
      !result) {
    return Fail(out, L"WM_SETTEXT failed");
  }
  return true;
}

bool EditInfo(const Args& args, Json& out) {
  HWND hwnd = nullptr;
  if (!Target(args, out, &hwnd)) return false;
  DWORD start = 0, end = 0;
  // The answer packs the start into the low word and the end into the high word: 0x00050002 is a
  // selection from 2 to 5.
  LRESULT sel = Send(hwnd, EM_GETSEL, 0, 0);
  start = LOWORD(sel);
  end = HIWORD(sel);
  // 0xFFFF in either half is treated as possibly cut, even though it could be a true position;
  // asking again costs little.
  if (sel == -1 || (start == 0xFFFF || end == 0xFFFF)) {
    // Beyond 65535 characters the packed result is cut: ask with pointers in the target.
    RemoteMemory memory(hwnd, 2 * sizeof(DWORD));
    // If no remote block can be had, the packed values stay and the command still succeeds.
    if (memory.valid()) {
      Send(hwnd, EM_GETSEL, reinterpret_cast<WPARAM>(memory.At(0)), reinterpret_cast<LPARAM>(memory.At(sizeof(DWORD))));
      memory.Read(0, &start, sizeof(start));
      memory.Read(sizeof(DWORD), &end, sizeof(end));
    }
  }
  LONG_PTR style = GetWindowLongPtrW(hwnd, GWL_STYLE);
  out.Add("length", static_cast<long long>(Send(hwnd, WM_GETTEXTLENGTH, 0, 0)))
      .Add("limit", static_cast<long long>(Send(hwnd, EM_GETLIMITTEXT, 0, 0)))
      .Add("sel_start", static_cast<long long>(start))
      .Add("sel_end", static_cast<long long>(end))
      .Add("lines", static_cast<long long>(Send(hwnd, EM_GETLINECOUNT, 0, 0)))
      .Add("first_visible_line", static_cast<long long>(Send(hwnd, EM_GETFIRSTVISIBLELINE, 0, 0)))
      .Add("readonly", (style & ES_READONLY) != 0)
      .Add("multiline", (style & ES_MULTILINE) != 0);
  return true;
}

bool Click(const Args& args, Json& out) {
  HWND hwnd = nullptr;
  if (!Target(args, out, &hwnd)) return false;
  // Here "ok" says only that the message was queued. A test has to wait for the effect itself, for
  // example with wait-window.
  if (!PostMessageW(hwnd, BM_CLICK, 0, 0)) return Fail(out, L"PostMessage failed");
  return true;
}

// Here --id is the command's number and the message goes to the window itself, so Target, which
// would switch to the child control, is not used.
bool Command(const Args& args, Json& out) {
  HWND hwnd = HandleFrom(args.Text(L"--hwnd"));
  if (!IsWindow(hwnd)) return Fail(out, L"no window");
  int id = static_cast<int>(args.Number(L"--id", 0));
  WORD code = static_cast<WORD>(args.Number(L"--code", BN_CLICKED));
  // May be null when no control has this id; the message then carries 0, as a menu command does.
  HWND control = GetDlgItem(hwnd, id);
  if (!PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(id, code), reinterpret_cast<LPARAM>(control))) {
    return Fail(out, L"PostMessage failed");
  }
  return true;
}

// Any message, posted to a window or control (for messages no other command covers).
bool PostAny(const Args& args, Json& out) {
  HWND hwnd = nullptr;
  if (!Target(args, out, &hwnd)) return false;
  const UINT msg = static_cast<UINT>(args.Number(L"--msg", 0));
  if (!PostMessageW(hwnd, msg, static_cast<WPARAM>(args.Number(L"--wparam", 0)),
                    static_cast<LPARAM>(args.Number(L"--lparam", 0)))) {
    return Fail(out, L"PostMessage failed");
  }
  return true;
}

bool Mouse(const Args& args, Json& out) {
  HWND hwnd = nullptr;
  if (!Target(args, out, &hwnd)) return false;
  RECT client = {};
  GetClientRect(hwnd, &client);
  // The centre is the default for each coordinate separately: in a client area of 200 by 100, "--x
  // 10" alone clicks (10, 50). The point is reported back in client coordinates.
  POINT point = CenterOf(client);
  point.x = static_cast<LONG>(args.Number(L"--x", point.x));
  point.y = static_cast<LONG>(args.Number(L"--y", point.y));
  PostClick(hwnd, point, args.Has(L"--double"), args.Has(L"--right"));
  out.Add("x", static_cast<long long>(point.x)).Add("y", static_cast<long long>(point.y));
  return true;
}

bool MoveCursor(const Args& args, Json& out) {
  // Without --hwnd these are screen coordinates, and a missing one is 0.
  POINT screen = {static_cast<LONG>(args.Number(L"--x", 0)), static_cast<LONG>(args.Number(L"--y", 0))};
  if (args.Has(L"--hwnd")) {
    HWND hwnd = nullptr;
    if (!Target(args, out, &hwnd)) return false;
    RECT client = {};
    GetClientRect(hwnd, &client);
    // With a window the options are client coordinates, and a missing one falls back to the
    // centre, which is why Has() is asked instead of using the 0 from above.
    POINT point = CenterOf(client);
    if (args.Has(L"--x")) point.x = screen.x;
    if (args.Has(L"--y")) point.y = screen.y;
    screen = point;
    ClientToScreen(hwnd, &screen);
  }
  if (!SetCursorPos(screen.x, screen.y)) return Fail(out, L"SetCursorPos failed");
  // Reports screen coordinates, also when the options were relative to a window.
  out.Add("x", static_cast<long long>(screen.x)).Add("y", static_cast<long long>(screen.y));
  return true;
}

// Where the cursor is and which cursor shows. Cursor handles are per process
// under Wine, so the handle is only good for comparing two readings.
bool CursorInfo(const Args&, Json& out) {
  CURSORINFO info = {};
  // GetCursorInfo fails unless the size is filled in first.
  info.cbSize = sizeof(info);
  if (!GetCursorInfo(&info)) return Fail(out, L"GetCursorInfo failed");
  out.Add("x", static_cast<long long>(info.ptScreenPos.x))
      .Add("y", static_cast<long long>(info.ptScreenPos.y))
      .Add("cursor", static_cast<long long>(reinterpret_cast<ULONG_PTR>(info.hCursor)))
      .Add("showing", (info.flags & CURSOR_SHOWING) != 0);
  return true;
}

bool PostKeyCommand(const Args& args, Json& out) {
  HWND hwnd = nullptr;
  if (!Target(args, out, &hwnd)) return false;
  // Checked separately because Number() would turn a missing option into key code 0.
  if (!args.Has(L"--vk")) return Fail(out, L"--vk is required");
  UINT vk = static_cast<UINT>(args.Number(L"--vk", 0));
  if (!PostKey(hwnd, vk, args.Has(L"--ctrl"), args.Has(L"--shift"), args.Has(L"--alt"))) {
    return Fail(out, L"the key could not be posted");
  }
  return true;
}

// Real keyboard input (SendInput) to the target's top-level window, brought to the
// foreground first: unlike posted keys it also updates the asynchronous key state,
// which a control may read to tell whether Control is down.
bool SendKeys(const Args& args, Json& out) {
  HWND hwnd = nullptr;
  if (!Target(args, out, &hwnd)) return false;
  if (!args.Has(L"--vk")) return Fail(out, L"--vk is required");
  // Only a top-level window can be in the foreground. Which control then gets the keys depends on
  // the focus inside that window; --id merely helps to find the window.
  HWND top = GetAncestor(hwnd, GA_ROOT);
  SetForegroundWindow(top);
  // SendInput has no target: the keys go to whatever is in the foreground. Going on without this
  // check could type into another window.
  if (!WaitFor(3000, [&] { return GetForegroundWindow() == top; })) {
    return Fail(out, L"the window did not come to the foreground");
  }
  std::vector<INPUT> input;
  auto key = [&input](WORD vk, bool up) {
    INPUT i = {};
    i.type = INPUT_KEYBOARD;
    i.ki.wVk = vk;
    i.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    input.push_back(i);
  };
  const WORD vk = static_cast<WORD>(args.Number(L"--vk", 0));
  const bool ctrl = args.Has(L"--ctrl"), shift = args.Has(L"--shift");
  // The order is that of a real shortcut. For --ctrl with --vk 0x43 the events are Ctrl down, C
  // down, C up, and Ctrl up follows in a second batch after the hold time.
  if (ctrl) key(VK_CONTROL, false);
  if (shift) key(VK_SHIFT, false);
  key(vk, false);
  key(vk, true);
  // SendInput returns the number of events it inserted, so anything short of the full count is a
  // failure.
  if (SendInput(static_cast<UINT>(input.size()), input.data(), sizeof(INPUT)) != input.size()) {
    return Fail(out, L"SendInput failed");
  }
  // Modifiers stay down a while, as a person's would, while the target handles the key.
  if (ctrl || shift) {
    Sleep(static_cast<DWORD>(args.Number(L"--hold-ms", 500)));
    // The same vector is used for the releases; without clearing it the first key presses would be
    // sent again.
    input.clear();
    if (shift) key(VK_SHIFT, true);
    if (ctrl) key(VK_CONTROL, true);
    SendInput(static_cast<UINT>(input.size()), input.data(), sizeof(INPUT));
  }
  return true;
}

bool PostChars(const Args& args, Json& out) {
  HWND hwnd = nullptr;
  if (!Target(args, out, &hwnd)) return false;
  // Posts characters only, with no key-down or key-up around them, so a control that acts on
  // WM_KEYDOWN does not react; post-key is for that. A character outside the basic plane goes as
  // two messages, one for each surrogate.
  for (wchar_t c : args.Text(L"--text")) {
    if (!PostMessageW(hwnd, WM_CHAR, c, 1)) return Fail(out, L"PostMessage failed");
  }
  return true;
}

bool CloseBox(const Args& args, Json& out) {
  HWND hwnd = nullptr;
  if (!Target(args, out, &hwnd)) return false;
  // This is the command a click on the title bar's close box leads to. The window may still refuse
  // to close, so the result does not promise that it is gone; wait-gone checks that.
  if (!PostMessageW(hwnd, WM_SYSCOMMAND, SC_CLOSE, 0)) return Fail(out, L"PostMessage failed");
  return true;
}

bool AltF4(const Args& args, Json& out) {
  HWND hwnd = nullptr;
  if (!Target(args, out, &hwnd)) return false;
  // Goes the way of the keyboard, unlike CloseBox, so the target's own key handling gets to see
  // the press before the default action.
  if (!PostKey(hwnd, VK_F4, false, false, true)) return Fail(out, L"the key could not be posted");
  return true;
}

bool Activate(const Args& args, Json& out) {
  HWND hwnd = nullptr;
  if (!Target(args, out, &hwnd)) return false;
  // Only makes the frame draw itself as active; the window gets neither the focus nor the
  // foreground. The redraw then shows the changed caption at once.
  Send(hwnd, WM_NCACTIVATE, TRUE, 0);
  RedrawWindow(hwnd, nullptr, nullptr, RDW_FRAME | RDW_INVALIDATE | RDW_UPDATENOW);
  return true;
}

// A message box is a dialog-class window whose children are only static texts and buttons.
bool IsMessageBox(HWND hwnd, Json* box) {
  // The class is shared by ordinary dialogs too, so it only narrows the search; the children
  // decide below. box is filled only when the answer is true.
  if (ClassOf(hwnd) != L"#32770" || !IsWindowVisible(hwnd)) return false;
  Json texts = Json::Array();
  Json buttons = Json::Array();
  std::wstring text;
  int button_count = 0;
  for (HWND child : ChildWindows(hwnd)) {
    std::wstring kind = ClassOf(child);
    if (kind == L"Button") {
      Json button;
      button.Add("id", static_cast<long long>(GetDlgCtrlID(child))).Add("text", TextOf(child));
      buttons.Push(button);
      ++button_count;
    } else if (kind == L"Static") {
      std::wstring label = TextOf(child);
      if (!label.empty()) texts.Push(label);
      // The longest label is taken as the message, which passes over short or empty ones such as
      // the icon's. The non-empty labels are all kept in "texts".
      if (label.size() > text.size()) text = label;
    } else {
      return false;
    }
  }
  // A dialog that only shows text and offers no button cannot be answered, so it does not count.
  if (button_count == 0) return false;
  box->Add("hwnd", HandleValue(hwnd))
      .Add("pid", static_cast<long long>(ProcessOf(hwnd)))
      .Add("caption", TextOf(hwnd))
      .Add("text", text)
      .Add("texts", texts)
      .Add("buttons", buttons)
      .Add("owner", HandleValue(GetWindow(hwnd, GW_OWNER)));
  return true;
}

bool MessageBoxes(const Args& args, Json& out) {
  DWORD pid = static_cast<DWORD>(args.Number(L"--pid", 0));
  std::vector<HWND> found;
  Json list = Json::Array();
  // Waits only when a timeout is given: then at least one box must appear.
  long long timeout = args.Number(L"--timeout-ms", 0);
  bool any = WaitFor(timeout, [&] {
    // Each try starts over, so a box that closed between two tries is not reported, and found and
    // list describe the same boxes.
    found.clear();
    list = Json::Array();
    for (HWND hwnd : TopLevelWindows()) {
      Json box;
      if ((!pid || ProcessOf(hwnd) == pid) && IsMessageBox(hwnd, &box)) {
        found.push_back(hwnd);
        list.Push(box);
      }
    }
    return !found.empty();
  });
  // Added before the timeout check, so a failed wait still reports an empty "boxes" list beside
  // its error.
  out.Add("boxes", list);
  if (timeout > 0 && !any) return Fail(out, L"no message box within the timeout");
  if (args.Has(L"--dismiss")) {
    int wanted = static_cast<int>(args.Number(L"--button", IDOK));
    for (HWND box : found) {
      // The boxes are answered in turn. The first one without the wanted button ends the command,
      // and those before it have been answered by then.
      HWND button = GetDlgItem(box, wanted);
      if (!button) return Fail(out, L"the box has no button " + std::to_wstring(wanted));
      PostMessageW(box, WM_COMMAND, MAKEWPARAM(wanted, BN_CLICKED), reinterpret_cast<LPARAM>(button));
    }
    // The answers were only posted, so the boxes need time to close. This wait uses the fixed
    // default of 10 seconds, not --timeout-ms, which applies to their appearing.
    bool gone = WaitFor(kDefaultWaitMs, [&] {
      for (HWND box : found) {
        if (IsWindow(box)) return false;
      }
      return true;
    });
    if (!gone) return Fail(out, L"a message box stayed open");
    out.Add("dismissed", static_cast<long long>(found.size()));
  }
  return true;
}

// A snapshot of the running processes; a process started later is missing from it, so the waits
// take a new one on each try.
std::vector<PROCESSENTRY32W> Processes() {
  std::vector<PROCESSENTRY32W> list;
  vx::ScopedKernelHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return list;
  PROCESSENTRY32W entry = {};
  // Process32FirstW fails unless the structure's size is set first.
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    list.push_back(entry);
  }
  return list;
}

// The clipboard's Unicode text (the copy a Ctrl+C in another process left there).
bool ClipboardText(const Args&, Json& out) {
  // The command succeeds even when there is nothing to read; "has_text" tells an empty text on the
  // clipboard from no text at all.
  std::wstring text;
  bool have = false;
  if (OpenClipboard(nullptr)) {
    if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
      // The memory belongs to the clipboard: it is copied while locked, then unlocked and not
      // freed, all before CloseClipboard.
      if (const auto* p = static_cast<const wchar_t*>(GlobalLock(data))) {
        text = p;
        have = true;
        GlobalUnlock(data);
      }
    }
    CloseClipboard();
  }
  out.Add("has_text", have);
  out.Add("text", text);
  return true;
}

// Empties the clipboard, so a later read shows only what a test's copy put there.
bool ClipboardClear(const Args&, Json& out) {
  // Fails while another program holds the clipboard open. EmptyClipboard works only between
  // opening and closing.
  if (!OpenClipboard(nullptr)) return Fail(out, L"cannot open the clipboard");
  EmptyClipboard();
  CloseClipboard();
  return true;
}

bool ProcessList(const Args& args, Json& out) {
  std::wstring name = args.Text(L"--name");
  Json list = Json::Array();
  for (const PROCESSENTRY32W& entry : Processes()) {
    // Compares the whole file name without regard to case and without a folder: "app.exe" matches
    // "App.EXE" but not "app".
    if (!name.empty() && _wcsicmp(entry.szExeFile, name.c_str()) != 0) continue;
    Json process;
    process.Add("pid", static_cast<long long>(entry.th32ProcessID)).Add("name", std::wstring(entry.szExeFile));
    list.Push(process);
  }
  out.Add("processes", list);
  return true;
}

bool WaitExit(const Args& args, Json& out) {
  long long timeout = args.Number(L"--timeout-ms", kDefaultWaitMs);
  if (args.Has(L"--name")) {
    std::wstring name = args.Text(L"--name");
    // Waits until no process of that name is left, so one further instance keeps it waiting. This
    // way gives no exit code; only --pid does.
    bool gone = WaitFor(timeout, [&] {
      for (const PROCESSENTRY32W& entry : Processes()) {
        if (_wcsicmp(entry.szExeFile, name.c_str()) == 0) return false;
      }
      return true;
    });
    // Fail returns false, so the expression is true when the processes are gone and otherwise
    // records the error as well.
    return gone || Fail(out, L"a process of that name is still running");
  }
  DWORD pid = static_cast<DWORD>(args.Number(L"--pid", 0));
  // SYNCHRONIZE is needed for the wait, the query right for the exit code.
  vx::ScopedKernelHandle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) {
    out.Add("code_known", false);  // already gone and reaped: no exit code to report
    return true;
  }
  if (WaitForSingleObject(process.get(), static_cast<DWORD>(timeout)) != WAIT_OBJECT_0) {
    return Fail(out, L"the process is still running");
  }
  DWORD code = 0;
  // Asked only after the wait has succeeded, since a running process would report 259
  // (STILL_ACTIVE) as its code. The value is unsigned: an access violation, 0xC0000005, appears as
  // 3221225477.
  GetExitCodeProcess(process.get(), &code);
  out.Add("code_known", true).Add("code", static_cast<long long>(code));
  return true;
}

// Ends a process that a failed test left behind.
bool Kill(const Args& args, Json& out) {
  DWORD pid = static_cast<DWORD>(args.Number(L"--pid", 0));
  vx::ScopedKernelHandle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
  if (!process) return Fail(out, L"no such process");
  if (!TerminateProcess(process.get(), 1)) return Fail(out, L"TerminateProcess failed");
  // TerminateProcess returns before the process has ended, so this gives it up to 5 seconds to go.
  // Running out of that time is not reported as an error.
  WaitForSingleObject(process.get(), kSendTimeoutMs);
  return true;
}

// --- list views ---------------------------------------------------------------

struct ListView {
  HWND list = nullptr;
  // Null when the list has no header. columns is then 0, and reading and clicking treat the list
  // as a single column.
  HWND header = nullptr;
  int rows = 0;
  int columns = 0;
};

// The counts are read once, when the command starts; rows the target adds later in the same run
// are not seen.
bool OpenListView(const Args& args, Json& out, ListView* view) {
  if (!Target(args, out, &view->list)) return false;
  view->rows = static_cast<int>(Send(view->list, LVM_GETITEMCOUNT, 0, 0));
  view->header = reinterpret_cast<HWND>(Send(view->list, LVM_GETHEADER, 0, 0));
  view->columns = view->header ? static_cast<int>(Send(view->header, HDM_GETITEMCOUNT, 0, 0)) : 0;
  return true;
}

// A header item's rectangle in the list view's client coordinates.
bool HeaderItemRect(const ListView& view, RemoteMemory& memory, int column, RECT* rect) {
  // The header writes the rectangle into the target's memory in its own coordinates. It is copied
  // back and then converted, because the header's origin need not be the list's, for instance when
  // the list is scrolled sideways.
  if (!Send(view.header, HDM_GETITEMRECT, column, reinterpret_cast<LPARAM>(memory.At(0)))) return false;
  if (!memory.Read(0, rect, sizeof(*rect))) return false;
  MapWindowPoints(view.header, view.list, reinterpret_cast<POINT*>(rect), 2);
  return true;
}

bool RowRect(const ListView& view, RemoteMemory& memory, int row, RECT* rect) {
  // LVM_GETITEMRECT reads from the left field which part of the row is wanted, then overwrites the
  // same structure with the answer. The order write, send, read is therefore essential, and a
  // failing step skips the rest.
  RECT query = {LVIR_BOUNDS, 0, 0, 0};
  return memory.Write(0, &query, sizeof(query)) &&
         Send(view.list, LVM_GETITEMRECT, row, reinterpret_cast<LPARAM>(memory.At(0))) &&
         memory.Read(0, rect, sizeof(*rect));
}

bool ListViewRead(const Args& args, Json& out) {
  ListView view;
  if (!OpenListView(args, out, &view)) return false;
  // One block serves all the requests of this command. Each request overwrites the one before, so
  // an answer has to be read out before the next message is sent.
  RemoteMemory memory(view.list, kRemoteSize);
  if (!memory.valid()) return Fail(out, L"no memory in the target process");
  Json columns = Json::Array();
  for (int c = 0; c < view.columns; ++c) {
    HDITEMW item = {};
    item.mask = HDI_TEXT | HDI_WIDTH | HDI_FORMAT | HDI_IMAGE;
    // An address in the target's process: the control writes through it there, and the driver must
    // use ReadText instead of following the pointer.
    item.pszText = static_cast<wchar_t*>(memory.At(kRemoteText));
    item.cchTextMax = static_cast<int>(kRemoteTextChars);
    std::wstring text;
    // The item is read back for its format and image. When any step fails the column is still
    // listed, with an empty text.
    if (memory.Write(0, &item, sizeof(item)) &&
        Send(view.header, HDM_GETITEMW, c, reinterpret_cast<LPARAM>(memory.At(0))) &&
        memory.Read(0, &item, sizeof(item))) {
      text = memory.ReadText(kRemoteText, kRemoteTextChars);
    }
    Json column;
    column.Add("text", text)
        .Add("width", static_cast<long long>(Send(view.list, LVM_GETCOLUMNWIDTH, c, 0)))
        .Add("format", static_cast<long long>(item.fmt))
        .Add("image", (item.fmt & HDF_IMAGE) ? static_cast<long long>(item.iImage) : -1LL);
    columns.Push(column);
  }
  Json rows = Json::Array();
  for (int r = 0; r < view.rows; ++r) {
    Json cells = Json::Array();
    // A list without a header still has its item texts, so column 0 is read even when no columns
    // were counted.
    for (int c = 0; c < (view.columns ? view.columns : 1); ++c) {
      LVITEMW item = {};
      item.iSubItem = c;
      item.pszText = static_cast<wchar_t*>(memory.At(kRemoteText));
      item.cchTextMax = static_cast<int>(kRemoteTextChars);
      std::wstring text;
      // Written again for each cell, because iSubItem changes and the control may have altered the
      // structure.
      if (memory.Write(0, &item, sizeof(item))) {
        LRESULT length = Send(view.list, LVM_GETITEMTEXTW, r, reinterpret_cast<LPARAM>(memory.At(0)));
        // The answer is the number of characters, so only that much is read. An empty cell and a
        // request that timed out both give an empty text.
        if (length > 0) text = memory.ReadText(kRemoteText, static_cast<size_t>(length));
      }
      cells.Push(text);
    }
    // The state image number sits in bits 12 to 15. In a list with check boxes 1 is unchecked and
    // 2 is checked: a state of 0x2000 shifted by 12 is 2.
    UINT state = static_cast<UINT>(Send(view.list, LVM_GETITEMSTATE, r, LVIS_SELECTED | LVIS_FOCUSED | LVIS_STATEIMAGEMASK));
    Json row;
    row.Add("cells", cells)
        .Add("selected", (state & LVIS_SELECTED) != 0)
        .Add("focused", (state & LVIS_FOCUSED) != 0)
        .Add("state_image", static_cast<long long>((state & LVIS_STATEIMAGEMASK) >> 12));
    rows.Push(row);
  }
  RECT client = {};
  GetClientRect(view.list, &client);
  out.Add("count", static_cast<long long>(view.rows))
      .Add("extended_style", static_cast<long long>(Send(view.list, LVM_GETEXTENDEDLISTVIEWSTYLE, 0, 0)))
      .AddRect("client", client.left, client.top, client.right, client.bottom)
      .Add("columns", columns)
      .Add("rows", rows);
  return true;
}

// Clicks a cell (--row R --col C), or the empty area below the last row (--empty).
bool ListViewClick(const Args& args, Json& out) {
  ListView view;
  if (!OpenListView(args, out, &view)) return false;
  RemoteMemory memory(view.list, kRemoteSize);
  if (!memory.valid()) return Fail(out, L"no memory in the target process");
  int column = static_cast<int>(args.Number(L"--col", 0));
  RECT cell = {};
  // The rectangle is put together from two sources: left and right from the column here, top and
  // bottom from the row below. Without a header, or with a column past the last one, the whole
  // client width is used.
  if (view.header && column < view.columns) {
    if (!HeaderItemRect(view, memory, column, &cell)) return Fail(out, L"no such column");
  } else {
    GetClientRect(view.list, &cell);
  }
  RECT row_rect = {};
  if (args.Has(L"--empty")) {
    // Stays all zero without a header, so the empty area then begins at the top of the list.
    RECT header_rect = {};
    if (view.header) {
      GetWindowRect(view.header, &header_rect);
      MapWindowPoints(HWND_DESKTOP, view.list, reinterpret_cast<POINT*>(&header_rect), 2);
    }
    LONG top = header_rect.bottom;
    // With rows present the empty area starts under the last row instead of under the header.
    if (view.rows > 0 && RowRect(view, memory, view.rows - 1, &row_rect)) top = row_rect.bottom;
    RECT client = {};
    GetClientRect(view.list, &client);
    // The click lands in the middle of a strip from 4 to 12 pixels below top, and that point must
    // be inside the list. With the last row ending at 100 the click is at y = 108, so a client
    // area ending at 108 or above is refused.
    if (top + 8 >= client.bottom) return Fail(out, L"no empty area below the last row");
    cell.top = top + 4;
    cell.bottom = top + 12;
  } else {
    int row = static_cast<int>(args.Number(L"--row", 0));
    // The range is checked first, so no message is sent for a row that does not exist.
    if (row < 0 || row >= view.rows || !RowRect(view, memory, row, &row_rect)) return Fail(out, L"no such row");
    cell.top = row_rect.top;
    cell.bottom = row_rect.bottom;
  }
  POINT point = CenterOf(cell);
  // Measured from the column's left edge, not from the centre: in a column that starts at 180, an
  // offset of 5 clicks x = 185, which lets a test hit something small such as a check box.
  if (args.Has(L"--x-offset")) point.x = cell.left + static_cast<LONG>(args.Number(L"--x-offset", 0));
  PostClick(view.list, point, args.Has(L"--double"), args.Has(L"--right"));
  out.Add("x", static_cast<long long>(point.x)).Add("y", static_cast<long long>(point.y));
  return true;
}

bool HeaderClick(const Args& args, Json& out) {
  ListView view;
  if (!OpenListView(args, out, &view)) return false;
  if (!view.header) return Fail(out, L"the list has no header");
  // Allocated through the list's window but used for the header's message as well, as both belong
  // to the same process.
  RemoteMemory memory(view.list, kRemoteSize);
  if (!memory.valid()) return Fail(out, L"no memory in the target process");
  int column = static_cast<int>(args.Number(L"--col", 0));
  RECT rect = {};
  // The rectangle is left in the header's own coordinates, because the click below goes to the
  // header itself; HeaderItemRect would convert it to the list's.
  if (!Send(view.header, HDM_GETITEMRECT, column, reinterpret_cast<LPARAM>(memory.At(0))) ||
      !memory.Read(0, &rect, sizeof(rect))) {
    return Fail(out, L"no such column");
  }
  POINT point = CenterOf(rect);
  if (args.Has(L"--x-offset")) point.x = rect.left + static_cast<LONG>(args.Number(L"--x-offset", 0));
  PostClick(view.header, point, false, false);
  out.Add("x", static_cast<long long>(point.x)).Add("y", static_cast<long long>(point.y));
  return true;
}

// One command: run adds its results to the object it is given and returns whether it succeeded,
// with the reason under "error" when it did not.
struct CommandEntry {
  const wchar_t* name;
  bool (*run)(const Args&, Json&);
  const char* usage;
};

// Serves both the dispatch in wmain and the usage list, so a new command needs just a row here,
// plus an entry in kFlags for any new option that takes no value.
const CommandEntry kCommands[] = {
    {L"windows", Windows, "windows [--pid P] [--class C] [--title T] [--title-contains T] [--hidden-ok]"},
    {L"wait-window", WaitWindow,
     "wait-window [--pid P] [--class C] [--title T] [--title-contains T] [--hidden-ok] [--timeout-ms N]"},
    {L"window-info", WindowInfo, "window-info --hwnd H [--id N]"},
    {L"wait-gone", WaitGone, "wait-gone --hwnd H [--timeout-ms N]"},
    {L"list-controls", ListControls, "list-controls --hwnd H"},
    {L"get-text", GetText, "get-text --hwnd H [--id N]"},
    {L"set-text", SetText, "set-text --hwnd H [--id N] (--text T | --text-file UTF8FILE)"},
    {L"clipboard", ClipboardText, "clipboard"},
    {L"clipboard-clear", ClipboardClear, "clipboard-clear"},
    {L"edit-info", EditInfo, "edit-info --hwnd H --id N"},
    {L"click", Click, "click --hwnd H --id N            (BM_CLICK, posted)"},
    {L"post", PostAny, "post --hwnd H [--id N] --msg M [--wparam W] [--lparam L]"},
    {L"command", Command, "command --hwnd H --id N [--code C]   (WM_COMMAND, posted)"},
    {L"mouse", Mouse, "mouse --hwnd H [--id N] [--x X --y Y] [--double] [--right]"},
    {L"move-cursor", MoveCursor, "move-cursor (--hwnd H [--id N] | --x X --y Y)"},
    {L"cursor-info", CursorInfo, "cursor-info"},
    {L"post-key", PostKeyCommand, "post-key --hwnd H [--id N] --vk VK [--ctrl] [--shift] [--alt]"},
    {L"send-keys", SendKeys, "send-keys --hwnd H --vk VK [--ctrl] [--shift] [--hold-ms N]   (SendInput to the foreground)"},
    {L"post-chars", PostChars, "post-chars --hwnd H [--id N] --text T"},
    {L"close-box", CloseBox, "close-box --hwnd H"},
    {L"alt-f4", AltF4, "alt-f4 --hwnd H [--id N]"},
    {L"activate", Activate, "activate --hwnd H"},
    {L"message-boxes", MessageBoxes,
     "message-boxes [--pid P] [--timeout-ms N] [--dismiss [--button ID]]"},
    {L"processes", ProcessList, "processes [--name NAME]"},
    {L"wait-exit", WaitExit, "wait-exit (--pid P | --name NAME) [--timeout-ms N]"},
    {L"kill", Kill, "kill --pid P"},
    {L"listview", ListViewRead, "listview --hwnd H --id N"},
    {L"listview-click", ListViewClick,
     "listview-click --hwnd H --id N (--row R | --empty) [--col C] [--x-offset X] [--double] [--right]"},
    {L"header-click", HeaderClick, "header-click --hwnd H --id N --col C [--x-offset X]"},
};

void Print(const std::string& line) {
  // Quote escapes line breaks inside texts, so the newline written after this is the only one and
  // a reader can take one line as one result.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace
}  // namespace vxdriver

int wmain(int argc, wchar_t** argv) {
  using namespace vxdriver;
  // Keeps the run-time from turning "\n" into "\r\n" and leaves the UTF-8 bytes as they are.
  _setmode(_fileno(stdout), _O_BINARY);
  Args args;
  std::wstring error;
  if (args.Parse(argc, argv, &error)) {
    for (const CommandEntry& entry : kCommands) {
      if (args.command() != entry.name) continue;
      Json out;
      // Keys appear in the order they are added, so a result has "command" first, then the
      // command's own members, and "ok" last.
      out.Add("command", args.command());
      bool ok = entry.run(args, out);
      out.Add("ok", ok);
      Print(out.Text());
      return ok ? 0 : 1;
    }
    error = L"unknown command " + args.command();
  }
  // Reached by a command line that could not be parsed and by an unknown command; both answer with
  // the error and the usage of the whole table.
  Json out;
  out.Add("ok", false).Add("error", error);
  Json usage = Json::Array();
  // Widens the usage character by character, which is correct because these texts are plain ASCII.
  for (const CommandEntry& entry : kCommands) usage.Push(std::wstring(entry.usage, entry.usage + std::strlen(entry.usage)));
  out.Add("usage", usage);
  Print(out.Text());
  return 2;
}
