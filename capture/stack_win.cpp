/*
 * Walks the stack of a crashed thread from another process and prepares the result for the log and
 * the dump. ProcessModules lists the loaded images; WalkCrashStack reads the saved context through
 * ProcessMemory, looks up the thread's stack range and hands both to stackwalk::Walk. StackLines
 * then turns the frames into module names with offsets, while StackDumpStream encodes them as a
 * user stream for the minidump. Failures in the target process end in an empty result or a failure
 * text, not in an exception thrown here.
 */
#include "capture/stack_win.h"

#include <psapi.h>

#include <cstring>

#include "common/scoped_win.h"
#include "common/u16.h"
#include "stackwalk/eh_frame.h"
#include "stackwalk/x64_unwind.h"

namespace vx::capture {
namespace {

using stackwalk::Frame;
using stackwalk::ModuleMap;
using stackwalk::ModuleRange;
using stackwalk::Register;
using stackwalk::Registers;

constexpr DWORD kLongestPath = 32768;  // UNICODE_STRING's limit, in characters

// The part of THREAD_BASIC_INFORMATION (winternl.h leaves it out) that leads to the TEB.
struct ThreadBasicInformation {
  LONG exit_status;
  void* teb_base_address;
  void* client_id[2];
  ULONG_PTR affinity_mask;
  LONG priority;
  LONG base_priority;
};
constexpr int kThreadBasicInformation = 0;  // THREADINFOCLASS ThreadBasicInformation
using NtQueryInformationThreadProc = LONG(NTAPI*)(HANDLE, int, void*, ULONG, ULONG*);

// A module's full path: GetModuleFileNameExW cuts without an error, so a full
// buffer means "try a larger one".
std::u16string ModulePath(HANDLE process, HMODULE module) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameExW(process, module, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return u"";
    // A length of size - 1 also counts as cut, since a full buffer cannot be told from a path that
    // just fits; such a path costs one more round.
    if (n < path.size() - 1) return as_u16(path.substr(0, n));
    if (path.size() >= kLongestPath) return u"";
    // Doubles from 260 up to 16640, then is clipped from 33280 to 32768; a buffer still full at
    // that size gives up with an empty path.
    path.resize(path.size() * 2 > kLongestPath ? kLongestPath : path.size() * 2);
  }
}

// The stack of a thread of the crashed process, [StackLimit, StackBase), from its
// TEB. The helper has the crashed program's bitness, so its NT_TIB is the program's.
bool StackLimits(uint32_t thread_id, const stackwalk::Memory& memory, uint64_t* low, uint64_t* high) {
  // Looked up at run time; ntdll is mapped in every Windows process, so the module handle needs no
  // load and no release.
  auto query = reinterpret_cast<NtQueryInformationThreadProc>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
  vx::ScopedKernelHandle thread(OpenThread(THREAD_QUERY_INFORMATION, FALSE, thread_id));
  ThreadBasicInformation basic = {};
  ULONG returned = 0;
  if (!query || !thread || query(thread.get(), kThreadBasicInformation, &basic, sizeof(basic), &returned) != 0) {
    return false;
  }
  // The NT_TIB is the first part of the TEB, so reading from the TEB's address yields the stack
  // bounds.
  NT_TIB tib = {};
  if (!memory.Read(reinterpret_cast<uintptr_t>(basic.teb_base_address), &tib, sizeof(tib))) return false;
  *low = reinterpret_cast<uintptr_t>(tib.StackLimit);
  *high = reinterpret_cast<uintptr_t>(tib.StackBase);
  // An empty or reversed range is refused, so the caller never passes such bounds to the walk.
  return *low < *high;
}

#if defined(__x86_64__) || defined(_M_X64)
constexpr stackwalk::Arch kArch = stackwalk::Arch::kX64;

// The array follows the processor's encoding numbers (rax 0, rcx 1, rdx 2, rbx 3, rsp 4), with rip
// last, because the index is cast straight to Register. The assertion guards the count, not the
// order.
Registers FromContext(const CONTEXT& context) {
  const DWORD64 values[] = {context.Rax, context.Rcx, context.Rdx, context.Rbx, context.Rsp, context.Rbp,
                            context.Rsi, context.Rdi, context.R8,  context.R9,  context.R10, context.R11,
                            context.R12, context.R13, context.R14, context.R15, context.Rip};
  static_assert(std::size(values) == stackwalk::kRegisterCount, "every register of the walk");
  Registers registers;
  for (uint8_t r = 0; r < stackwalk::kRegisterCount; ++r) registers.Set(static_cast<Register>(r), values[r]);
  return registers;
}
#else
constexpr stackwalk::Arch kArch = stackwalk::Arch::kX86;

// eax..edi in the slots of their encoding numbers, eip in kRip (stackwalk.h).
Registers FromContext(const CONTEXT& context) {
  const DWORD values[] = {context.Eax, context.Ecx, context.Edx, context.Ebx,
                          context.Esp, context.Ebp, context.Esi, context.Edi};
  Registers registers;
  for (uint8_t r = 0; r < std::size(values); ++r) registers.Set(static_cast<Register>(r), values[r]);
  registers.Set(stackwalk::kRip, context.Eip);
  return registers;
}
#endif

}  // namespace

