// The guard is a real frame-based exception handler, the same thing
// __try/__except(EXCEPTION_EXECUTE_HANDLER) builds, written by hand because
// MinGW's compilers cannot emit one:
//
// - A handler registered for the guard's own frame is asked only about
//   exceptions that no frame below it (the mail client's included) handled.
//   A vectored handler would instead see every first-chance exception, also
//   those a mail client raises and handles internally, and would abort calls
//   that were going to succeed.
// - The handler first unwinds the frames below the guard, so that their
//   unwind handlers run and, on i686, their records leave the chain; then it
//   resumes in the guard's frame, which returns 0. This is the documented
//   recovery path on both architectures: RtlUnwindEx to a target address
//   (x86_64, table-based handlers), RtlUnwind followed by a jump into the
//   frame that holds the registration record (i686, fs:[0] record chain).
//   The frame and registers are then the guard's own, so the compiled
//   caller sees an ordinary return.
// - C++ exceptions thrown by our own code inside the body are caught by a
//   catch (...) just inside the guard, so the frame handler deals only with
//   exceptions that C++ does not see.
// - A stack overflow uses up the stack's guard page; the system does not put
//   it back, so a second overflow would end the process without any handler.
//   The handler notes the exception's code and the guard restores the page
//   once the frames are gone.
#include "send/mapi_guard_win.h"

#include <windows.h>

#include <malloc.h>

namespace {

// Where the handler notes the code of the exception that ended the innermost
// guarded call of this thread. Written by CallGuarded before the call, so the
// handler never allocates (it may run on the last pages of the stack).
thread_local DWORD* t_fault_code = nullptr;

void NoteFault(DWORD code) {
  if (t_fault_code) *t_fault_code = code;
}

struct GuardedBody {
  int (*body)(void*);
  void* context;
};

int CatchCxx(void* p) {
  const auto* call = static_cast<GuardedBody*>(p);
  try {
    return call->body(call->context);
  } catch (...) {
    return 0;
  }
}

}  // namespace

extern "C" {
// Calls body(context) inside a frame that carries vx_guard_handler.
int vx_guarded_call(int (*body)(void*), void* context);
}

#if defined(__x86_64__)

extern "C" {
extern char vx_guard_resume[];

EXCEPTION_DISPOSITION vx_guard_handler(EXCEPTION_RECORD* record, void* establisher_frame, CONTEXT* context,
                                       DISPATCHER_CONTEXT* dispatcher) {
  if (record->ExceptionFlags & EXCEPTION_UNWIND) return ExceptionContinueSearch;
  NoteFault(record->ExceptionCode);
  // Does not return: unwinds the frames below and continues at
  // vx_guard_resume in the guard's frame with rax = 0.
  ::RtlUnwindEx(establisher_frame, vx_guard_resume, record, nullptr, context, dispatcher->HistoryTable);
  return ExceptionContinueSearch;
}
}

// 40 bytes: the callee's 32-byte home area and the alignment of the stack.
// The nop keeps the return address of the call out of the epilogue, where
// the unwinder would read the frame as already torn down.
asm(R"(
    .text
    .p2align 4
    .globl vx_guarded_call
    .def vx_guarded_call; .scl 2; .type 32; .endef
    .seh_proc vx_guarded_call
vx_guarded_call:
    subq $40, %rsp
    .seh_stackalloc 40
    .seh_endprologue
    .seh_handler vx_guard_handler, @except
    movq %rcx, %rax
    movq %rdx, %rcx
    callq *%rax
    nop
    .globl vx_guard_resume
vx_guard_resume:
    addq $40, %rsp
    ret
    .seh_endproc
)");

#elif defined(__i386__)

extern "C" {
// Unwinds the record chain down to the guard's record and resumes in the
// guard's frame with eax = 0. Never returns.
[[noreturn]] void vx_guard_unwind_and_resume(void* registration, EXCEPTION_RECORD* record);

EXCEPTION_DISPOSITION __cdecl vx_guard_handler(EXCEPTION_RECORD* record, void* registration, CONTEXT*, void*) {
  if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) return ExceptionContinueSearch;
  NoteFault(record->ExceptionCode);
  vx_guard_unwind_and_resume(registration, record);
}
}

// The guard's registration record is three words: the previous record, the
// handler and the guard's ebp (which the resume needs). RtlUnwind does not
// keep ebx, esi and edi, so it is called from here, where nothing lives in
// them, and the guard's epilogue restores the caller's values.
asm(R"(
    .text
    .p2align 4
    .globl _vx_guarded_call
    .def _vx_guarded_call; .scl 2; .type 32; .endef
_vx_guarded_call:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    pushl %ebp
    pushl $_vx_guard_handler
    pushl %fs:0
    movl %esp, %fs:0
    pushl 12(%ebp)
    calll *8(%ebp)
    addl $4, %esp
L_vx_guard_resume:
    movl (%esp), %ecx
    movl %ecx, %fs:0
    addl $12, %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret

    .p2align 4
    .globl _vx_guard_unwind_and_resume
    .def _vx_guard_unwind_and_resume; .scl 2; .type 32; .endef
_vx_guard_unwind_and_resume:
    movl 4(%esp), %eax
    movl 8(%esp), %ecx
    pushl %eax
    pushl $0
    pushl %ecx
    pushl $L_vx_guard_unwound
    pushl %eax
    calll _RtlUnwind@16
L_vx_guard_unwound:
    popl %eax
    movl 8(%eax), %ebp
    movl %eax, %esp
    xorl %eax, %eax
    jmp L_vx_guard_resume
)");

#else
#error "the guard is written for x86_64 and i686"
#endif

namespace vx {

int CallGuarded(int (*body)(void*), void* context) {
  GuardedBody call{body, context};
  DWORD fault = 0;
  DWORD* const outer = t_fault_code;
  t_fault_code = &fault;
  const int result = vx_guarded_call(&CatchCxx, &call);
  t_fault_code = outer;
  if (fault == EXCEPTION_STACK_OVERFLOW) _resetstkoflw();
  return result;
}

}  // namespace vx
