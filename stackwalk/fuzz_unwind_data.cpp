// libFuzzer target: x64 unwind data and i686 .eh_frame of any shape, as a PE
// file (the STACK CFI rows vxsym writes) and as an image mapped in a process
// (the unwinders the crash helper runs), stays inside the input and ends.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "stackwalk/eh_frame.h"
#include "stackwalk/x64_unwind.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vx::stackwalk;
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  PeFileImage pe(file);
  std::string rows, error;
  if (pe.ok()) {
    AppendStackCfi(pe, 0, pe.image_size(), &rows, &error);
    AppendEhFrameCfi(pe, 0, pe.image_size(), &rows, &error);
  }

  // The same bytes mapped at a base, with a stack of words that point back into it.
  constexpr uint64_t kBase = 0x140000000, kStack = 0x10000;
  std::string stack(0x1000, '\0');
  for (size_t i = 0; i < stack.size() / 8; ++i) {
    const uint64_t v = i % 2 ? kBase + (i * 0x37) % (size + 1) : kStack + i * 16;
    std::memcpy(&stack[i * 8], &v, 8);
  }
  const RangeMemory memory({{kBase, file}, {kStack, stack}});
  const ModuleMap modules({{kBase, size, u"fuzz.exe"}});
  AppendStackCfi(memory, kBase, size, &rows, &error);
  AppendEhFrameCfi(memory, kBase, size, &rows, &error);
  ImageUnwinder unwinder(modules);
  EhFrameUnwinder eh_frame(modules);
  FramePointerUnwinder frame_pointer;
  Registers context;
  for (uint8_t r = 0; r < kRegisterCount; ++r) context.Set(static_cast<Register>(r), kStack + 0x100 + r * 8);
  WalkLimits limits;
  limits.stack_low = kStack;
  limits.stack_high = kStack + stack.size();
  for (size_t i = 0; i + 4 <= size && i < 32; i += 4) {
    uint32_t rva;
    std::memcpy(&rva, data + i, 4);
    context.Set(kRip, kBase + rva % (size + 1));
    Walk(context, memory, modules, {&unwinder}, limits);
    WalkLimits x86 = limits;
    x86.arch = Arch::kX86;
    Walk(context, memory, modules, {&eh_frame, &frame_pointer}, x86);
  }
  return 0;
}
