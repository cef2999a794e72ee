// Reader of Windows minidump files (MDMP): the header, the stream directory and
// the streams a support desk needs to tell one crash from another. Every RVA,
// size and count is checked against the bytes held; the dump may be a prefix of
// the file (the reader then says which stream lies beyond it).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report/read_budget.h"
#include "stackwalk/stack_stream.h"
#include "stackwalk/stackwalk.h"

namespace vx::report {

// Stream types (MINIDUMP_STREAM_TYPE) that the reader takes.
constexpr uint32_t kThreadListStream = 3;
constexpr uint32_t kModuleListStream = 4;
constexpr uint32_t kMemoryListStream = 5;
constexpr uint32_t kExceptionStream = 6;
constexpr uint32_t kSystemInfoStream = 7;
constexpr uint32_t kMemory64ListStream = 9;
constexpr uint32_t kMiscInfoStream = 15;

struct DumpVersion {
  uint16_t part[4] = {0, 0, 0, 0};
  std::string Text() const;  // "8.2.0.1417"
};

// A module's CodeView RSDS record: the identity of its debug information.
struct CodeViewId {
  uint8_t guid[16] = {};
  uint32_t age = 0;
  // The PDB path the record names, bytes as the linker wrote them (UTF-8 in
  // practice, often a full Windows path); "" when it names none. Outside input:
  // the store takes only its last part, checked (stackwalk::StoreName).
  std::string pdb_name;
};

struct DumpModule {
  uint64_t base = 0;
  uint32_t size = 0;
  uint32_t time_stamp = 0;  // the PE header's TimeDateStamp
  std::optional<CodeViewId> code_view;  // Wine's dumps carry none
  std::u16string path;  // as the dump names it, usually a full path
  std::optional<DumpVersion> file_version;
  std::optional<DumpVersion> product_version;
  // The name after the last '\' or '/'.
  std::u16string FileName() const;
};

struct DumpException {
  uint32_t thread_id = 0;
  uint32_t code = 0;
  uint32_t flags = 0;
  uint64_t address = 0;
  std::vector<uint64_t> parameters;
  // The faulting thread's registers at the exception (x64 and x86 dumps).
  std::optional<stackwalk::Registers> context;
};

struct DumpThread {
  uint32_t id = 0;
  uint64_t stack_start = 0;  // the stack memory the dump holds for the thread
  uint64_t stack_size = 0;
  std::optional<stackwalk::Registers> context;  // x64 and x86 dumps
};

// A range of the process's memory held in the dump (address, bytes); the bytes
// are viewed in the buffer that the Minidump holds them in. The walk's own range
// type, so that the kept list is its memory without a conversion.
using DumpMemory = stackwalk::RangeMemory::Range;

struct DumpSystem {
  uint16_t architecture = 0;
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;
  uint32_t platform = 0;
  uint8_t product_type = 0;
  uint8_t processors = 0;
  std::u16string service_pack;
};

struct Minidump {
  // The code of the dumped process: x86 where the system info says so (or,
  // without it, where the contexts are x86 ones); the contexts are read as such.
  stackwalk::Arch arch = stackwalk::Arch::kX64;
  uint32_t time_stamp = 0;  // seconds since 1970 UTC, when the dump was written
  uint32_t stream_count = 0;
  std::optional<DumpException> exception;
  std::vector<uint32_t> thread_ids;
  std::vector<DumpThread> threads;
  bool has_thread_list = false;
  // Thread stacks first (the faulting thread's before the others), then the
  // memory lists' ranges, up to kMaxDumpMemory bytes in all (views of the dump's own bytes
  // when they were read into a buffer the dump may share, else copies).
  std::vector<DumpMemory> memory;
  // The bytes that memory views, in one buffer shared by copies of the dump.
  std::shared_ptr<const char[]> memory_bytes;
  // Our stream of the crashing thread's stack, when the dump holds one.
  std::optional<stackwalk::StackStream> stack;
  std::vector<DumpModule> modules;
  bool has_module_list = false;
  std::optional<DumpSystem> system;
  std::optional<uint32_t> process_id;
  std::optional<uint32_t> process_create_time;  // seconds since 1970 UTC
  // Streams that were present but could not be read, one line each.
  std::vector<std::string> warnings;

  // The module whose image holds address, or null.
  const DumpModule* ModuleAt(uint64_t address) const;
  // The thread of this id, or null.
  const DumpThread* Thread(uint32_t id) const;
};

// Memory kept from one dump; a full dump holds far more, but a walk needs the stacks.
constexpr size_t kMaxDumpMemory = 16u << 20;
// Memory ranges kept from one dump.
constexpr size_t kMaxDumpRanges = 4096;

// Parses the dump's bytes. False with a one-line reason when even the header or
// the stream directory is unusable; a damaged single stream only adds a warning.
// Modules, their names and kept memory are drawn from budget (a fresh default
// one when null); what does not fit is left out with a warning.
// owner, when given, holds bytes for as long as the dump lives: the kept memory
// then views the bytes where they stand instead of a copy of them.
bool ReadMinidump(std::string_view bytes, Minidump* dump, std::string* error, ReadBudget* budget = nullptr,
                  std::shared_ptr<const char[]> owner = nullptr);

// Readable names of exception codes, architectures and access kinds.
std::string ExceptionName(uint32_t code);      // "EXCEPTION_ACCESS_VIOLATION", or "" when unknown
std::string ArchitectureName(uint16_t arch);  // "x64", "x86", ...
// "read", "write", "execute" for the access violation's first parameter, or "".
std::string AccessKind(uint64_t parameter);
// Windows release for a version and build ("Windows 10", "Windows 7 SP1"...), or "".
std::string WindowsName(const DumpSystem& system);

}  // namespace vx::report
