// The memory block that the program and its crash helper share: settings written at
// install, the crash facts written by the crashing thread, the extra file's buffers.
// Fixed-width fields only, so that the layout does not depend on either process's
// headers. No <windows.h>: handles and addresses travel as 64-bit numbers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vx::capture {

inline constexpr uint32_t kBlockMagic = 0x31435856;  // "VXC1"
inline constexpr uint32_t kBlockVersion = 1;
inline constexpr uint32_t kPathChars = 1024;  // room for long paths (\\?\ included)
inline constexpr uint32_t kNameChars = 260;
inline constexpr uint32_t kVersionChars = 64;
inline constexpr uint32_t kExtraMax = 1024u * 1024u;  // VX_CAPTURE_EXTRA_FILE_MAX

// How the crash reached the capture.
enum class Road : uint32_t {
  kNone = 0,
  kUnhandledException = 1,  // the unhandled-exception filter (structured exceptions)
  kTerminate = 2,           // std::terminate
  kAbort = 3,               // abort() / SIGABRT
  kPureCall = 4,            // the C run-time's pure-call handler
  kInvalidParameter = 5,    // the C run-time's invalid-parameter handler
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
  uint32_t block_size;  // sizeof(Block) of the writer, checked by the helper

  // Settings, fixed at install.
  uint32_t dump_kind;  // VxCaptureDumpKind
  uint32_t silent;
  uint32_t wait_ms;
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

  // The extra file: two buffers, the current one named by extra_current.
  uint32_t extra_current;
  uint32_t extra_size[2];
  uint8_t extra[2][kExtraMax];
};

// A bare file name: not empty, no folder, drive, quote, wildcard or control
// character, not "." or "..". Install refuses other program and extra-file names,
// and the helper checks again before it builds a path or a command line from one.
template <typename Char>
bool IsBareFileName(const Char* name, size_t length) {
  if (length == 0 || (length <= 2 && name[0] == '.' && name[length - 1] == '.')) return false;
  for (size_t i = 0; i < length; ++i) {
    const Char c = name[i];
    if (c < 0x20 || c == '\\' || c == '/' || c == ':' || c == '"' || c == '<' || c == '>' || c == '|' || c == '?' ||
        c == '*') {
      return false;
    }
  }
  return true;
}

}  // namespace vx::capture
