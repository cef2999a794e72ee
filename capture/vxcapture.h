/* Crash capture: one call at start-up turns any later crash of the program into a
 * minidump (VXCrash.dmp), an error log (VXErrorLog.txt) and a started crash-report
 * sender (VXCrashReport.exe <program> [SILENT]).
 *
 * The dump and the log are written by a helper process (VXCrashHandler.exe) that
 * vx_capture_install starts and that waits beside the program. On a crash the failing
 * thread only records where the exception is, wakes the helper and waits for it; it
 * allocates nothing and formats nothing. Afterwards the process ends with the
 * exception code as its exit code.
 *
 * Plain C: the same header serves C and C++ programs and any Windows compiler. */
#ifndef VXCAPTURE_H
#define VXCAPTURE_H

#include <stddef.h>
#include <wchar.h>

/* The calling convention of the handlers below, as the C run-time calls them. */
#if defined(_WIN32)
#define VX_CAPTURE_CDECL __cdecl
#else
#define VX_CAPTURE_CDECL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* How much of the crashed process the dump holds. */
typedef enum VxCaptureDumpKind {
  /* Threads, stacks, modules, the memory the stacks point at, unloaded modules, thread info. */
  VX_CAPTURE_DUMP_SMALL = 0,
  /* As small, plus the data sections of the loaded modules (global variables). */
  VX_CAPTURE_DUMP_WITH_DATA = 1,
  /* All readable memory of the process. */
  VX_CAPTURE_DUMP_FULL = 2
} VxCaptureDumpKind;

/* Results of vx_capture_install. */
typedef enum VxCaptureResult {
  VX_CAPTURE_OK = 0,
  VX_CAPTURE_ALREADY_INSTALLED = 1,
  VX_CAPTURE_BAD_OPTIONS = 2,       /* a text too long, a program name the sender would refuse, ... */
  VX_CAPTURE_NO_LOG_FOLDER = 3,     /* the log folder does not exist and cannot be created */
  VX_CAPTURE_HELPER_FAILED = 4,     /* the helper program is missing, did not start, refused the
                                       settings (e.g. a helper of the other bitness), or it could not
                                       be given only its own handles */
  VX_CAPTURE_SYSTEM_ERROR = 5       /* shared memory or events could not be created */
} VxCaptureResult;

/* Exception codes of the crashes that are not structured exceptions; the process
 * ends with them. abort() and the C run-time's invalid-parameter report use the
 * system's own codes for these events. */
#define VX_CAPTURE_CODE_ABORT 0x40000015u             /* STATUS_FATAL_APP_EXIT */
#define VX_CAPTURE_CODE_INVALID_PARAMETER 0xC0000417u /* STATUS_INVALID_CRUNTIME_PARAMETER */
#define VX_CAPTURE_CODE_TERMINATE 0xE0565801u         /* std::terminate was called */
#define VX_CAPTURE_CODE_PURE_CALL 0xE0565802u         /* a pure virtual function was called */

/* Settings of the capture. Start from vx_capture_default_options; every text may be
 * NULL (or empty) for its default. Texts are copied at install. */
typedef struct VxCaptureOptions {
  unsigned int struct_size;         /* sizeof(VxCaptureOptions) */
  const wchar_t* log_folder;        /* where VXErrorLog.txt, VXCrash.dmp and the extra file go (required) */
  const wchar_t* sender_folder;     /* folder of VXCrashReport.exe and VXCrashHandler.exe; default: the program's */
  const wchar_t* program_name;      /* the sender's first argument; default: the program's file name */
  const wchar_t* product_version;   /* for the error log; default: the program's file version */
  int silent;                       /* non-zero: the sender gets SILENT */
  VxCaptureDumpKind dump_kind;      /* default VX_CAPTURE_DUMP_SMALL */
  const wchar_t* extra_file_name;   /* a file name (no folder) written into the log folder at a crash */
  const void* extra_file_data;      /* its content; copied at install (see vx_capture_set_extra_file) */
  size_t extra_file_size;           /* at most VX_CAPTURE_EXTRA_FILE_MAX bytes */
  unsigned int wait_ms;             /* longest wait of the crashing thread for the helper's answer or
                                       its end; 0: 120000; never less than the 100000 the helper may
                                       need the process for (its facts and the dump) */
  int ignore_failure_exit;          /* non-zero: a program that ends with a failure exit code while
                                       installed, without uninstall and without the C run-time's
                                       exit(), is not reported (by default it is: some crashes end a
                                       process before any handler can run) */
} VxCaptureOptions;

