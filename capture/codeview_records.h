// The CodeView (RSDS) records of a crashed process's modules, put into its dump.
// Wine's dump writer leaves every module's record out, so a reader cannot tell
// which PDB file a module needs. The helper reads each record from the module's
// debug directory in the crashed process and, after the dump is written, appends
// it to the dump file and points the module list's CvRecord at it, where every
// minidump reader looks. Modules that have a record keep it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace vx::capture {

// Reads size bytes of the crashed process at address; false when not readable.
using ReadMemory = std::function<bool(uint64_t address, void* out, size_t size)>;

// Longest CodeView record taken: the RSDS head and a PDB path of up to 1000 bytes.
constexpr size_t kMaxCodeViewRecord = 24 + 1000;

// The RSDS record of the PE image mapped at base ("RSDS", GUID, age, PDB path with
// its closing NUL), or "" when the image has none or its headers do not read.
std::string CodeViewRecordAt(const ReadMemory& read, uint64_t base);

// A dump file, read and written at offsets.
class DumpFile {
 public:
  virtual ~DumpFile() = default;
  virtual bool Read(uint64_t offset, void* out, size_t size) = 0;
  virtual bool Write(uint64_t offset, const void* data, size_t size) = 0;
  virtual uint64_t Size() = 0;
};

// Adds the record of each module of the dump's module list that has none. Returns
// how many it added; a dump it cannot read, or whose end is past what a 32-bit
// offset reaches, is left as it is.
size_t AddCodeViewRecords(DumpFile& dump, const ReadMemory& read);

}  // namespace vx::capture
