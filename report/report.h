// One report archive as the support desk sees it: every entry checked, the
// error log's lines, the crash dump's summary, the registry exports' counts,
// and the crash signature by which triage groups reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "report/byte_source.h"
#include "report/minidump.h"
#include "report/text_readers.h"
#include "report/zip_reader.h"

namespace vx::report {

// What is kept of one entry to interpret it; a dump holding full memory can be
// far larger, and its streams' directory sits at the start.
constexpr size_t kMaxKeptBytes = 64u << 20;

struct EntryReport {
  ZipEntry entry;
  std::string error;  // empty when sizes and CRC-32 are right
};

struct DumpReport {
  std::u16string name;  // entry name
  std::string error;    // set when the dump cannot be read at all
  bool cut = false;     // only the first kMaxKeptBytes were read
  Minidump dump;
};

struct RegistryReport {
  std::u16string name;
  std::string error;
  RegistryCounts counts;
};

struct LogReport {
  std::u16string name;
  ErrorLog log;
};

struct Report {
  uint64_t archive_size = 0;
  std::vector<EntryReport> entries;
  std::vector<LogReport> logs;
  std::vector<DumpReport> dumps;
  std::vector<RegistryReport> registry;

  // True when every entry's data were intact.
  bool EntriesIntact() const;
  // The first damaged entry's fault, or "" when every entry is intact.
  std::string FirstFault() const;
};

// The buffer a caller reading many reports keeps for the entries' data, so that
// its memory is reused instead of faulted in anew for every report. A dump read
// into it keeps a share of it instead of a copy of its memory; while a report
// still holds that share, the next report reads into a new buffer.
using ScratchBuffer = std::shared_ptr<std::string>;

// Reads the archive and every entry. False with a one-line reason when the
// archive itself cannot be read (the entries' own faults land in the report).
bool ReadReport(ByteSource& archive, const AnsiDecoder& decoder, Report* report, std::string* error,
                ScratchBuffer* scratch = nullptr);

// The crash signature by which triage groups reports: the exception code and
// the frames that tell one bug from another.
struct Signature {
  bool has_exception = false;
  uint32_t code = 0;
  std::string text;                 // "Main.exe!write_record | Main.exe!main", or "Main.exe+0x1A2B" without symbols
  std::vector<std::string> frames;  // the crashing thread's top frames, as show prints them
  std::vector<std::string> frame_lines;  // beside each frame: "file:line" where symbols matched, else ""
  std::string version;              // the main program's product version, or ""
  std::string key;                  // what groups compare: the code and the text with module names folded
  // With symbol stores given: the program's modules among the top frames that no
  // store holds a symbol file for, "Main.exe 5F3A1B2C9d000" (name and the id looked for).
  std::vector<std::string> missing_symbols;
};

class FrameSymbols;
struct SignatureLists;
// Where a signature's names and lists come from; without symbols frames are module + offset.
struct SignatureOptions {
  FrameSymbols* symbols = nullptr;
  const SignatureLists* lists = nullptr;  // the built-in lists when null
};

// The signature of a report whose first dump was read; false with a reason when
// the report has no usable crash dump. A damaged attachment beside a dump that
// reads does not hide the crash: the caller lists the damage as well. With a
// stack (our stream, or a walk from the exception context) the signature is made
// of its frames; otherwise of the exception address.
// With kept_stack, the stack the signature was made of lands there (its frames
// point into report); it stays empty when the signature has no stack.
struct CrashStack;
bool SignatureOf(const Report& report, Signature* signature, uint32_t* dump_time, std::string* reason,
                 const SignatureOptions& options = {}, CrashStack* kept_stack = nullptr);
// The signature of a crashing stack: text, top frames and key, as SignatureOf makes them.
void StackSignatureOf(const CrashStack& stack, uint32_t code, const SignatureOptions& options, Signature* signature);

// "2026-12-16T20:31:05Z" for seconds since 1970 UTC.
std::string UtcText(int64_t seconds);
// "0x0000000140001234" (16 digits) or "0xC0000005" (8 digits) in upper case.
std::string HexText(uint64_t value, int digits);
// "3h 02m 05s", "4m 10s", "12s".
std::string DurationText(uint64_t seconds);

// The text vxreport show prints for a report (UTF-8, LF line ends).
// The crashing thread's frames are named where options bring symbols.
std::string ShowText(const std::u16string& path, const Report& report, const SignatureOptions& options = {});

}  // namespace vx::report
