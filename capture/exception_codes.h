// The one table of exception codes that a crash of the product can end with:
// the system's structured exceptions, the C++ run-times' throw codes and the
// capture's own codes for crashes that are not structured exceptions. The
// capture names them in the error log; the support desk's reader in its summaries.
#pragma once

#include <cstdint>

namespace vx {

struct ExceptionCode {
  uint32_t code;
  const char* symbol;             // the SDK's name, e.g. "EXCEPTION_ACCESS_VIOLATION"
  const char16_t* description;    // for people, e.g. u"Access violation"
};

// The entry of a code, or null when the code is not a known crash code.
const ExceptionCode* FindExceptionCode(uint32_t code);

}  // namespace vx
