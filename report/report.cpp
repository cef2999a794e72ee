/*
 * Reads a crash report archive into a Report and derives from it a signature or a readable text.
 * ReadReport goes through the zip entries in order, tells their kind by content or name, and
 * passes them to the dump, log or registry reader. SignatureOf looks at the first dump only, while
 * ShowText prints every entry, log, dump and registry export. A damaged entry or dump is recorded
 * in the Report with its error and does not stop the reading; ReadReport itself fails only when
 * the archive cannot be opened.
 */
#include "report/report.h"

#include <algorithm>
#include <cstdio>
#include <tuple>

#include "common/u16.h"
#include "report/dump_stack.h"
#include "report/signature.h"
#include "report/display_text.h"
#include "stackwalk/symbols.h"

namespace vx::report {
namespace {

constexpr std::string_view kErrorLogName = u8"vxerrorlog.txt";
constexpr size_t kSniffBytes = 16;  // enough to see "MDMP" or a BOM and "REGEDIT4"
constexpr uint32_t kAccessViolation = 0xC0000005;
constexpr uint32_t kInPageError = 0xC0000006;
constexpr size_t kSignatureWalkFrames = 64;  // a signature needs the top frames only
constexpr size_t kShownWalkFrames = 256;

enum class Kind { Other, ErrorLog, Dump, Registry };

// Content goes before the name, so a dump called vxerrorlog.txt is still read as a dump. The head
// may be shorter than the marks: substr clips it and the comparison fails. The 11 bytes are a
// 3-byte UTF-8 BOM and the 8 of the mark.
Kind Sniff(const std::u16string& name, std::string_view head) {
  if (head.substr(0, 4) == "MDMP") return Kind::Dump;
  if (head.substr(0, 8) == "REGEDIT4" || head.substr(0, 11) == "\xEF\xBB\xBFREGEDIT4") return Kind::Registry;
  if (ToUtf8(AsciiLower(FileNameOfPath(name))) == kErrorLogName) return Kind::ErrorLog;
  return Kind::Other;
}

// Commas go in from the right, so positions still to come do not shift: 1234567 becomes 1234,567
// and then 1,234,567.
std::string GroupedNumber(uint64_t v) {
  std::string digits = std::to_string(v);
  for (size_t i = digits.size(); i > 3; i -= 3) digits.insert(i - 3, ",");
  return digits;
}

// The date packs 7 bits of years since 1980, 4 of month and 5 of day; the time packs 5 bits of
// hours, 6 of minutes and 5 of two-second steps. Date 0x5A21 gives 2025-01-01. Fields are not
// checked, so a zero date prints as 1980-00-00.
std::string DosTimeText(uint16_t date, uint16_t time) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", 1980u + (date >> 9), (date >> 5) & 15u,
                date & 31u, time >> 11, (time >> 5) & 63u, (time & 31u) * 2);
  return buf;
}

}  // namespace

// Covers errors in reading entries out of the archive only. A dump that was extracted but could
// not be parsed has its error in its DumpReport and does not count here.
bool Report::EntriesIntact() const {
  return std::all_of(entries.begin(), entries.end(), [](const EntryReport& e) { return e.error.empty(); });
}

std::string Report::FirstFault() const {
  for (const EntryReport& e : entries) {
    if (!e.error.empty()) return e.error;
  }
  return std::string();
}

