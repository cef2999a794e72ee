#include "report/minidump.h"

#include <algorithm>
#include <cstring>

#include "capture/exception_codes.h"
#include "report/byte_source.h"

namespace vx::report {
namespace {

// Layout of the minidump format as dbghelp.h declares it (structures packed to 4).
constexpr uint32_t kSignature = 0x504D444D;  // "MDMP"
constexpr size_t kHeaderSize = 32;
constexpr size_t kDirectoryEntrySize = 12;
constexpr uint32_t kStreamKinds = 16;      // the standard stream types read here are below this
constexpr size_t kThreadSize = 48;         // MINIDUMP_THREAD
constexpr size_t kModuleSize = 108;        // MINIDUMP_MODULE
constexpr size_t kModuleVersionAt = 24;    // its VS_FIXEDFILEINFO
constexpr size_t kExceptionSize = 160;     // thread id, alignment, MINIDUMP_EXCEPTION
constexpr size_t kExceptionContextAt = 160;  // then the thread context's location
constexpr size_t kMemoryDescriptorSize = 16;    // MINIDUMP_MEMORY_DESCRIPTOR
constexpr size_t kMemoryDescriptor64Size = 16;  // MINIDUMP_MEMORY_DESCRIPTOR64
constexpr size_t kCodeViewSize = 24;            // "RSDS", GUID, age (the PDB name follows)
constexpr uint32_t kCodeViewRsds = 0x53445352;  // "RSDS"
// x64 CONTEXT (winnt.h): flags at 0x30, rax..r15 at 0x78 in unwind-code order, rip right after.
constexpr size_t kContextFlagsAt = 0x30;
constexpr size_t kContextRegistersAt = 0x78;
constexpr size_t kContextMinSize = kContextRegistersAt + 8 * stackwalk::kRegisterCount;
constexpr uint32_t kContextAmd64 = 0x100000;   // CONTEXT_AMD64
constexpr uint32_t kContextControl = 0x1;      // rsp, rip (and segments, flags)
constexpr uint32_t kContextInteger = 0x2;      // the other general registers
constexpr uint16_t kArchitectureAmd64 = 9;     // PROCESSOR_ARCHITECTURE_AMD64
constexpr uint16_t kArchitectureIntel = 0;     // PROCESSOR_ARCHITECTURE_INTEL
// x86 CONTEXT (winnt.h, 0x2CC bytes): flags at 0, edi esi ebx edx ecx eax at 0x9C,
// then ebp eip (cs eflags) esp. On x86, ebp belongs to the control registers.
constexpr uint32_t kContextI386 = 0x10000;     // CONTEXT_i386
constexpr size_t kX86ContextMinSize = 0xC8;    // up to and with esp
struct X86ContextField {
  stackwalk::Register reg;
  size_t at;
  bool control;
};
constexpr X86ContextField kX86ContextFields[] = {
    {stackwalk::kRdi, 0x9C, false}, {stackwalk::kRsi, 0xA0, false}, {stackwalk::kRbx, 0xA4, false},
    {stackwalk::kRdx, 0xA8, false}, {stackwalk::kRcx, 0xAC, false}, {stackwalk::kRax, 0xB0, false},
    {stackwalk::kRbp, 0xB4, true},  {stackwalk::kRip, 0xB8, true},  {stackwalk::kRsp, 0xC4, true}};
constexpr size_t kMaxParameters = 15;      // EXCEPTION_MAXIMUM_PARAMETERS
constexpr size_t kSystemInfoSize = 28;     // the fields read here, up to the service pack RVA
constexpr size_t kMiscInfoSize = 24;       // MINIDUMP_MISC_INFO
constexpr uint32_t kMiscProcessId = 1;     // MINIDUMP_MISC1_PROCESS_ID
constexpr uint32_t kMiscProcessTimes = 2;  // MINIDUMP_MISC1_PROCESS_TIMES
constexpr uint32_t kFixedFileInfoSignature = 0xFEEF04BD;
constexpr uint32_t kMaxStringBytes = 32 * 1024;  // a path is never longer

// Where a stream points at data it does not hold: the parts read once the whole
// directory is known (contexts need the architecture, memory the thread list).
struct Location {
  uint32_t size = 0;
  uint32_t rva = 0;
};
struct MemoryPlace {
  uint64_t address = 0;
  uint64_t size = 0;
  uint64_t rva = 0;
};
// A memory list whose count fits its stream: its descriptors are read where
// they stand when the memory is kept, not copied out first (a Wine dump lists
// a thousand ranges).
struct MemoryList {
  std::string_view stream;
  bool wide = false;  // MINIDUMP_MEMORY64_LIST
  uint64_t count = 0;
  size_t first = 0;   // the first descriptor's offset
};
struct Pending {
  std::vector<Location> thread_contexts;  // by thread list index
  std::vector<MemoryPlace> thread_stacks;
  std::optional<Location> exception_context;
  std::vector<MemoryList> memory;  // both memory lists in their order
};

// Calls keep(place) for each range of the list, in its order.
template <typename Keep>
void ForEachPlace(const MemoryList& list, Keep keep) {
  Fields f(list.stream);
  if (!list.wide) {
    for (uint64_t i = 0; i < list.count; ++i) {
      const size_t at = list.first + i * kMemoryDescriptorSize;
      keep(MemoryPlace{f.U64(at), f.U32(at + 8), f.U32(at + 12)});
    }
    return;
  }
  // The ranges' bytes follow each other from one base RVA.
  uint64_t rva = f.U64(8);
  for (uint64_t i = 0; i < list.count; ++i) {
    const size_t at = list.first + i * kMemoryDescriptor64Size;
    const uint64_t size = f.U64(at + 8);
    keep(MemoryPlace{f.U64(at), size, rva});
    if (size > UINT64_MAX - rva) break;
    rva += size;
  }
}

std::string_view Stream(std::string_view bytes, uint32_t rva, uint32_t size) {
  if (!InRange(rva, size, bytes.size())) return {};
  return bytes.substr(rva, size);
}

// MINIDUMP_STRING: a byte length, then UTF-16LE units.
bool ReadString(std::string_view bytes, uint32_t rva, std::u16string* out) {
  Fields f(bytes.substr(std::min<size_t>(rva, bytes.size())));
  const uint32_t len = f.U32(0);
  if (!f.ok() || len % 2 != 0 || len > kMaxStringBytes || !InRange(uint64_t{rva} + 4, len, bytes.size())) {
    return false;
  }
  out->resize(len / 2);  // one allocation: a dump names a hundred modules
  for (uint32_t i = 0; i < len; i += 2) {
    (*out)[i / 2] = static_cast<char16_t>(static_cast<uint8_t>(bytes[rva + 4 + i]) |
                                          (static_cast<uint8_t>(bytes[rva + 5 + i]) << 8));
  }
  return true;
}

DumpVersion Version(uint32_t ms, uint32_t ls) {
  DumpVersion v;
  v.part[0] = static_cast<uint16_t>(ms >> 16);
  v.part[1] = static_cast<uint16_t>(ms);
  v.part[2] = static_cast<uint16_t>(ls >> 16);
  v.part[3] = static_cast<uint16_t>(ls);
  return v;
}

// The count and first item of a list stream; lists whose DataSize holds 4 bytes
// of padding after the count exist in the wild. False with a warning when the
// count does not fit the stream.
bool ListBody(std::string_view stream, size_t item_size, const char* what, Minidump* d, uint32_t* count,
              size_t* first) {
  Fields f(stream);
  *count = f.U32(0);
  const uint64_t need = uint64_t{*count} * item_size;
  *first = f.ok() && stream.size() - 4 == need + 4 ? 8 : 4;
  if (!f.ok() || need > stream.size() - *first) {
    d->warnings.push_back(std::string(what) + ": count does not fit the stream");
    return false;
  }
  return true;
}

void ReadException(std::string_view s, Minidump* d, Pending* p) {
  Fields f(s);
  if (s.size() < kExceptionSize) {
    d->warnings.push_back("exception stream too short");
    return;
  }
  DumpException e;
  e.thread_id = f.U32(0);
  e.code = f.U32(8);
  e.flags = f.U32(12);
  e.address = f.U64(24);
  const uint32_t n = f.U32(32);
  if (n > kMaxParameters) {
    d->warnings.push_back("exception stream: " + std::to_string(n) + " parameters (at most 15)");
    return;
  }
  for (uint32_t i = 0; i < n; ++i) e.parameters.push_back(f.U64(40 + 8 * i));
  const Location context{f.U32(kExceptionContextAt), f.U32(kExceptionContextAt + 4)};
  if (f.ok() && context.size != 0) p->exception_context = context;
  d->exception = std::move(e);
}

void ReadThreads(std::string_view s, Minidump* d, Pending* p) {
  uint32_t count = 0;
  size_t first = 0;
  if (!ListBody(s, kThreadSize, "thread list", d, &count, &first)) return;
  Fields f(s);
  for (uint32_t i = 0; i < count; ++i) {
    const size_t at = first + i * kThreadSize;
    DumpThread t;
    t.id = f.U32(at);
    t.stack_start = f.U64(at + 24);
    t.stack_size = f.U32(at + 32);
    d->thread_ids.push_back(t.id);
    d->threads.push_back(t);
    p->thread_stacks.push_back({t.stack_start, t.stack_size, f.U32(at + 36)});
    p->thread_contexts.push_back({f.U32(at + 40), f.U32(at + 44)});
  }
  d->has_thread_list = true;
}

void ReadMemoryList(std::string_view s, Minidump* d, Pending* p) {
  uint32_t count = 0;
  size_t first = 0;
  if (!ListBody(s, kMemoryDescriptorSize, "memory list", d, &count, &first)) return;
  p->memory.push_back({s, false, count, first});
}

// MINIDUMP_MEMORY64_LIST: a 64-bit count and one base RVA; the ranges' bytes follow each other from there.
void ReadMemory64List(std::string_view s, Minidump* d, Pending* p) {
  Fields f(s);
  const uint64_t count = f.U64(0);
  f.U64(8);  // the base RVA, read when the ranges are kept
  if (!f.ok() || count > (s.size() - 16) / kMemoryDescriptor64Size) {
    d->warnings.push_back("memory64 list: count does not fit the stream");
    return;
  }
  p->memory.push_back({s, true, count, 16});
}

// The registers of an x64 CONTEXT, those its flags say were captured.
std::optional<stackwalk::Registers> ReadContext(std::string_view bytes, Location where) {
  if (where.size < kContextMinSize || !InRange(where.rva, where.size, bytes.size())) return std::nullopt;
  Fields f(bytes.substr(where.rva, where.size));
  const uint32_t flags = f.U32(kContextFlagsAt);
  if (!(flags & kContextAmd64)) return std::nullopt;
  stackwalk::Registers r;
  for (uint8_t i = 0; i < stackwalk::kRegisterCount; ++i) {
    const auto reg = static_cast<stackwalk::Register>(i);
    const bool control = reg == stackwalk::kRsp || reg == stackwalk::kRip;
    if (flags & (control ? kContextControl : kContextInteger)) r.Set(reg, f.U64(kContextRegistersAt + 8 * i));
  }
  return r;
}

// The registers of an x86 CONTEXT, those its flags say were captured.
std::optional<stackwalk::Registers> ReadX86Context(std::string_view bytes, Location where) {
  if (where.size < kX86ContextMinSize || !InRange(where.rva, where.size, bytes.size())) return std::nullopt;
  Fields f(bytes.substr(where.rva, where.size));
  const uint32_t flags = f.U32(0);
  if ((flags & (kContextI386 | kContextAmd64)) != kContextI386) return std::nullopt;
  stackwalk::Registers r;
  for (const X86ContextField& field : kX86ContextFields) {
    if (flags & (field.control ? kContextControl : kContextInteger)) r.Set(field.reg, f.U32(field.at));
  }
  return r;
}

// Keeps the memory the dump holds, stacks first, within the budget: where owner
// holds the bytes, as views of them, else copied into one buffer. Ranges that lie
// outside the bytes held are left out with a warning.
void KeepMemory(std::string_view bytes, const Pending& p, uint32_t faulting_thread, ReadBudget* budget,
                std::shared_ptr<const char[]> owner, Minidump* d) {
  uint64_t listed = p.thread_stacks.size();
  for (const MemoryList& l : p.memory) listed += l.count;
  d->memory.reserve(static_cast<size_t>(std::min<uint64_t>(listed, kMaxDumpRanges)));
  size_t kept = 0;
  size_t kept_stacks = 0;  // the first entries of d->memory
  size_t outside = 0;
  bool over = false;
  bool over_budget = false;
  // d->memory views bytes until the kept ranges are copied below.
  auto keep = [&](const MemoryPlace& m, bool stack) {
    if (m.size == 0) return;
    if (!InRange(m.rva, m.size, bytes.size()) || m.address + m.size < m.address) {
      ++outside;
      return;
    }
    if (m.size > kMaxDumpMemory - kept || d->memory.size() == kMaxDumpRanges) {
      over = true;
      return;
    }
    // A stack is usually listed again among the memory ranges: keep it once.
    // Only the few stacks are compared, so a long range list stays linear.
    const auto same = [&](const DumpMemory& k) { return k.address == m.address && k.bytes.size() == m.size; };
    if (std::any_of(d->memory.begin(), d->memory.begin() + static_cast<std::ptrdiff_t>(kept_stacks), same)) return;
    if (!ReadBudget::Take(&budget->memory_bytes, m.size)) {
      over_budget = true;
      return;
    }
    // Field by field: a range built aside and copied in whole made GCC read it
    // back in one load from two stores, a stall for each of a thousand ranges.
    DumpMemory& kept_range = d->memory.emplace_back();
    kept_range.address = m.address;
    kept_range.bytes = std::string_view(bytes.data() + m.rva, static_cast<size_t>(m.size));
    kept += m.size;
    if (stack) kept_stacks = d->memory.size();
  };
  for (size_t i = 0; i < p.thread_stacks.size(); ++i) {
    if (d->threads[i].id == faulting_thread) keep(p.thread_stacks[i], true);
  }
  for (size_t i = 0; i < p.thread_stacks.size(); ++i) {
    if (d->threads[i].id != faulting_thread) keep(p.thread_stacks[i], true);
  }
  for (const MemoryList& l : p.memory) ForEachPlace(l, [&](const MemoryPlace& m) { keep(m, false); });
  const auto warn = [&] {
    if (outside) d->warnings.push_back(std::to_string(outside) + " memory ranges lie outside the dump");
    if (over) d->warnings.push_back("memory beyond " + std::to_string(kMaxDumpMemory >> 20) + " MiB not kept");
    if (over_budget) d->warnings.push_back("memory past the report's budget not kept");
  };
  if (owner) {  // the views above stay valid: nothing to copy
    d->memory_bytes = std::move(owner);
    warn();
    return;
  }

  // Not zero-filled first: a stack of megabytes is written once. A dump lists
  // its ranges back to back as a rule, a thousand of a few bytes each: ranges
  // that follow each other in the dump are copied by one call.
  std::shared_ptr<char[]> held(new char[kept]);
  size_t at = 0;
  const char* run = nullptr;  // the start in the dump of the ranges not yet copied
  size_t run_size = 0;
  for (DumpMemory& m : d->memory) {
    if (run + run_size != m.bytes.data()) {
      if (run_size) std::memcpy(held.get() + at - run_size, run, run_size);
      run = m.bytes.data();
      run_size = 0;
    }
    run_size += m.bytes.size();
    m.bytes = std::string_view(held.get() + at, m.bytes.size());
    at += m.bytes.size();
  }
  if (run_size) std::memcpy(held.get() + at - run_size, run, run_size);
  d->memory_bytes = std::move(held);
  warn();
}

void ReadModules(std::string_view bytes, std::string_view s, ReadBudget* budget, Minidump* d) {
  uint32_t count = 0;
  size_t first = 0;
  if (!ListBody(s, kModuleSize, "module list", d, &count, &first)) return;
  Fields f(s);
  d->modules.reserve(std::min<size_t>(count, 1024));  // the count fits the stream
  for (uint32_t i = 0; i < count; ++i) {
    if (!ReadBudget::Take(&budget->modules, 1)) {
      d->warnings.push_back("module list: " + std::to_string(count - i) + " modules past the report's budget left out");
      break;
    }
    const size_t at = first + i * kModuleSize;
    DumpModule m;
    m.base = f.U64(at);
    m.size = f.U32(at + 8);
    m.time_stamp = f.U32(at + 16);
    const uint32_t cv_size = f.U32(at + 76);
    const uint32_t cv_rva = f.U32(at + 80);
    if (cv_size >= kCodeViewSize && InRange(cv_rva, cv_size, bytes.size())) {
      Fields cv(bytes.substr(cv_rva, kCodeViewSize));
      if (cv.U32(0) == kCodeViewRsds) {
        CodeViewId id;
        for (size_t k = 0; k < 16; ++k) id.guid[k] = cv.U8(4 + k);
        id.age = cv.U32(20);
        // The PDB path follows up to a NUL or the record's end; the module names' budget bounds it.
        std::string_view path =
            bytes.substr(cv_rva + kCodeViewSize, std::min<size_t>(cv_size - kCodeViewSize, kMaxStringBytes));
        path = path.substr(0, path.find('\0'));
        if (ReadBudget::Take(&budget->name_bytes, path.size())) id.pdb_name.assign(path);
        m.code_view = std::move(id);
      }
    }
    const uint32_t name_rva = f.U32(at + 20);
    if (!ReadString(bytes, name_rva, &m.path)) {
      d->warnings.push_back("module " + std::to_string(i + 1) + ": name lies outside the dump");
    } else if (!ReadBudget::Take(&budget->name_bytes, m.path.size() * sizeof(char16_t))) {
      d->warnings.push_back("module list: names past the report's budget, " + std::to_string(count - i) +
                            " modules left out");
      break;
    }
    const size_t vi = at + kModuleVersionAt;
    if (f.U32(vi) == kFixedFileInfoSignature) {
      m.file_version = Version(f.U32(vi + 8), f.U32(vi + 12));
      m.product_version = Version(f.U32(vi + 16), f.U32(vi + 20));
    }
    d->modules.push_back(std::move(m));
  }
  d->has_module_list = true;
}

void ReadSystem(std::string_view bytes, std::string_view s, Minidump* d) {
  if (s.size() < kSystemInfoSize) {
    d->warnings.push_back("system info stream too short");
    return;
  }
  Fields f(s);
  DumpSystem sys;
  sys.architecture = f.U16(0);
  sys.processors = f.U8(6);
  sys.product_type = f.U8(7);
  sys.major = f.U32(8);
  sys.minor = f.U32(12);
  sys.build = f.U32(16);
  sys.platform = f.U32(20);
  const uint32_t csd = f.U32(24);
  if (csd != 0 && !ReadString(bytes, csd, &sys.service_pack)) {
    d->warnings.push_back("system info: service pack text lies outside the dump");
  }
  d->system = std::move(sys);
}

void ReadMisc(std::string_view s, Minidump* d) {
  Fields f(s);
  if (s.size() < kMiscInfoSize || f.U32(0) < kMiscInfoSize) {
    d->warnings.push_back("misc info stream too short");
    return;
  }
  const uint32_t flags = f.U32(4);
  if (flags & kMiscProcessId) d->process_id = f.U32(8);
  if (flags & kMiscProcessTimes) d->process_create_time = f.U32(12);
}

}  // namespace

std::string DumpVersion::Text() const {
  return std::to_string(part[0]) + "." + std::to_string(part[1]) + "." + std::to_string(part[2]) + "." +
         std::to_string(part[3]);
}

std::u16string DumpModule::FileName() const {
  const size_t slash = path.find_last_of(u"\\/");
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

const DumpThread* Minidump::Thread(uint32_t id) const {
  for (const DumpThread& t : threads) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

const DumpModule* Minidump::ModuleAt(uint64_t address) const {
  for (const DumpModule& m : modules) {
    if (address >= m.base && address - m.base < m.size) return &m;
  }
  return nullptr;
}

bool ReadMinidump(std::string_view bytes, Minidump* dump, std::string* error, ReadBudget* budget,
                  std::shared_ptr<const char[]> owner) {
  *dump = Minidump();
  ReadBudget fresh;
  if (!budget) budget = &fresh;
  Fields h(bytes.substr(0, std::min(bytes.size(), kHeaderSize)));
  if (bytes.size() < kHeaderSize || h.U32(0) != kSignature) {
    *error = "not a minidump (no MDMP header)";
    return false;
  }
  dump->stream_count = h.U32(8);
  const uint32_t dir_rva = h.U32(12);
  dump->time_stamp = h.U32(20);
  if (!InRange(dir_rva, uint64_t{dump->stream_count} * kDirectoryEntrySize, bytes.size())) {
    *error = "minidump stream directory (" + std::to_string(dump->stream_count) + " streams) lies outside the dump";
    return false;
  }
  bool seen[kStreamKinds] = {};
  bool seen_stack = false;
  Pending pending;
  for (uint32_t i = 0; i < dump->stream_count; ++i) {
    Fields e(bytes.substr(dir_rva + size_t{i} * kDirectoryEntrySize, kDirectoryEntrySize));
    const uint32_t type = e.U32(0);
    const uint32_t size = e.U32(4);
    const uint32_t rva = e.U32(8);
    // The first of a kind counts.
    if (type == stackwalk::kStackStreamType) {
      if (seen_stack) continue;
      seen_stack = true;
    } else {
      const bool wanted = type == kThreadListStream || type == kModuleListStream || type == kExceptionStream ||
                          type == kSystemInfoStream || type == kMiscInfoStream || type == kMemoryListStream ||
                          type == kMemory64ListStream;
      if (!wanted || seen[type]) continue;
      seen[type] = true;
    }
    const std::string_view s = Stream(bytes, rva, size);
    if (s.size() != size || (size == 0 && rva > bytes.size())) {
      dump->warnings.push_back("stream " + std::to_string(type) + " (" + std::to_string(size) + " bytes at " +
                               std::to_string(rva) + ") lies outside the dump");
      continue;
    }
    switch (type) {
      case kThreadListStream: ReadThreads(s, dump, &pending); break;
      case kModuleListStream: ReadModules(bytes, s, budget, dump); break;
      case kMemoryListStream: ReadMemoryList(s, dump, &pending); break;
      case kMemory64ListStream: ReadMemory64List(s, dump, &pending); break;
      case kExceptionStream: ReadException(s, dump, &pending); break;
      case kSystemInfoStream: ReadSystem(bytes, s, dump); break;
      case kMiscInfoStream: ReadMisc(s, dump); break;
      case stackwalk::kStackStreamType: {
        stackwalk::StackStream stack;
        std::string why;
        if (stackwalk::DecodeStackStream(s, &stack, &why)) dump->stack = std::move(stack);
        else dump->warnings.push_back("stack stream: " + why);
        break;
      }
      default: break;
    }
  }
  // Registers are read as the dump's architecture says (without system info,
  // as the exception context's own flags say and the sizes fit).
  const bool x86 = dump->system ? dump->system->architecture == kArchitectureIntel
                                : dump->exception && pending.exception_context &&
                                      ReadX86Context(bytes, *pending.exception_context).has_value();
  if (x86 || !dump->system || dump->system->architecture == kArchitectureAmd64) {
    auto read = x86 ? ReadX86Context : ReadContext;
    dump->arch = x86 ? stackwalk::Arch::kX86 : stackwalk::Arch::kX64;
    for (size_t i = 0; i < dump->threads.size(); ++i) {
      dump->threads[i].context = read(bytes, pending.thread_contexts[i]);
    }
    if (dump->exception && pending.exception_context) {
      dump->exception->context = read(bytes, *pending.exception_context);
    }
  }
  KeepMemory(bytes, pending, dump->exception ? dump->exception->thread_id : 0, budget, std::move(owner), dump);
  return true;
}

std::string ExceptionName(uint32_t code) {
  const ExceptionCode* entry = FindExceptionCode(code);
  return entry ? entry->symbol : std::string();
}

std::string ArchitectureName(uint16_t arch) {
  switch (arch) {  // PROCESSOR_ARCHITECTURE_*
    case 0: return "x86";
    case 5: return "ARM";
    case 6: return "IA-64";
    case 9: return "x64";
    case 12: return "ARM64";
    default: return "architecture " + std::to_string(arch);
  }
}

std::string AccessKind(uint64_t parameter) {
  switch (parameter) {
    case 0: return "read";
    case 1: return "write";
    case 8: return "execute";
    default: return std::string();
  }
}

std::string WindowsName(const DumpSystem& s) {
  constexpr uint32_t kPlatformNt = 2;      // VER_PLATFORM_WIN32_NT
  constexpr uint8_t kWorkstation = 1;      // VER_NT_WORKSTATION
  constexpr uint32_t kFirstWindows11 = 22000;
  if (s.platform != kPlatformNt) return std::string();
  const bool client = s.product_type == kWorkstation || s.product_type == 0;
  std::string name;
  if (s.major == 10 && s.minor == 0) {
    name = client ? (s.build >= kFirstWindows11 ? "Windows 11" : "Windows 10") : "Windows Server";
  } else if (s.major == 6) {
    static const char* const kClient[] = {"Windows Vista", "Windows 7", "Windows 8", "Windows 8.1"};
    static const char* const kServer[] = {"Windows Server 2008", "Windows Server 2008 R2", "Windows Server 2012",
                                          "Windows Server 2012 R2"};
    if (s.minor < 4) name = client ? kClient[s.minor] : kServer[s.minor];
  } else if (s.major == 5 && s.minor == 1) {
    name = "Windows XP";
  }
  return name;
}

}  // namespace vx::report
