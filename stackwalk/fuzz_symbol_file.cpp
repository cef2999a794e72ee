// libFuzzer target: a symbol file's text of any shape parses or is refused with
// a reason, and lookups and CFI unwinds over what it held stay inside the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "stackwalk/symbols.h"

namespace {
// A stack that answers every read, so rules that dereference get exercised.
class PatternMemory final : public vx::stackwalk::Memory {
 public:
  bool Read(uint64_t address, void* out, size_t size) const override {
    auto* bytes = static_cast<uint8_t*>(out);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((address + i) * 7);
    return (address >> 40) == 0;
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vx::stackwalk;
  std::string error;
  auto file = SymbolFile::Parse(std::string_view(reinterpret_cast<const char*>(data), size), &error);
  if (!file) {
    if (error.empty()) __builtin_trap();  // a refusal always says why
    return 0;
  }
  SymbolInfo info;
  PatternMemory memory;
  Registers regs;
  for (uint8_t r = 0; r < kRegisterCount; ++r) regs.Set(static_cast<Register>(r), 0x10000 + r * 8);
  // Probe addresses taken from the input itself and a few fixed ones.
  for (size_t i = 0; i + 4 <= size && i < 64; i += 4) {
    const uint64_t rva = data[i] | data[i + 1] << 8 | data[i + 2] << 16 | uint64_t{data[i + 3]} << 24;
    for (uint64_t probe : {rva, rva & 0xFFFF, uint64_t{0x1000}}) {
      if (file->Lookup(probe, &info) && info.frames.empty()) __builtin_trap();
      Registers caller;
      file->UnwindCfi(probe, regs, memory, &caller);
    }
  }
  return 0;
}