bool ReadReport(ByteSource& archive, const AnsiDecoder& decoder, Report* report, std::string* error,
                ScratchBuffer* scratch) {
  *report = Report();
  ScratchBuffer own_scratch;
  ScratchBuffer& room = scratch ? *scratch : own_scratch;
  // A use count above one means that a dump of an earlier report still points into the buffer. A
  // fresh one is taken then, since writing into the old one would change that dump's memory.
  if (!room || room.use_count() > 1) room = std::make_shared<std::string>();
  std::string after_dump;  // for the entries after a dump took its share of the room
  report->archive_size = archive.size();
  ZipReader zip(archive, decoder);
  if (!zip.Open(error)) return false;
  // Declared outside the loop so that all dumps and logs of this report draw on the same amounts.
  ReadBudget budget;
  std::string kept;  // of entries streamed; the scratch keeps its size for those inflated whole
  for (const ZipEntry& entry : zip.entries()) {
    EntryReport er{entry, {}};
    kept.clear();
    Kind kind = Kind::Other;
    bool decided = false;
    bool cut = false;
    auto sink = [&](const uint8_t* p, size_t n) {
      // Until the kind is known, bytes are kept up to the full limit; once the entry proves to be
      // of no interest, only the sniffed head stays and the rest passes by.
      const size_t limit = decided && kind == Kind::Other ? kSniffBytes : kMaxKeptBytes;
      const size_t space = limit > kept.size() ? limit - kept.size() : 0;
      kept.append(reinterpret_cast<const char*>(p), std::min(n, space));
      if (n > space && kind != Kind::Other) cut = true;
      // Chunks may be smaller than the head, so the decision waits until 16 bytes have gathered,
      // and is made once.
      if (!decided && kept.size() >= kSniffBytes) {
        kind = Sniff(entry.name, kept);
        decided = true;
        if (kind == Kind::Other) kept.resize(kSniffBytes);
      }
      return true;
    };
    // An entry inflated in one call lands in the scratch buffer itself: no copy, and its memory is reused.
    std::string_view data;
    bool read = false;
    bool in_room = false;
    if (zip.InflatesWhole(entry) && entry.uncompressed <= kMaxKeptBytes) {
      // The count is one until a dump of this report takes a share of the room. Later entries go
      // to after_dump, or they would overwrite the memory that dump points into.
      in_room = room.use_count() == 1;
      read = zip.ReadEntryInto(entry, in_room ? room.get() : &after_dump, &data, &er.error);
    } else {
      // An entry that could be inflated whole but declares more than the limit is read as a
      // prefix; the others stream through the sink.
      read = zip.InflatesWhole(entry) ? zip.ReadEntryPrefix(entry, kMaxKeptBytes, &kept, &cut, &er.error)
                                      : zip.ReadEntry(entry, sink, &er.error);
      data = kept;
    }
    // The entry stays in the list with its error, its partial content is not parsed, and the next
    // entries are still read.
    if (!read) {
      report->entries.push_back(std::move(er));
      continue;
    }
    // Still open for entries that bypassed the sink and for streamed ones shorter than 16 bytes.
    if (!decided) kind = Sniff(entry.name, data);
    report->entries.push_back(std::move(er));
    switch (kind) {
      case Kind::Dump: {
        DumpReport d;
        d.name = entry.name;
        d.cut = cut;
        // A dump in the room keeps it instead of copying its memory out (a stack of megabytes).
        std::shared_ptr<const char[]> owner;
        // This shared_ptr points at the characters but shares ownership of the whole string, so
        // holding it keeps the buffer alive and raises the use count tested above. A dump read
        // into after_dump or kept gets no owner, because the next entry reuses those strings.
        if (in_room) owner = std::shared_ptr<const char[]>(room, room->data());
        if (!ReadMinidump(data, &d.dump, &d.error, &budget, std::move(owner)) && cut) {
          d.error += " (only the first part was read)";
        }
        // A dump that failed to parse is added too, so that SignatureOf can give its error as the
        // reason.
        report->dumps.push_back(std::move(d));
        break;
      }
      case Kind::Registry: {
        RegistryReport r;
        r.name = entry.name;
        // Counts from a truncated export would look complete but be too low, so an error takes
        // their place.
        if (cut) {
          r.error = "registry export larger than " + std::to_string(kMaxKeptBytes >> 20) + " MiB, not counted";
        } else {
          ReadRegistryCounts(data, &r.counts, &r.error);
        }
        report->registry.push_back(std::move(r));
        break;
      }
      case Kind::ErrorLog:
        report->logs.push_back(LogReport{entry.name, ReadErrorLog(data, &budget)});
        break;
      case Kind::Other: break;
    }
  }
  return true;
}

namespace {

// The modules of the top frames that the stores given hold no symbol file for,
// run-time and system modules left out (their frames never lead without names).
std::vector<std::string> MissingSymbolFiles(const StackSignature& s, const SignatureOptions& options,
                                            const SignatureLists& lists) {
  std::vector<std::string> missing;
  // Without symbol stores there is nothing a file could be missing from.
  if (!options.symbols) return missing;
  for (const DumpModule* m : s.top_modules) {
    if (IsSystemModule(m, lists) || options.symbols->HasFile(*m)) continue;
    // The identifier comes from the debug GUID and age where the module records them, otherwise
    // from its time stamp and image size.
    const std::string id = m->code_view ? stackwalk::DebugId(m->code_view->guid, m->code_view->age)
                                        : stackwalk::CodeId(m->time_stamp, m->size);
    missing.push_back(DisplayText(m->FileName()) + " " + id);
  }
  return missing;
}

}  // namespace

