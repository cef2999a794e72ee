// The crash helper's view of the crashed process for the stack walk: its memory
// through ReadProcessMemory, its modules, the crashing thread's stack limits and
// the walk itself, from the context the crashing thread handed over. All of it
// runs in the helper; the crashed process is only read.
#pragma once

#include <windows.h>

#include <dbghelp.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "capture/crash_log.h"
#include "stackwalk/stack_stream.h"
#include "stackwalk/stackwalk.h"

namespace vx::capture {

// Another process's memory, read a page at a time and kept: the walk and its
// scan read one stack word or a few code bytes at a time, and each
// ReadProcessMemory is a trip through the system (under Wine, through its server).
class ProcessMemory final : public stackwalk::Memory {
 public:
  explicit ProcessMemory(HANDLE process) : process_(process) {}
  bool Read(uint64_t address, void* out, size_t size) const override;

 private:
  static constexpr uint64_t kPageSize = 4096;
  static constexpr size_t kMaxPages = 4096;  // 16 MiB at most, more than a thread's stack and its code
  const std::string* Page(uint64_t page) const;  // null when the page cannot be read

  HANDLE process_;
  mutable std::unordered_map<uint64_t, std::string> pages_;  // empty string: unreadable
};

// The process's loaded modules with their full paths (long paths whole). Empty when
// the list cannot be read.
stackwalk::ModuleMap ProcessModules(HANDLE process);

// The walked stack of the crashing thread, or why there is none.
struct CrashStack {
  stackwalk::StackStream stream;
  std::u16string failure;
};

// Walks the thread's stack from the CONTEXT that the EXCEPTION_POINTERS at
// pointers_address (in the crashed process) point at, within the thread's stack
// limits, through the modules' x64 unwind data (32-bit: their .eh_frame, then
// the EBP chain), scanning where there is none.
CrashStack WalkCrashStack(HANDLE process, uint32_t thread_id, uint64_t pointers_address,
                          const stackwalk::ModuleMap& modules);

// The frames as the error log lists them: module file name and offset.
std::vector<StackLine> StackLines(const std::vector<stackwalk::Frame>& frames, const stackwalk::ModuleMap& modules);

// The stack as a user stream for MiniDumpWriteDump; holds the stream's bytes, so it
// must outlive the dump call. Without frames it hands over no stream.
class StackDumpStream {
 public:
  explicit StackDumpStream(const CrashStack& stack);
  StackDumpStream(const StackDumpStream&) = delete;
  StackDumpStream& operator=(const StackDumpStream&) = delete;
  MINIDUMP_USER_STREAM_INFORMATION* get() { return info_.UserStreamCount ? &info_ : nullptr; }

 private:
  std::string bytes_;
  MINIDUMP_USER_STREAM stream_ = {};
  MINIDUMP_USER_STREAM_INFORMATION info_ = {};
};

}  // namespace vx::capture
