// The portable rules of crash capture: exception names, the error log's lines, the
// sender's command line. The crash helper fills CrashFacts from the crashed process
// and writes ComposeErrorLog's text; the first two lines go into the report mail's
// subject, joined without a separator, so line 2 continues line 1.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/capture_block.h"

namespace vx::capture {

// A readable name for an exception code ("Access violation"); nullopt when unknown.
std::optional<std::u16string_view> ExceptionName(uint32_t code);

// True for an exit code that is an exception code (error severity), so that a
// process ending with it crashed: from Windows 8 on, fail-fast ends (/GS failures,
// heap corruption the heap detects, CFG) end the process so without any handler.
// A console's Ctrl+C end (0xC000013A) is no crash.
bool IsCrashExitCode(uint32_t code);

// True when a program that ended without signalling a crash is to be reported: an
// exception code as its exit code, or any other failure code while installed (the
// helper is still waiting, so no uninstall came) unless the C run-time's exit() ran
// (normal_exit) or the program turned this off. Some crashes end a process with a
// plain code before any handler runs: Wine ends a thread whose stack overflow
// leaves no room for the exception with exit code 1.
bool IsCrashEnd(uint32_t exit_code, bool normal_exit, bool ignore_failure_exit);

// What "caught by" says for each road into the capture.
std::u16string_view RoadName(Road road);

// "small", "with data", "full"; the small name for anything unknown.
std::u16string_view DumpKindName(uint32_t kind);

// A calendar time in UTC, to the millisecond.
struct UtcTime {
  int year = 1601, month = 1, day = 1, hour = 0, minute = 0, second = 0, millisecond = 0;
};
// FILETIME's count (100 ns since 1601-01-01 UTC) as a calendar time.
UtcTime UtcFromFileTime(uint64_t ticks);

// One frame of the crashing thread's stack as the error log names it.
struct StackLine {
  std::u16string module;  // empty when no module holds the address
  uint64_t offset = 0;    // into the module, or the address itself when there is none
};

// The error log lists this many frames at most; the dump's stack stream has them all.
inline constexpr size_t kLogStackLines = 32;

struct CrashFacts {
  std::u16string program;          // "Main.exe"
  std::u16string product_version;  // may be empty
  uint32_t code = 0;
  Road road = Road::kUnhandledException;
  int address_digits = 16;  // hex digits of an address in the crashed process (8 or 16)
  uint64_t address = 0;     // where the exception happened
  std::u16string module;    // the module holding address, empty when none does
  uint64_t module_offset = 0;
  // Exception parameters as the record holds them (at most the first few).
  uint32_t parameter_count = 0;
  uint64_t parameters[4] = {};
  std::u16string detail;  // e.g. the C++ exception type for std::terminate; may be empty
  uint32_t process_id = 0;
  uint32_t thread_id = 0;
  uint32_t threads_crashed = 1;
  uint64_t crash_time = 0;  // FILETIME ticks
  std::u16string os;        // "Windows 10.0.19045 (x64)"
  std::u16string dump;      // "VXCrash.dmp (small, 212,992 bytes)" or why it is missing
  std::vector<StackLine> stack;  // the crashing thread's frames, innermost first
  std::u16string stack_failure;  // why the stack is missing, when it is
};

// The error log's text: CRLF line ends, no byte-order mark (the caller writes it as
// UTF-16LE). Line 1 names the exception and the program; line 2 starts with a blank
// and says where (module+offset) and, for access violations, what was accessed.
// After the facts comes the crashing thread's stack, one module+offset a line.
std::u16string ComposeErrorLog(const CrashFacts& facts);

// The code of a throw of Microsoft's C++ run-time ("msc").
constexpr uint32_t kMsvcExceptionCode = 0xE06D7363;

// A type's name as Microsoft's C++ run-time decorates it in a throw's type
// descriptor, readable: ".?AVruntime_error@std@@" -> "std::runtime_error". A name
// it does not know how to read (templates, other forms) stays as it is.
std::string MsvcTypeName(std::string_view decorated);

// The bare-file-name rule of capture_block.h for a UTF-16 text.
bool IsBareFileName(std::u16string_view name);

// The sender's command line: "<sender path>" <program> [SILENT]. The program is
// quoted when it holds a blank (it is a bare file name, so it has no quote).
std::u16string SenderCommandLine(std::u16string_view sender_path, std::u16string_view program, bool silent);

// The folders the sender is to work in: those the program gave at install.
struct SenderFolders {
  std::u16string program;   // where the sender reads VXCrashReport.ini: the sender's own folder
  std::u16string log;       // the program's log folder: the crash's files, the archive
  std::u16string settings;  // where it reads RegistryToAdd: the same INI beside the sender
};

// The sender's environment block (NAME=VALUE texts, each ending in a zero, and one
// more zero): the helper's own block without any value of the folder variables
// that the program's environment brought, with the configured folders instead.
// Sorted by name without regard to case, as Windows keeps a block.
std::u16string SenderEnvironment(std::u16string_view inherited, const SenderFolders& folders);

}  // namespace vx::capture