// Copies page by page, so a range may span several pages. With 4096-byte pages, 16 bytes at 0x1ff8
// become 8 from offset 0xff8 and 8 from 0x2000. On false, the pages before the unreadable one have
// already been written to out.
bool ProcessMemory::Read(uint64_t address, void* out, size_t size) const {
  auto* bytes = static_cast<uint8_t*>(out);
  while (size > 0) {
    const uint64_t offset = address % kPageSize;
    const std::string* page = Page(address - offset);
    if (!page) return false;
    const size_t chunk = static_cast<size_t>(size < kPageSize - offset ? size : kPageSize - offset);
    std::memcpy(bytes, page->data() + offset, chunk);
    bytes += chunk;
    size -= chunk;
    // Only a read that still needs bytes fails here; one that ends exactly at the top of the
    // address space wraps to 0 with size 0 and succeeds.
    if (size > 0 && address + chunk < address) return false;  // the end of the address space
    address += chunk;
  }
  return true;
}

// Returns the cached page, or null when it cannot be read. The pointer is good only until the next
// call, which may empty the cache; Read copies its chunk out before asking for another page.
const std::string* ProcessMemory::Page(uint64_t page) const {
  auto found = pages_.find(page);
  if (found != pages_.end()) return found->second.empty() ? nullptr : &found->second;
  std::string bytes(kPageSize, '\0');
  SIZE_T read = 0;
  if (!ReadProcessMemory(process_, reinterpret_cast<void*>(static_cast<uintptr_t>(page)), bytes.data(), kPageSize,
                         &read) ||
      read != kPageSize) {
    // An empty string marks a page that could not be read in full, so repeated reads there do not
    // go back to the other process while the entry is kept.
    bytes.clear();
  }
  if (pages_.size() >= kMaxPages) pages_.clear();  // bounded; what the walk needs next is read again
  auto& kept = pages_[page] = std::move(bytes);
  return kept.empty() ? nullptr : &kept;
}

ModuleMap ProcessModules(HANDLE process) {
  std::vector<HMODULE> handles(256);
  DWORD needed = 0;
  for (;;) {
    if (!EnumProcessModulesEx(process, handles.data(), static_cast<DWORD>(handles.size() * sizeof(HMODULE)), &needed,
                              LIST_MODULES_ALL)) {
      return ModuleMap();
    }
    // The call reports the bytes it needs even when the buffer is too small. On 64-bit, 256
    // handles take 2048 bytes; if 2400 are needed, the vector grows to 300 and the list is asked
    // for again, as modules may have been loaded meanwhile.
    if (needed <= handles.size() * sizeof(HMODULE)) break;
    handles.resize(needed / sizeof(HMODULE));
  }
  // Cuts the vector to the handles actually filled in, so the loop below meets no null entries
  // from the initial 256.
  handles.resize(needed / sizeof(HMODULE));
  std::vector<ModuleRange> modules;
  for (HMODULE handle : handles) {
    MODULEINFO info = {};
    // A module that cannot be queried is left out and the rest are kept; one missing entry costs
    // less than losing the whole list.
    if (!GetModuleInformation(process, handle, &info, sizeof(info))) continue;
    std::u16string path = ModulePath(process, handle);
    if (path.empty()) continue;
    modules.push_back({reinterpret_cast<uintptr_t>(info.lpBaseOfDll), info.SizeOfImage, std::move(path)});
  }
  return ModuleMap(std::move(modules));
}

