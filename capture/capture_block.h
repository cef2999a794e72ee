// The memory block that the program and its crash helper share: settings written at
// install, the crash facts written by the crashing thread, the extra file's buffers.
// Fixed-width fields only, so that the layout does not depend on either process's
// headers. No <windows.h>: handles and addresses travel as 64-bit numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace vx::capture {

inline constexpr uint32_t kBlockMagic = 0x31435856;  // "VXC1"
inline constexpr uint32_t kBlockVersion = 3;
inline constexpr uint32_t kPathChars = 1024;  // room for long paths (\\?\ included)
inline constexpr uint32_t kNameChars = 260;
inline constexpr uint32_t kVersionChars = 64;
inline constexpr uint32_t kExtraMax = 1024u * 1024u;  // VX_CAPTURE_EXTRA_FILE_MAX

// The helper's bounds: it gives up on a dump after kDumpBoundMs, and needs the
// crashed process alive for at most kProcessNeededMs (the facts it reads before the
// dump, then the dump). The crashing thread waits at least that long for its answer.
inline constexpr uint32_t kDumpBoundMs = 90000;
inline constexpr uint32_t kProcessNeededMs = kDumpBoundMs + 10000;

// How the crash reached the capture.
enum class Road : uint32_t {
  kNone = 0,
  kUnhandledException = 1,  // the unhandled-exception filter (structured exceptions)
  kTerminate = 2,           // std::terminate
  kAbort = 3,               // abort() / SIGABRT
  kPureCall = 4,            // the C run-time's pure-call handler
  kInvalidParameter = 5,    // the C run-time's invalid-parameter handler
  kExitCode = 6,            // no handler: the helper saw the program end with an exception code, or with
                            // a failure code while installed and without a normal exit
  kStackOverflow = 7,       // a vectored handler: stack overflows, before any frame's own handler
};

// Why the crash event was set: a crash was signalled, or uninstall asks the helper to quit.
enum class State : int32_t { kIdle = 0, kSignalled = 1, kQuit = 2 };

// Bits of Block::result, set by the helper before it signals back.
inline constexpr uint32_t kResultErrorLog = 1;
inline constexpr uint32_t kResultDump = 2;
inline constexpr uint32_t kResultExtraFile = 4;
inline constexpr uint32_t kResultSender = 8;

struct Block {
  uint32_t magic;
  uint32_t version;
  uint32_t block_size;    // sizeof(Block) of the writer, checked by the helper
  uint32_t pointer_size;  // sizeof(void*) of the program: the exception record's layout depends on it

  // Settings, fixed at install.
  uint32_t dump_kind;  // VxCaptureDumpKind
  uint32_t silent;
  uint32_t wait_ms;
  uint32_t ignore_failure_exit;  // VxCaptureOptions::ignore_failure_exit
  uint64_t process_handle;  // the program's own process, inherited by the helper
  uint64_t crash_event;     // set by the crashing thread (or by uninstall, with state quit)
  uint64_t done_event;      // set by the helper when the report is complete
  char16_t log_folder[kPathChars];     // with a trailing backslash
  char16_t sender_folder[kPathChars];  // with a trailing backslash
  char16_t program_name[kNameChars];
  char16_t product_version[kVersionChars];
  char16_t extra_file_name[kNameChars];  // empty: no extra file

  // The crash, written by the one thread that claimed it.
  int32_t state;  // State
  uint32_t road;  // Road
  uint32_t thread_id;
  uint32_t exception_code;
  uint64_t exception_pointers;  // address of EXCEPTION_POINTERS in the program
  uint64_t crash_time;          // FILETIME (UTC, 100 ns since 1601) when the thread reached the capture
  uint32_t threads_crashed;     // how many threads reached the capture (the first one reports)
  uint32_t result;              // kResult* bits, from the helper
  uint64_t exception_type_name;  // std::terminate: address of the mangled type name of the
                                 // uncaught C++ exception (g++ run-time only), or 0
  uint32_t normal_exit;          // set by the C run-time's exit() while installed: a failure
                                 // exit code after it is the program's own answer, no crash

  // The extra file: two buffers, the current one named by extra_current.
  uint32_t extra_current;
  uint32_t extra_size[2];
  uint8_t extra[2][kExtraMax];
};

