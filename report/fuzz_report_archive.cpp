// libFuzzer target: a whole report archive read as vxreport show and triage
// read it: ZIP records, inflate, the dump, the error log and the registry text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "report/report.h"
#include "common/windows1252.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vx::report::MemorySource source(std::string_view(reinterpret_cast<const char*>(data), size));
  vx::report::Report report;
  std::string error;
  if (!vx::report::ReadReport(source, vx::DecodeWindows1252, &report, &error)) {
    if (error.empty() || error.find('\n') != std::string::npos) __builtin_trap();  // one line, always
    return 0;
  }
  vx::report::ShowText(u"fuzz.vxc", report);
  vx::report::Signature signature;
  uint32_t when = 0;
  vx::report::SignatureOf(report, &signature, &when, &error);
  return 0;
}