// pointers_address is an address in the crashed process, so the context takes two reads: the
// EXCEPTION_POINTERS, then the CONTEXT its ContextRecord points to. When either this or the module
// list is missing, failure says why and the frames stay empty.
CrashStack WalkCrashStack(HANDLE process, uint32_t thread_id, uint64_t pointers_address, const ModuleMap& modules) {
  CrashStack result;
  result.stream.thread_id = thread_id;
  ProcessMemory memory(process);
  EXCEPTION_POINTERS pointers = {};
  CONTEXT context = {};
  if (!memory.Read(pointers_address, &pointers, sizeof(pointers)) ||
      !memory.Read(reinterpret_cast<uintptr_t>(pointers.ContextRecord), &context, sizeof(context))) {
    result.failure = u"the crash context could not be read";
    return result;
  }
  if (modules.modules().empty()) {
    result.failure = u"the module list could not be read";
    return result;
  }
  stackwalk::WalkLimits limits;
  uint64_t low = 0, high = 0;
  // Without the bounds the walk still runs, with the limits that WalkLimits starts with.
  if (StackLimits(thread_id, memory, &low, &high)) {
    limits.stack_low = low;
    limits.stack_high = high;
  }
  limits.arch = kArch;
  // x64: every image's unwind data. x86: the .eh_frame that MinGW code keeps
  // mapped in its image (read there, since no symbol file is at hand in the
  // crashed machine), then the EBP chain that most other code (the system's
  // DLLs) keeps; scanning where neither knows the frame.
  const stackwalk::ImageUnwinder image(modules);
  const stackwalk::EhFrameUnwinder eh_frame(modules);
  const stackwalk::FramePointerUnwinder frame_pointer;
  // Holds bare pointers to the unwinders above, which therefore have to outlive the Walk call.
  std::vector<const stackwalk::FrameUnwinder*> unwinders;
  if (kArch == stackwalk::Arch::kX64) unwinders = {&image};
  else unwinders = {&eh_frame, &frame_pointer};
  result.stream.frames = stackwalk::Walk(FromContext(context), memory, modules, unwinders, limits);
  if (result.stream.frames.empty()) result.failure = u"the crash context has no instruction or stack pointer";
  return result;
}

std::vector<StackLine> StackLines(const std::vector<Frame>& frames, const ModuleMap& modules) {
  std::vector<StackLine> lines;
  lines.reserve(frames.size());
  for (const Frame& frame : frames) {
    const ModuleRange* module = modules.Find(frame.pc);
    if (module) {
      // An offset from the image base stays the same wherever the module is loaded: pc 0x140001234
      // in an image at 0x140000000 gives 0x1234. An address outside the known modules keeps its
      // full value under an empty name.
      lines.push_back({std::u16string(FileNameOfPath(module->name)), frame.pc - module->base});
    } else {
      lines.push_back({u"", frame.pc});
    }
  }
  return lines;
}

// info_ points to stream_ and stream_ to the buffer of bytes_, so the object must stay alive and
// in place until the dump is written. Without frames it returns before setting up any stream.
StackDumpStream::StackDumpStream(const CrashStack& stack) {
  if (stack.stream.frames.empty()) return;
  bytes_ = stackwalk::EncodeStackStream(stack.stream);
  stream_.Type = stackwalk::kStackStreamType;
  stream_.BufferSize = static_cast<ULONG>(bytes_.size());
  stream_.Buffer = bytes_.data();
  info_.UserStreamCount = 1;
  info_.UserStreamArray = &stream_;
}

}  // namespace vx::capture