#define VX_CAPTURE_EXTRA_FILE_MAX (1024u * 1024u)

/* Fills the options with their defaults (all texts NULL, small dump, not silent). */
void vx_capture_default_options(VxCaptureOptions* options);

/* Starts the helper and installs the handlers; call once, early, from one thread.
 * Returns VX_CAPTURE_OK or the reason for a failure (then nothing is installed). */
VxCaptureResult vx_capture_install(const VxCaptureOptions* options);

/* Replaces the extra file's content (same size limit); returns 0 when it is too
 * large, nothing is installed or a crash is being reported (the report keeps the
 * content the crash met). The content goes into a second buffer that becomes
 * current only when complete: a crash during the copy writes the previous content. */
int vx_capture_set_extra_file(const void* data, size_t size);

/* Restores the handlers that install replaced and ends the helper. While a crash is
 * being reported it does nothing: the crash keeps the capture until the process ends. */
void vx_capture_uninstall(void);

/* The C run-time's crash handlers, for a run-time the capture cannot reach itself.
 * Install sets the handlers of its own run-time and of the universal C run-time
 * (ucrtbase.dll) when the program has it loaded. A program whose run-time is linked
 * in statically (Microsoft's /MT) has a copy of its own that no library can find:
 * there vx_capture_forward_crt() below, called once after install, points that copy
 * at these. Once uninstalled they end the process with their code, as the run-time
 * would have ended it. */
void VX_CAPTURE_CDECL vx_capture_crt_abort(int signal_number);   /* for signal(SIGABRT, ...) */
void VX_CAPTURE_CDECL vx_capture_crt_terminate(void);            /* for set_terminate */
void VX_CAPTURE_CDECL vx_capture_crt_pure_call(void);            /* for _set_purecall_handler */
void VX_CAPTURE_CDECL vx_capture_crt_invalid_parameter(const wchar_t* expression, const wchar_t* function,
                                              const wchar_t* file, unsigned int line,
                                              size_t reserved); /* for _set_invalid_parameter_handler */
void VX_CAPTURE_CDECL vx_capture_crt_exit(void);                 /* for atexit: an exit() that follows is no crash */

#ifdef __cplusplus
}
#endif

/* Compiled into the program, so that it sets its own run-time's handlers: on by
 * itself for Microsoft's static run-time (no _DLL), on request (define
 * VX_CAPTURE_FORWARD_CRT before the include) for any other, e.g. a MinGW program
 * that links vxcapture.dll and brings its own C++ run-time for std::terminate. */
#if defined(VX_CAPTURE_FORWARD_CRT) || (defined(_MSC_VER) && !defined(_DLL) && !defined(VX_CAPTURE_NO_FORWARD_CRT))
#include <signal.h>
#include <stdlib.h>
#ifdef __cplusplus
#include <exception>
#endif
static __inline void vx_capture_forward_crt(void) {
  signal(SIGABRT, vx_capture_crt_abort);
#if defined(_MSC_VER) || defined(_UCRT)
  _set_abort_behavior(0, _WRITE_ABORT_MSG | _CALL_REPORTFAULT); /* no message box before the signal */
#else
  _set_error_mode(_OUT_TO_STDERR); /* the older run-time's abort() shows a box unless told so */
#endif
  _set_purecall_handler(vx_capture_crt_pure_call);
  _set_invalid_parameter_handler(vx_capture_crt_invalid_parameter);
  atexit(vx_capture_crt_exit);
#ifdef __cplusplus
  std::set_terminate(vx_capture_crt_terminate);
#endif
}
#endif

#endif /* VXCAPTURE_H */
