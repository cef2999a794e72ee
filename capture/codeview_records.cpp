/*
 * Finds the RSDS record of a PE image in a process's memory and gives it to the modules of a
 * minidump that have none. All access goes through the two callers' objects, a memory reader and a
 * dump file, and no state outlives a call. CodeViewRecordAt walks from the DOS header to the debug
 * directory; AddCodeViewRecords walks the dump's module list and calls it with each base address
 * that needs a record. Sizes and counts from either side are checked against bounds before memory
 * is allocated for them. A failure gives an empty string or ends the adding early.
 */
#include "capture/codeview_records.h"

#include <vector>

namespace vx::capture {
namespace {

// PE layout (winnt.h).
constexpr uint32_t kNtHeadersOffsetField = 0x3C;  // IMAGE_DOS_HEADER.e_lfanew
constexpr uint32_t kPeSignature = 0x00004550;     // "PE\0\0"
constexpr uint32_t kFileHeaderSize = 20;
constexpr uint16_t kPe32Magic = 0x10B, kPe32PlusMagic = 0x20B;
constexpr uint32_t kDataDirectoriesPe32 = 96, kDataDirectoriesPe32Plus = 112;  // offsets in the optional header
constexpr uint32_t kDebugDirectoryIndex = 6;                                    // IMAGE_DIRECTORY_ENTRY_DEBUG
constexpr uint32_t kDebugEntrySize = 28;                                        // IMAGE_DEBUG_DIRECTORY
constexpr uint32_t kDebugTypeCodeView = 2;                                      // IMAGE_DEBUG_TYPE_CODEVIEW
constexpr uint32_t kMaxDebugEntries = 32;
constexpr uint32_t kRsdsSignature = 0x53445352;  // "RSDS"
constexpr size_t kRsdsHeadSize = 24;             // signature, GUID, age

// Minidump layout (minidumpapiset.h).
constexpr uint32_t kDumpSignature = 0x504D444D;  // "MDMP"
constexpr uint32_t kModuleListStream = 4;
constexpr uint32_t kDirectoryEntrySize = 12;
constexpr uint32_t kModuleSize = 108;          // MINIDUMP_MODULE
constexpr uint32_t kModuleCvRecordOffset = 76;  // its CvRecord: DataSize, Rva
constexpr uint32_t kMaxStreams = 4096;
constexpr uint32_t kMaxModules = 65536;

// Little-endian whatever the host. The top byte is widened to unsigned first, since a byte
// promotes to int and a value of 0x80 or more shifted by 24 would reach the sign bit.
uint32_t U32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Leaves *value untouched when the read fails, so callers must look at the result first.
bool ReadU32(const ReadMemory& read, uint64_t address, uint32_t* value) {
  uint8_t bytes[4];
  if (!read(address, bytes, sizeof bytes)) return false;
  *value = U32(bytes);
  return true;
}

// The record read from the process, up to its path's NUL within the bound.
std::string ReadRecord(const ReadMemory& read, uint64_t address, uint32_t declared) {
  size_t size = declared < kMaxCodeViewRecord ? declared : kMaxCodeViewRecord;
  // A record no longer than its 24-byte head has no room for even the path's NUL.
  if (size <= kRsdsHeadSize) return "";
  std::string bytes(size, '\0');
  if (!read(address, bytes.data(), size)) return "";
  if (U32(reinterpret_cast<const uint8_t*>(bytes.data())) != kRsdsSignature) return "";
  // The search starts after the head because the GUID and the age may hold zero bytes: an age of 3
  // is stored as 03 00 00 00.
  const size_t end = bytes.find('\0', kRsdsHeadSize);
  if (end == std::string::npos) return "";  // a path without its end is no record
  // Cuts off what was read beyond the NUL, so the record's size is the head, the path and one
  // zero, whatever size was declared.
  bytes.resize(end + 1);
  return bytes;
}

}  // namespace

std::string CodeViewRecordAt(const ReadMemory& read, uint64_t base) {
  uint32_t nt = 0, signature = 0;
  // The offset comes from the image itself, so a very large one is refused before it is used as an
  // address.
  if (!ReadU32(read, base + kNtHeadersOffsetField, &nt) || nt > 0x10000000) return "";
  if (!ReadU32(read, base + nt, &signature) || signature != kPeSignature) return "";
  // The optional header follows the 4-byte signature and the file header: with nt at 0x80 it
  // begins at base + 0x98.
  const uint64_t optional = base + nt + 4 + kFileHeaderSize;
  uint8_t magic_bytes[2];
  if (!read(optional, magic_bytes, 2)) return "";
  const uint16_t magic = U16(magic_bytes);
  if (magic != kPe32Magic && magic != kPe32PlusMagic) return "";
  // The two formats differ in where the directories start, so the debug directory's location is 96
  // + 48 = 144 bytes in for PE32 and 112 + 48 = 160 for PE32+.
  const uint64_t directories = optional + (magic == kPe32PlusMagic ? kDataDirectoriesPe32Plus : kDataDirectoriesPe32);
  uint8_t directory[8];
  if (!read(directories + 8 * kDebugDirectoryIndex, directory, sizeof directory)) return "";
  const uint32_t rva = U32(directory), size = U32(directory + 4);
  // Whole entries only: 56 bytes give two, and a size of 0 gives none, which ends in the empty
  // result.
  const uint32_t entries = size / kDebugEntrySize;
  for (uint32_t i = 0; i < entries && i < kMaxDebugEntries; ++i) {
    uint8_t entry[kDebugEntrySize];
    if (!read(base + rva + uint64_t{i} * kDebugEntrySize, entry, sizeof entry)) return "";
    if (U32(entry + 12) != kDebugTypeCodeView) continue;
    const uint32_t data_size = U32(entry + 16), data_rva = U32(entry + 20);
    if (data_rva == 0) continue;
    std::string record = ReadRecord(read, base + data_rva, data_size);
    // A CodeView entry without a usable record does not end the search; a later entry may still
    // have one.
    if (!record.empty()) return record;
  }
  return "";
}

size_t AddCodeViewRecords(DumpFile& dump, const ReadMemory& read) {
  uint8_t header[32];
  if (!dump.Read(0, header, sizeof header) || U32(header) != kDumpSignature) return 0;
  const uint32_t streams = U32(header + 8), directory = U32(header + 12);
  if (streams == 0 || streams > kMaxStreams) return 0;
  // The stream count was bounded above, so this is at most 4096 * 12 = 49152 bytes.
  std::vector<uint8_t> entries(size_t{streams} * kDirectoryEntrySize);
  if (!dump.Read(directory, entries.data(), entries.size())) return 0;
  uint32_t list_rva = 0, list_size = 0;
  for (uint32_t i = 0; i < streams; ++i) {
    const uint8_t* entry = entries.data() + size_t{i} * kDirectoryEntrySize;
    if (U32(entry) == kModuleListStream) {
      list_size = U32(entry + 4);
      list_rva = U32(entry + 8);
      break;
    }
  }
  uint8_t count_bytes[4];
  if (list_size < 4 || !dump.Read(list_rva, count_bytes, 4)) return 0;
  const uint32_t count = U32(count_bytes);
  // The list must hold its own count and all its modules: three need 4 + 3 * 108 = 328 bytes.
  // Testing this before the allocation keeps a false count from asking for a huge buffer.
  if (count > kMaxModules || 4 + uint64_t{count} * kModuleSize > list_size) return 0;
  std::vector<uint8_t> modules(size_t{count} * kModuleSize);
  if (!dump.Read(list_rva + 4, modules.data(), modules.size())) return 0;

  // Where the next record goes. It is moved on by hand after each success, so each record starts
  // right behind the one before.
  uint64_t end = dump.Size();
  size_t added = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* module = modules.data() + size_t{i} * kModuleSize;
    if (U32(module + kModuleCvRecordOffset) != 0) continue;  // the writer gave it one
    const uint64_t base = U32(module) | uint64_t{U32(module + 4)} << 32;
    const std::string record = CodeViewRecordAt(read, base);
    // A minidump's locations are 32-bit: data past 4 GB cannot be pointed at.
    if (record.empty() || end + record.size() > UINT32_MAX) continue;
    // A failed write ends the loop, but modules already pointed at their records stay so and are
    // counted.
    if (!dump.Write(end, record.data(), record.size())) break;
    uint8_t location[8];
    PutU32(location, static_cast<uint32_t>(record.size()));
    PutU32(location + 4, static_cast<uint32_t>(end));
    // The record is in the file before the module points at it.
    if (!dump.Write(list_rva + 4 + uint64_t{i} * kModuleSize + kModuleCvRecordOffset, location, sizeof location)) break;
    end += record.size();
    ++added;
  }
  return added;
}

}  // namespace vx::capture
