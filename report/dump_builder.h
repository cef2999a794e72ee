// Synthetic minidumps for vxreport's tests: streams laid out by hand after the
// header and a directory, so a test can place contexts, stacks, memory ranges,
// modules and our stack stream exactly where it wants them (or outside).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "stackwalk/stackwalk.h"

namespace vx::report::test {

class DumpBuilder {
 public:
  DumpBuilder();
  // Appends data after what is there and returns its RVA.
  uint32_t Add(const std::string& data);
  // Appends a stream's data and lists it in the directory (at most kMaxStreams).
  void AddStream(uint32_t type, const std::string& data);
  // The dump: header and directory in front of the data.
  std::string Finish() const;

  static constexpr uint32_t kMaxStreams = 16;

 private:
  std::string bytes_;
  std::vector<uint32_t> directory_;  // type, size, rva for each stream
};

// Little-endian field writer.
void Put(std::string* s, uint64_t v, int n);

// An x64 CONTEXT (0x4D0 bytes) holding the registers marked valid; flags as in winnt.h.
constexpr uint32_t kContextFull = 0x10000B;  // CONTEXT_AMD64 | CONTROL | INTEGER | FLOATING_POINT
std::string X64Context(const stackwalk::Registers& registers, uint32_t flags = kContextFull);

// An x86 CONTEXT (0x2CC bytes): eax..edi in Register's first eight slots, eip in kRip.
constexpr uint32_t kX86ContextFull = 0x10007;  // CONTEXT_i386 | CONTROL | INTEGER | SEGMENTS
constexpr uint32_t kX86ContextSize = 0x2CC;
std::string X86Context(const stackwalk::Registers& registers, uint32_t flags = kX86ContextFull);

struct TestThread {
  uint32_t id = 0;
  uint64_t stack_address = 0;
  uint32_t stack_size = 0;
  uint32_t stack_rva = 0;
  uint32_t context_size = 0;
  uint32_t context_rva = 0;
};
// MINIDUMP_THREAD_LIST.
std::string ThreadList(const std::vector<TestThread>& threads);

struct TestModule {
  uint64_t base = 0;
  uint32_t size = 0;
  uint32_t time_stamp = 0;
  uint32_t name_rva = 0;
  uint32_t cv_size = 0;
  uint32_t cv_rva = 0;
};
// MINIDUMP_MODULE_LIST.
std::string ModuleList(const std::vector<TestModule>& modules);
// A MINIDUMP_STRING.
std::string DumpString(const std::u16string& text);
// A CodeView RSDS record with a PDB path.
std::string CodeViewRecord(const uint8_t guid[16], uint32_t age, const std::string& pdb_path);

// MINIDUMP_EXCEPTION_STREAM with a context location.
std::string ExceptionStream(uint32_t thread_id, uint32_t code, uint64_t address, uint32_t context_size,
                            uint32_t context_rva);
// MINIDUMP_SYSTEM_INFO for an x64 Windows 10, or for an x86 process on it.
std::string SystemInfoX64(uint16_t architecture = 9);

}  // namespace vx::report::test