// Fills in everything of the signature that depends on the stack. The exception code leads the
// key, so equal stacks with different codes get different keys. Built-in lists serve when the
// options bring none.
void StackSignatureOf(const CrashStack& stack, uint32_t code, const SignatureOptions& options, Signature* sig) {
  const SignatureLists& lists = options.lists ? *options.lists : DefaultSignatureLists();
  StackSignature s = SignatureOfStack(stack, lists);
  sig->missing_symbols = MissingSymbolFiles(s, options, lists);
  sig->text = std::move(s.text);
  sig->frames = std::move(s.top);
  sig->frame_lines = std::move(s.top_lines);
  sig->key = HexText(code, 8) + " " + s.key;
}

// False means that there is no dump or that the first one is unreadable; *reason then says why and
// *dump_time is left alone. A readable dump without an exception still succeeds, with the key
// "none".
bool SignatureOf(const Report& report, Signature* sig, uint32_t* dump_time, std::string* reason,
                 const SignatureOptions& options, CrashStack* kept_stack) {
  *sig = Signature();
  // With all entries intact the archive is simply something else. With a damaged one, the dump may
  // be what was lost, so the first damage is the better reason.
  if (report.dumps.empty()) {
    *reason = report.EntriesIntact() ? "not a crash report: no minidump among its entries" : report.FirstFault();
    return false;
  }
  const DumpReport& d = report.dumps.front();
  if (!d.error.empty()) {
    *reason = DisplayText(d.name) + ": " + d.error;
    return false;
  }
  const Minidump& m = d.dump;
  *dump_time = m.time_stamp;
  sig->key = "none";
  if (m.exception) {
    sig->has_exception = true;
    sig->code = m.exception->code;
    CrashStack stack;
    std::string why;
    // A walk that succeeds but yields no frames is treated like a failed one: the exception
    // address has to serve as the signature.
    if (CrashingStack(m, options.symbols, kSignatureWalkFrames, &stack, &why) && !stack.frames.empty()) {
      StackSignatureOf(stack, sig->code, options, sig);
      // Moved out last, since StackSignatureOf still reads the stack. The fallback below leaves
      // *kept_stack untouched.
      if (kept_stack) *kept_stack = std::move(stack);
    } else {
      std::string folded;
      if (const DumpModule* module = m.ModuleAt(m.exception->address)) {
        // The offset from the module base does not depend on where the module was loaded: address
        // 0x10001234 in a module at 0x10000000 gives +0x1234.
        const std::string offset = "+" + HexText(m.exception->address - module->base, 0);
        sig->text = DisplayText(module->FileName()) + offset;
        // The key uses the file name in ASCII lower case, so spellings that differ only in case
        // group together, while the shown text keeps the recorded case.
        folded = ToUtf8(AsciiLower(module->FileName())) + offset;
      } else {
        sig->text = folded = HexText(m.exception->address, 0);
      }
      sig->frames.push_back(sig->text);
      sig->key = HexText(sig->code, 8) + " " + folded;
    }
  }
  // The first module of the list is the process's own program.
  if (!m.modules.empty()) {
    const DumpModule& main = m.modules.front();
    // The product version wins over the file version; with neither, the version stays as the reset
    // left it.
    if (main.product_version) {
      sig->version = main.product_version->Text();
    } else if (main.file_version) {
      sig->version = main.file_version->Text();
    }
  }
  return true;
}

std::string UtcText(int64_t seconds) {
  // Days to a civil date in the proleptic Gregorian calendar (Howard Hinnant's algorithm).
  int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  // The division above rounds down for negative times too, which keeps rest within 0..86399: -1
  // gives day -1 and rest 86399, that is 1969-12-31T23:59:59Z.
  const int64_t rest = seconds - days * 86400;
  // Moves day zero from 1970-01-01 to 0000-03-01. With years starting in March the leap day comes
  // last and does not shift the months before it.
  days += 719468;
  // An era is 400 years, or 146097 days, after which the calendar repeats. For time 0, days is
  // 719468, era 4, doe 135080 and yoe 369.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. Continuing with time 0, doy is 306, so mp is 10, day 1 and month
  // 1; January and February belong to the next civil year, hence 369 + 1600 + 1 = 1970.
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char buf[128];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(rest / 3600),
                static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
  return buf;
}

// digits is a minimum, padded with zeros, and does not cut a longer value: 5 with 8 digits gives
// 0x00000005, and 0x1234 with 0 digits gives 0x1234.
std::string HexText(uint64_t value, int digits) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%0*llX", digits, static_cast<unsigned long long>(value));
  return buf;
}

