// libFuzzer target: the minidump reader over arbitrary bytes, and the stack walk
// and signature made from whatever it read, must stay inside the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "report/minidump.h"
#include "report/signature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vx::report::Minidump dump;
  std::string error;
  if (vx::report::ReadMinidump(std::string_view(reinterpret_cast<const char*>(data), size), &dump, &error)) {
    if (dump.exception) dump.ModuleAt(dump.exception->address);
    if (dump.system) vx::report::WindowsName(*dump.system);
    for (const auto& m : dump.modules) m.FileName();
    // The offline walk over the dump's own memory and the signature made of it.
    vx::report::CrashStack stack;
    if (dump.exception && vx::report::CrashingStack(dump, nullptr, 64, &stack, &error)) {
      vx::report::SignatureOfStack(stack, vx::report::DefaultSignatureLists());
    }
  } else if (error.empty()) {
    __builtin_trap();  // a refusal always says why
  }
  return 0;
}