namespace detail {

template <typename Char>
constexpr Char AsciiLower(Char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<Char>(c - 'A' + 'a') : c;
}

// Equal to a lowercase ASCII text, ignoring ASCII case.
template <typename Char>
bool EqualsFolded(const Char* text, size_t length, const char* lower) {
  size_t i = 0;
  for (; i < length && lower[i]; ++i) {
    if (AsciiLower(text[i]) != static_cast<Char>(lower[i])) return false;
  }
  return i == length && lower[i] == '\0';
}

// CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-9, LPT1-9 (Windows also counts the
// superscript digits 1, 2 and 3 there), whatever the case.
template <typename Char>
bool IsDeviceName(const Char* base, size_t length) {
  for (const char* device : {"con", "prn", "aux", "nul", "conin$", "conout$"}) {
    if (EqualsFolded(base, length, device)) return true;
  }
  if (length != 4 || !(EqualsFolded(base, 3, "com") || EqualsFolded(base, 3, "lpt"))) return false;
  const Char digit = base[3];
  return (digit >= '1' && digit <= '9') || digit == 0xB9 || digit == 0xB2 || digit == 0xB3;
}

}  // namespace detail

// A bare file name that names a file of its own: not empty, not only dots and
// blanks, no folder, drive, quote, wildcard or control character, and no reserved
// device name (the text before the first dot, blanks before it ignored: "CON .exe").
// Install, the helper and the sender apply this one rule to the program name, and
// install and the helper to the extra file's name.
template <typename Char>
bool IsBareFileName(const Char* name, size_t length) {
  bool only_dots_and_blanks = true;
  size_t base = length;  // length of the text before the first dot
  for (size_t i = 0; i < length; ++i) {
    const Char c = name[i];
    if (c < 0x20 || c == '\\' || c == '/' || c == ':' || c == '"' || c == '<' || c == '>' || c == '|' || c == '?' ||
        c == '*') {
      return false;
    }
    if (c != '.' && c != ' ') only_dots_and_blanks = false;
    if (c == '.' && base == length) base = i;
  }
  if (only_dots_and_blanks) return false;
  while (base > 0 && name[base - 1] == ' ') --base;
  return !detail::IsDeviceName(name, base);
}

// The names of the report's own files, which an extra file must not take.
template <typename Char>
bool IsReportFileName(const Char* name, size_t length) {
  return detail::EqualsFolded(name, length, "vxerrorlog.txt") || detail::EqualsFolded(name, length, "vxcrash.dmp");
}

// A text without control characters: the product version goes into the error log's
// first line and so into the mail subject.
template <typename Char>
bool IsOneLineText(const Char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (text[i] < 0x20 || text[i] == 0x7F) return false;
  }
  return true;
}

// A full folder path with its trailing backslash, as install stores the log and
// sender folders: "C:\...\", "\\server\share\...\" or "\\?\C:\...\", with no
// wildcard, quote or control character and no drive colon elsewhere.
template <typename Char>
bool IsFullFolder(const Char* folder, size_t length) {
  size_t start = 0;  // where the drive or the server begins
  if (length >= 4 && folder[0] == '\\' && folder[1] == '\\' && folder[2] == '?' && folder[3] == '\\') start = 4;
  const Char* rest = folder + start;
  const size_t rest_length = length - start;
  const bool drive = rest_length >= 3 && detail::AsciiLower(rest[0]) >= 'a' && detail::AsciiLower(rest[0]) <= 'z' &&
                     rest[1] == ':' && rest[2] == '\\';
  const bool unc = start == 0 && rest_length >= 3 && rest[0] == '\\' && rest[1] == '\\' && rest[2] != '\\';
  if ((!drive && !unc) || folder[length - 1] != '\\') return false;
  for (size_t i = start; i < length; ++i) {
    const Char c = folder[i];
    if (c < 0x20 || c == '"' || c == '<' || c == '>' || c == '|' || c == '?' || c == '*' || c == '/' ||
        (c == ':' && !(drive && i == start + 1))) {
      return false;
    }
  }
  return true;
}

}  // namespace vx::capture