// The largest unit is unpadded and the smaller ones take two digits: 3725 gives "1h 02m 05s", 60
// gives "1m 00s" and 59 gives "59s".
std::string DurationText(uint64_t s) {
  char buf[64];
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%lluh %02llum %02llus", static_cast<unsigned long long>(s / 3600),
                  static_cast<unsigned long long>(s / 60 % 60), static_cast<unsigned long long>(s % 60));
  } else if (s >= 60) {
    std::snprintf(buf, sizeof buf, "%llum %02llus", static_cast<unsigned long long>(s / 60),
                  static_cast<unsigned long long>(s % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%llus", static_cast<unsigned long long>(s));
  }
  return buf;
}

namespace {

// The crashing thread's frames, one a line: number, name or module + offset,
// source position, how the frame was found; then the signature they make.
void ShowStack(const Minidump& m, const SignatureOptions& options, std::string* out) {
  // The stack is walked afresh here, deeper than for a signature, so that the reader sees up to
  // 256 frames.
  CrashStack stack;
  std::string why;
  if (!CrashingStack(m, options.symbols, kShownWalkFrames, &stack, &why)) {
    *out += "  Stack:            none (" + why + ")\n";
    return;
  }
  *out += "  Stack (" + stack.source + "):\n";
  for (size_t i = 0; i < stack.frames.size(); ++i) {
    const StackFrame& f = stack.frames[i];
    char number[32];
    std::snprintf(number, sizeof number, "%4zu  ", i);
    std::string line = std::string("  ") + number + FrameText(f);
    // The position is shown only when a source file is known, and a line number of 0 is left out.
    if (!f.source.file.empty()) {
      line += " [" + DisplayText(FromUtf8(f.source.file)) +
              (f.source.line ? ":" + std::to_string(f.source.line) : std::string()) + "]";
    }
    line += f.inlined ? "  (inlined)" : std::string("  (") + stackwalk::TrustName(f.trust) + ")";
    *out += line + "\n";
  }
  const SignatureLists& lists = options.lists ? *options.lists : DefaultSignatureLists();
  const StackSignature s = SignatureOfStack(stack, lists);
  *out += "  Signature:        " + s.text + "\n";
  for (const std::string& module : MissingSymbolFiles(s, options, lists)) *out += "  No symbol file:   " + module + "\n";
}

// Prints only the sections the dump has; an unreadable dump ends after its error. The missing
// exception is the one absence that is spelled out.
void ShowDump(const DumpReport& d, const SignatureOptions& options, std::string* out) {
  std::string& o = *out;
  o += "Crash dump " + DisplayText(d.name) + ":\n";
  if (!d.error.empty()) {
    o += "  unreadable: " + d.error + "\n";
    return;
  }
  const Minidump& m = d.dump;
  // Pads addresses to 8 hex digits for architectures 0 and 5, and to 16 for others or when the
  // dump has no system information. It is padding only, so a wider address is still shown in full.
  const int width = m.system && (m.system->architecture == 0 || m.system->architecture == 5) ? 8 : 16;
  if (m.exception) {
    const DumpException& e = *m.exception;
    const std::string name = ExceptionName(e.code);
    o += "  Exception:        " + (name.empty() ? "unknown exception" : name) + " (" + HexText(e.code, 8) + ")\n";
    // Windows passes the kind of access and the address touched as the first two parameters of
    // these two exceptions; the size check guards the indexing below.
    if ((e.code == kAccessViolation || e.code == kInPageError) && e.parameters.size() >= 2) {
      const std::string kind = AccessKind(e.parameters[0]);
      o += "  Access:           " + (kind.empty() ? "kind " + std::to_string(e.parameters[0]) : kind) + " at " +
           HexText(e.parameters[1], width) + "\n";
    }
    std::string thread = HexText(e.thread_id, 0) + " (" + std::to_string(e.thread_id) + ")";
    // Without a thread list nothing is added, since a thread can be called unlisted only when
    // there was a list.
    if (m.has_thread_list) {
      const bool listed = std::find(m.thread_ids.begin(), m.thread_ids.end(), e.thread_id) != m.thread_ids.end();
      thread += listed ? ", one of " + std::to_string(m.thread_ids.size()) + " threads"
                       : ", not in the thread list";
    }
    o += "  Faulting thread:  " + thread + "\n";
    const DumpModule* module = m.ModuleAt(e.address);
    o += "  Faulting address: " + HexText(e.address, width) +
         (module ? " = " + DisplayText(module->FileName()) + "+" + HexText(e.address - module->base, 0)
                 : std::string(" (in no listed module)")) +
         "\n";
    ShowStack(m, options, &o);
  } else {
    o += "  Exception:        none recorded\n";
  }
  if (m.system) {
    const DumpSystem& s = *m.system;
    const std::string release = WindowsName(s);
    o += "  System:           " + (release.empty() ? std::string() : release + ", ") + "version " +
         std::to_string(s.major) + "." + std::to_string(s.minor) + " build " + std::to_string(s.build) +
         (s.service_pack.empty() ? std::string() : " " + DisplayText(s.service_pack)) + ", " +
         ArchitectureName(s.architecture) + ", " + std::to_string(s.processors) + " processors\n";
  }
  o += "  Dump time:        " + UtcText(m.time_stamp) + "\n";
  if (m.process_id) o += "  Process id:       " + std::to_string(*m.process_id) + "\n";
  if (m.process_create_time) {
    o += "  Process started:  " + UtcText(*m.process_create_time);
    // A start later than the dump time gets no uptime: DurationText takes an unsigned number, and
    // a negative difference would turn into an enormous one.
    if (*m.process_create_time <= m.time_stamp) {
      o += ", uptime " + DurationText(m.time_stamp - *m.process_create_time);
    }
    o += "\n";
  }
  // A list that is present but empty still prints its heading with 0, unlike a dump without a
  // list.
  if (m.has_module_list) {
    o += "  Modules (" + std::to_string(m.modules.size()) + "):\n";
    for (const DumpModule& mod : m.modules) {
      std::string version = mod.file_version ? mod.file_version->Text() : "-";
      // Pads to 16 characters; the max keeps resize from cutting a longer version.
      version.resize(std::max<size_t>(version.size(), 16), ' ');
      o += "    " + HexText(mod.base, width) + "  " + version + " " + DisplayText(mod.path) + "\n";
    }
  }
  for (const std::string& w : m.warnings) o += "  warning: " + w + "\n";
  if (d.cut) o += "  note: only the first " + std::to_string(kMaxKeptBytes >> 20) + " MiB of the dump were read\n";
}

}  // namespace

// Lists the entries in archive order, then all logs, all dumps and all registry exports, wherever
// they stood in the archive.
std::string ShowText(const std::u16string& path, const Report& report, const SignatureOptions& options) {
  std::string o;
  o += "Report " + DisplayText(path) + ": " + std::to_string(report.entries.size()) + " entries, " +
       GroupedNumber(report.archive_size) + " bytes\n";
  o += "Entries:\n";
  // Names pad to a common column, but a long name does not widen every row.
  constexpr size_t kMaxNameColumn = 40;
  size_t name_width = 4;
  for (const EntryReport& e : report.entries) {
    name_width = std::min(kMaxNameColumn, std::max(name_width, DisplayText(e.entry.name).size()));
  }
  for (const EntryReport& e : report.entries) {
    std::string name = DisplayText(e.entry.name);
    // A name beyond the column is printed whole with one space after it, so it shifts only its own
    // row.
    if (name.size() <= name_width) name.resize(name_width, ' ');
    else name += ' ';
    char sizes[96];
    // A 64-bit number takes at most 26 characters with its commas, so both sizes and the method
    // fit in the buffer.
    std::snprintf(sizes, sizeof sizes, "%12s %12s  %-7s", GroupedNumber(e.entry.uncompressed).c_str(),
                  GroupedNumber(e.entry.compressed).c_str(),
                  e.entry.method == 0 ? "stored" : e.entry.method == 8 ? "deflate" : "other");
    // The entry's own UTC time is preferred. The DOS fields carry no time zone, so their text has
    // no Z at the end.
    const std::string when = e.entry.has_mtime ? UtcText(e.entry.mtime) : DosTimeText(e.entry.dos_date, e.entry.dos_time);
    o += "  " + name + sizes + "  " + when + "  " + (e.error.empty() ? "ok" : "DAMAGED: " + e.error) + "\n";
  }
  for (const LogReport& l : report.logs) {
    o += "Error log " + DisplayText(l.name) + " (" + std::to_string(l.log.lines.size()) + " lines):\n";
    for (const std::u16string& line : l.log.lines) o += "  " + DisplayText(line) + "\n";
    if (l.log.left_out) {
      o += "  warning: " + std::to_string(l.log.left_out) + " more lines past the report's budget left out\n";
    }
    if (l.log.odd_byte) o += "  warning: odd last byte (not UTF-16)\n";
  }
  for (const DumpReport& d : report.dumps) ShowDump(d, options, &o);
  for (const RegistryReport& r : report.registry) {
    o += "Registry export " + DisplayText(r.name) + ": ";
    o += r.error.empty() ? std::to_string(r.counts.keys) + " keys, " + std::to_string(r.counts.values) + " values\n"
                         : "unreadable: " + r.error + "\n";
  }
  return o;
}

}  // namespace vx::report
