/*
 * Turns a 32-bit exception code into its symbol and its wording for people by searching one
 * constant table. FindExceptionCode compares codes only, so a new crash code needs just a new row,
 * and nothing has to be set up before the first call.
 */
#include "capture/exception_codes.h"

#include "capture/vxcapture.h"

namespace vx {
namespace {

// Codes from the SDK's ntstatus.h / winnt.h, the two C++ run-times' throw codes
// and the capture's codes (capture/vxcapture.h).
constexpr ExceptionCode kCodes[] = {
    {0x80000001, "EXCEPTION_GUARD_PAGE", u"Guard page violation"},
    {0x80000002, "EXCEPTION_DATATYPE_MISALIGNMENT", u"Data type misalignment"},
    {0x80000003, "EXCEPTION_BREAKPOINT", u"Breakpoint"},
    {0x80000004, "EXCEPTION_SINGLE_STEP", u"Single step"},
    {0xC0000005, "EXCEPTION_ACCESS_VIOLATION", u"Access violation"},
    {0xC0000006, "EXCEPTION_IN_PAGE_ERROR", u"In-page I/O error"},
    {0xC0000008, "EXCEPTION_INVALID_HANDLE", u"Invalid handle"},
    {0xC000001D, "EXCEPTION_ILLEGAL_INSTRUCTION", u"Illegal instruction"},
    {0xC0000025, "EXCEPTION_NONCONTINUABLE_EXCEPTION", u"Non-continuable exception"},
    {0xC0000026, "EXCEPTION_INVALID_DISPOSITION", u"Invalid exception disposition"},
    {0xC000008C, "EXCEPTION_ARRAY_BOUNDS_EXCEEDED", u"Array bounds exceeded"},
    {0xC000008D, "EXCEPTION_FLT_DENORMAL_OPERAND", u"Floating-point denormal operand"},
    {0xC000008E, "EXCEPTION_FLT_DIVIDE_BY_ZERO", u"Floating-point division by zero"},
    {0xC000008F, "EXCEPTION_FLT_INEXACT_RESULT", u"Floating-point inexact result"},
    {0xC0000090, "EXCEPTION_FLT_INVALID_OPERATION", u"Floating-point invalid operation"},
    {0xC0000091, "EXCEPTION_FLT_OVERFLOW", u"Floating-point overflow"},
    {0xC0000092, "EXCEPTION_FLT_STACK_CHECK", u"Floating-point stack check"},
    {0xC0000093, "EXCEPTION_FLT_UNDERFLOW", u"Floating-point underflow"},
    {0xC0000094, "EXCEPTION_INT_DIVIDE_BY_ZERO", u"Integer division by zero"},
    {0xC0000095, "EXCEPTION_INT_OVERFLOW", u"Integer overflow"},
    {0xC0000096, "EXCEPTION_PRIV_INSTRUCTION", u"Privileged instruction"},
    {0xC00000FD, "EXCEPTION_STACK_OVERFLOW", u"Stack overflow"},
    {0xC0000135, "STATUS_DLL_NOT_FOUND", u"DLL not found"},
    {0xC0000142, "STATUS_DLL_INIT_FAILED", u"DLL initialization failed"},
    {0xC0000194, "EXCEPTION_POSSIBLE_DEADLOCK", u"Possible deadlock"},
    {0xC0000374, "STATUS_HEAP_CORRUPTION", u"Heap corruption"},
    {0xC0000409, "STATUS_STACK_BUFFER_OVERRUN", u"Stack buffer overrun (fail fast)"},
    {0xE06D7363, "C++ exception", u"Unhandled C++ exception"},  // the Microsoft C++ run-time's throw
    {0x20474343, "C++ exception", u"Unhandled C++ exception"},  // libgcc's throw
    {VX_CAPTURE_CODE_ABORT, "STATUS_FATAL_APP_EXIT", u"abort() called"},
    {VX_CAPTURE_CODE_INVALID_PARAMETER, "STATUS_INVALID_CRUNTIME_PARAMETER",
     u"Invalid parameter passed to the C run-time"},
    {VX_CAPTURE_CODE_TERMINATE, "VX_CAPTURE_CODE_TERMINATE", u"std::terminate called"},
    {VX_CAPTURE_CODE_PURE_CALL, "VX_CAPTURE_CODE_PURE_CALL", u"Pure virtual function called"},
};

}  // namespace

// The result points into the constant table itself: it stays valid for the whole run, and the
// caller must not free it. The table can't be changed after compilation, so threads may search it
// at the same time.
const ExceptionCode* FindExceptionCode(uint32_t code) {
  // Rows are tried from the top, so their order matters only if two had the same code: the first
  // would win and the second never be found. The search doesn't need them sorted, and they aren't,
  // as 0x20474343 comes after 0xE06D7363.
  for (const ExceptionCode& entry : kCodes) {
    // The whole code must match: 0xC0000005 finds the access violation, while its neighbour
    // 0xC0000004 finds nothing. The loop variable has to be a reference, since the address of a
    // copy would dangle after the return.
    if (entry.code == code) return &entry;
  }
  // Reached for 0 and for codes without a row, so callers must test for null before they read a
  // description.
  return nullptr;
}

}  // namespace vx
