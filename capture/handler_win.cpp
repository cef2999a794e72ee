// VXCrashHandler.exe: the healthy half of crash capture. The program starts it at
// install with four inherited handles (the shared block, the crash and done events,
// the program's own process) and it waits. When the program crashes it writes the
// dump from outside (the crashed process's memory is read, never trusted to run),
// then the error log and the extra file, starts the sender and signals back.
//
//   VXCrashHandler.exe <handle of the shared block>
#include <windows.h>

#include <dbghelp.h>
#include <psapi.h>

#include <cxxabi.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture_block.h"
#include "capture/codeview_records.h"
#include "capture/crash_log.h"
#include "capture/helper_settings.h"
#include "capture/stack_win.h"
#include "capture/vxcapture.h"
#include "common/scoped_win.h"
#include "common/u16.h"

namespace {

using vx::as_u16;
using vx::as_wcstr;
using vx::capture::Block;
using vx::capture::CrashFacts;
using vx::capture::HelperSettings;
using vx::capture::Road;
using vx::capture::State;

// A full dump of a large process takes long; a hung one must not stop the report.
constexpr DWORD kDumpWaitMs = vx::capture::kDumpBoundMs;
constexpr DWORD kProcessEndMs = 5000;  // after signalling back, for the crashed process to end itself

#if defined(VX_CAPTURE_TEST_SEAMS)
// Test builds only (VXCrashHandlerSeams.exe): a number from the environment, so that a
// test meets a dump past its bound within seconds.
DWORD TestSetting(const wchar_t* name, DWORD otherwise) {
  wchar_t text[16];
  const DWORD n = GetEnvironmentVariableW(name, text, static_cast<DWORD>(std::size(text)));
  return n > 0 && n < std::size(text) ? static_cast<DWORD>(std::wcstoul(text, nullptr, 10)) : otherwise;
}
#endif

// How long the helper waits for the dump.
DWORD DumpBoundMs() {
#if defined(VX_CAPTURE_TEST_SEAMS)
  return TestSetting(L"VX_TEST_DUMP_BOUND_MS", kDumpWaitMs);
#else
  return kDumpWaitMs;
#endif
}

std::u16string ErrorText(DWORD error) {
  wchar_t* message = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, error, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::u16string text = u"error " + vx::Ascii(std::to_string(error));
  if (n && message) {
    std::u16string detail = as_u16(message);
    while (!detail.empty() && (detail.back() == u'\r' || detail.back() == u'\n' || detail.back() == u' ')) {
      detail.pop_back();
    }
    text += u": " + detail;
  }
  LocalFree(message);
  return text;
}

// This helper's own temporary name beside a report file: two crashes at once never
// share one, and a file planted at a guessable name is not ours to use.
std::wstring TemporaryName(const std::wstring& path) {
  return path + L"." + std::to_wstring(GetCurrentProcessId()) + L".tmp";
}

// Creates the temporary file anew; a file or link already at its name makes it fail
// instead of being followed.
HANDLE CreateTemporary(const std::wstring& temp) {
  return CreateFileW(temp.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Deletes the file when its last handle closes.
bool DeleteOnClose(HANDLE file) {
  FILE_DISPOSITION_INFO dispose = {TRUE};
  return SetFileInformationByHandle(file, FileDispositionInfo, &dispose, sizeof(dispose)) != FALSE;
}

// Removes a report file of an earlier crash, so that it cannot travel with this
// report: a read-only one too, and a link itself rather than what it points at.
// True when no file of that name is left.
bool RemoveOlder(const std::wstring& path) {
  vx::ScopedFile file(CreateFileW(path.c_str(), DELETE | FILE_WRITE_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) return GetLastError() == ERROR_FILE_NOT_FOUND;
  FILE_BASIC_INFO basic = {};  // times left as they are
  basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  SetFileInformationByHandle(file.get(), FileBasicInfo, &basic, sizeof(basic));
  return DeleteOnClose(file.get());
}

// Gives the complete temporary file its real name. When that fails, neither the
// temporary file nor a file of an earlier crash stays behind.
bool Publish(const std::wstring& temp, const std::wstring& path) {
  if (MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) ||
      (RemoveOlder(path) && MoveFileExW(temp.c_str(), path.c_str(), 0))) {
    return true;
  }
  const DWORD error = GetLastError();
  DeleteFileW(temp.c_str());
  RemoveOlder(path);
  SetLastError(error);
  return false;
}

// Writes a file completely under a temporary name and then gives it its real name,
// so that the sender never finds a half-written file, nor an earlier crash's file
// in place of one this helper could not write.
bool WriteWhole(const std::wstring& path, const void* data, size_t size) {
  const std::wstring temp = TemporaryName(path);
  vx::ScopedFile file(CreateTemporary(temp));
  if (!file) {
    RemoveOlder(path);
    return false;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    DWORD chunk = static_cast<DWORD>(size > (1u << 30) ? (1u << 30) : size);
    DWORD written = 0;
    if (!WriteFile(file.get(), bytes, chunk, &written, nullptr) || written != chunk) {
      DeleteOnClose(file.get());
      file.reset();
      RemoveOlder(path);
      return false;
    }
    bytes += chunk;
    size -= chunk;
  }
  file.reset();
  return Publish(temp, path);
}

// The module that holds an address: its file name and the offset into it.
void FindModule(const vx::stackwalk::ModuleMap& modules, uint64_t address, CrashFacts* facts) {
  if (const vx::stackwalk::ModuleRange* module = modules.Find(address)) {
    facts->module = vx::FileNameOfPath(module->name);
    facts->module_offset = address - module->base;
  }
}

// Wine's own DLLs carry this text after their DOS header. Reading their debug
// information is what makes Wine's dbghelp slow; Windows has no such modules.
bool IsWineBuiltin(HANDLE process, uint64_t base) {
  static const char kMark[] = "Wine builtin DLL";
  char header[0x40 + sizeof(kMark)] = {};
  SIZE_T read = 0;
  return ReadProcessMemory(process, reinterpret_cast<void*>(static_cast<uintptr_t>(base)), header, sizeof(header),
                           &read) &&
         read == sizeof(header) && memcmp(header + 0x40, kMark, sizeof(kMark) - 1) == 0;
}

MINIDUMP_TYPE DumpType(uint32_t kind) {
  const int small = MiniDumpNormal | MiniDumpWithIndirectlyReferencedMemory | MiniDumpWithUnloadedModules |
                    MiniDumpWithThreadInfo;
  switch (kind) {
    case VX_CAPTURE_DUMP_WITH_DATA: return static_cast<MINIDUMP_TYPE>(small | MiniDumpWithDataSegs);
    case VX_CAPTURE_DUMP_FULL:
      return static_cast<MINIDUMP_TYPE>(small | MiniDumpWithFullMemory | MiniDumpWithFullMemoryInfo |
                                        MiniDumpWithHandleData);
    default: return static_cast<MINIDUMP_TYPE>(small);
  }
}

// The dump file as written, read and patched at offsets.
class HandleDump final : public vx::capture::DumpFile {
 public:
  explicit HandleDump(HANDLE file) : file_(file) {}
  bool Read(uint64_t offset, void* out, size_t size) override {
    OVERLAPPED at = Offset(offset);
    DWORD done = 0;
    return size <= MAXDWORD && ReadFile(file_, out, static_cast<DWORD>(size), &done, &at) && done == size;
  }
  bool Write(uint64_t offset, const void* data, size_t size) override {
    OVERLAPPED at = Offset(offset);
    DWORD done = 0;
    return size <= MAXDWORD && WriteFile(file_, data, static_cast<DWORD>(size), &done, &at) && done == size;
  }
  uint64_t Size() override {
    LARGE_INTEGER size = {};
    return GetFileSizeEx(file_, &size) ? static_cast<uint64_t>(size.QuadPart) : 0;
  }

 private:
  static OVERLAPPED Offset(uint64_t offset) {
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return at;
  }
  HANDLE file_;
};

vx::capture::ReadMemory ProcessMemory(HANDLE process) {
  return [process](uint64_t address, void* out, size_t size) {
    SIZE_T read = 0;
    return ReadProcessMemory(process, reinterpret_cast<void*>(static_cast<uintptr_t>(address)), out, size, &read) &&
           read == size;
  };
}

struct DumpJob {
  HANDLE process;
  DWORD process_id;
  HANDLE file;
  MINIDUMP_EXCEPTION_INFORMATION exception;
  MINIDUMP_TYPE type;
  MINIDUMP_USER_STREAM_INFORMATION* streams;
  BOOL ok = FALSE;
  DWORD error = 0;
};

DWORD WINAPI RunDump(void* parameter) {
  auto* job = static_cast<DumpJob*>(parameter);
#if defined(VX_CAPTURE_TEST_SEAMS)
  if (TestSetting(L"VX_TEST_DUMP_STALLS", 0)) Sleep(INFINITE);  // a dump that never ends
#endif
  job->ok = MiniDumpWriteDump(job->process, job->process_id, job->file, job->type, &job->exception, job->streams,
                              nullptr);
  job->error = job->ok ? 0 : GetLastError();
  return 0;
}

// Writes VXCrash.dmp with the crashing thread's exception pointers, read from the
// crashed process (ClientPointers). Returns the text for the error log's Dump line.
std::u16string WriteDump(const HelperSettings& settings, const Block& block, HANDLE process, DWORD process_id,
                         const vx::stackwalk::ModuleMap& modules, vx::capture::StackDumpStream& stack, bool* ok) {
  *ok = false;
  const std::wstring path = vx::as_wstring(settings.log_folder) + L"VXCrash.dmp";
  const std::wstring temp = TemporaryName(path);
  vx::ScopedFile file(CreateTemporary(temp));
  if (!file) {
    const DWORD error = GetLastError();
    RemoveOlder(path);  // a dump of an earlier crash must not travel with this report
    return u"not written, " + ErrorText(error);
  }
  DumpJob job;
  job.process = process;
  job.process_id = process_id;
  job.file = file.get();
  job.exception.ThreadId = block.thread_id;
  job.exception.ExceptionPointers = reinterpret_cast<EXCEPTION_POINTERS*>(static_cast<uintptr_t>(block.exception_pointers));
  job.exception.ClientPointers = TRUE;
  job.type = DumpType(settings.dump_kind);
  job.streams = stack.get();
  // Wine's dbghelp, left to itself, enumerates and reads every module of the crashed
  // process (its own ELF libraries included) before it writes a dump, which takes
  // seconds. It needs the Windows modules only (their unwind tables go into the
  // dump, so that a debugger can walk the stacks): a session that knows just those,
  // with no debug information beyond their exports, spares the rest. Windows's
  // dbghelp needs no session at all.
  SymSetOptions(SymGetOptions() | SYMOPT_DEFERRED_LOADS | SYMOPT_PUBLICS_ONLY);
  const bool symbols = SymInitializeW(process, nullptr, FALSE) != FALSE;
  if (symbols) {
    for (const vx::stackwalk::ModuleRange& module : modules.modules()) {
      if (IsWineBuiltin(process, module.base)) continue;
      SymLoadModuleExW(process, nullptr, as_wcstr(module.name), nullptr, module.base, static_cast<DWORD>(module.size),
                       nullptr, 0);
    }
  }
  // On its own thread, so that a dump that never ends cannot hold back the report.
  vx::ScopedKernelHandle worker(CreateThread(nullptr, 0, RunDump, &job, 0, nullptr));
  std::u16string failure;
  const DWORD bound = DumpBoundMs();
  if (!worker) {
    failure = u"not written, " + ErrorText(GetLastError());
  } else if (WaitForSingleObject(worker.get(), bound) != WAIT_OBJECT_0) {
    // The thread still uses the job and the file: leave both to the process's end,
    // when the file goes away.
    DeleteOnClose(file.get());
    file.release();
    worker.release();
    RemoveOlder(path);
    return u"not written, the dump did not finish within " + vx::Ascii(std::to_string(bound / 1000)) + u" s";
  } else if (!job.ok) {
    failure = u"not written, MiniDumpWriteDump: " + ErrorText(job.error);
  }
  if (symbols) SymCleanup(process);
  if (failure.empty()) {
    // Which PDB file each module needs, where the dump writer left that out.
    HandleDump dump(file.get());
    vx::capture::AddCodeViewRecords(dump, ProcessMemory(process));
  }
  LARGE_INTEGER size = {};
  GetFileSizeEx(file.get(), &size);
  file.reset();
  if (!failure.empty()) {
    DeleteFileW(temp.c_str());
    RemoveOlder(path);
    return failure;
  }
  if (!Publish(temp, path)) return u"not written, " + ErrorText(GetLastError());
  *ok = true;
  return u"VXCrash.dmp, " + std::u16string(vx::capture::DumpKindName(settings.dump_kind)) + u", " +
         vx::Ascii(std::to_string(size.QuadPart)) + u" bytes";
}

// The file version of the crashed program's main module, "a.b.c.d".
std::u16string ProgramVersion(HANDLE process) {
  wchar_t path[32768];
  DWORD path_length = static_cast<DWORD>(std::size(path));
  // Unlike the module list, the image name is there after the process has ended.
  if (!QueryFullProcessImageNameW(process, 0, path, &path_length)) return u"";
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(path, &ignored);
  if (size == 0) return u"";
  std::vector<uint8_t> data(size);
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (!GetFileVersionInfoW(path, 0, size, data.data()) ||
      !VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) || length < sizeof(*fixed)) {
    return u"";
  }
  char text[64];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", static_cast<unsigned>(HIWORD(fixed->dwFileVersionMS)),
                static_cast<unsigned>(LOWORD(fixed->dwFileVersionMS)), static_cast<unsigned>(HIWORD(fixed->dwFileVersionLS)),
                static_cast<unsigned>(LOWORD(fixed->dwFileVersionLS)));
  return vx::Ascii(text);
}

// "Windows 10.0.19045 (x64)", with the Wine version when Wine runs the program.
std::u16string OperatingSystem() {
  using RtlGetVersionProc = LONG(WINAPI*)(OSVERSIONINFOW*);
  using WineVersionProc = const char*(CDECL*)(void);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto get_version = reinterpret_cast<RtlGetVersionProc>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
  auto wine_version = reinterpret_cast<WineVersionProc>(reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version")));
  OSVERSIONINFOW version = {};
  version.dwOSVersionInfoSize = sizeof(version);
  if (!get_version || get_version(&version) != 0) return u"";
  SYSTEM_INFO system = {};
  GetNativeSystemInfo(&system);
  const char* architecture = system.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64   ? "x64"
                             : system.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_INTEL ? "x86"
                             : system.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_ARM64 ? "ARM64"
                                                                                             : "other";
  char text[160];
  std::snprintf(text, sizeof text, "Windows %lu.%lu.%lu (%s)", version.dwMajorVersion, version.dwMinorVersion,
                version.dwBuildNumber, architecture);
  std::u16string result = vx::Ascii(text);
  if (wine_version) result += u", Wine " + vx::FromUtf8(wine_version());
  return result;
}

// Reads the exception record the crashing thread pointed at, in the crashed process.
void ReadException(HANDLE process, uint64_t pointers_address, CrashFacts* facts) {
  EXCEPTION_POINTERS pointers = {};
  EXCEPTION_RECORD record = {};
  SIZE_T read = 0;
  if (!ReadProcessMemory(process, reinterpret_cast<void*>(static_cast<uintptr_t>(pointers_address)), &pointers,
                         sizeof(pointers), &read) ||
      !ReadProcessMemory(process, pointers.ExceptionRecord, &record, sizeof(record), &read)) {
    return;
  }
  facts->address = reinterpret_cast<uintptr_t>(record.ExceptionAddress);
  facts->parameter_count = record.NumberParameters;
  for (DWORD i = 0; i < record.NumberParameters && i < std::size(facts->parameters); ++i) {
    facts->parameters[i] = record.ExceptionInformation[i];
  }
}

// A type name in the crashed process, up to its end or the buffer's ("" when unreadable).
std::string ReadTypeName(HANDLE process, uint64_t address) {
  if (!address) return "";
  char name[512] = {};
  SIZE_T read = 0;
  // The name may end near the end of a readable region: read less until a read succeeds.
  for (SIZE_T size = sizeof(name) - 1; size >= 16; size /= 2) {
    if (ReadProcessMemory(process, reinterpret_cast<void*>(static_cast<uintptr_t>(address)), name, size, &read)) break;
  }
  if (read == 0) return "";
  name[read] = '\0';
  return name;
}

// The uncaught C++ exception's type for std::terminate: its mangled name is read from
// the crashed process and demangled here ("std::runtime_error").
std::u16string ExceptionTypeName(HANDLE process, uint64_t address) {
  const std::string name = ReadTypeName(process, address);
  if (name.empty()) return u"";
  int status = 0;
  char* readable = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  std::u16string text = u"uncaught C++ exception " + vx::FromUtf8(status == 0 && readable ? readable : name);
  std::free(readable);
  return text;
}

// The type an uncaught throw of Microsoft's C++ run-time threw, from the throw's
// ThrowInfo in the crashed process: its first catchable type's descriptor names it.
// On x64 the records hold offsets from the throwing module's base (the fourth
// parameter); on x86 they hold addresses.
std::u16string MsvcThrownType(HANDLE process, const CrashFacts& f) {
  constexpr uint64_t kMagic = 0x19930520, kMagicLast = 0x19930522;  // the run-time's throw versions
  const bool x64 = sizeof(void*) == 8;
  if (f.code != vx::capture::kMsvcExceptionCode || f.parameter_count < (x64 ? 4u : 3u) ||
      f.parameters[0] < kMagic || f.parameters[0] > kMagicLast) {
    return u"";
  }
  const uint64_t base = x64 ? f.parameters[3] : 0;
  auto field = [&](uint64_t address, uint64_t* value) {
    uint32_t v = 0;
    SIZE_T read = 0;
    if (!ReadProcessMemory(process, reinterpret_cast<void*>(static_cast<uintptr_t>(address)), &v, sizeof v, &read)) {
      return false;
    }
    *value = base + v;
    return v != 0;
  };
  uint64_t types = 0, type = 0, descriptor = 0;
  if (!field(f.parameters[2] + 12, &types) || !field(types + 4, &type) || !field(type + 4, &descriptor)) return u"";
  const std::string name = ReadTypeName(process, descriptor + 2 * sizeof(void*));  // after vftable and spare
  if (name.empty()) return u"";
  return u"uncaught C++ exception " + vx::FromUtf8(vx::capture::MsvcTypeName(name));
}

// This process's environment block, whole (up to its closing empty text).
std::u16string OwnEnvironment() {
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return std::u16string(1, u'\0');
  const wchar_t* end = block;
  while (*end) end += std::wcslen(end) + 1;
  std::u16string copy(as_u16(std::wstring_view(block, static_cast<size_t>(end - block) + 1)));
  FreeEnvironmentStringsW(block);
  return copy;
}

// Starts "<sender folder>VXCrashReport.exe <program> [SILENT]" in the sender's folder,
// told the folders the program configured: its INI beside it, the program's log folder.
bool StartSender(const HelperSettings& settings, std::u16string* failure) {
  const std::wstring folder = vx::as_wstring(settings.sender_folder);
  const std::wstring path = folder + L"VXCrashReport.exe";
  std::u16string command = vx::capture::SenderCommandLine(as_u16(path), settings.program_name, settings.silent);
  std::u16string environment = vx::capture::SenderEnvironment(
      OwnEnvironment(), {settings.sender_folder, settings.log_folder, settings.sender_folder});
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(path.c_str(), vx::as_writable_wcstr(command.data()), nullptr, nullptr, FALSE,
                      CREATE_UNICODE_ENVIRONMENT, environment.data(), folder.c_str(), &startup, &process)) {
    *failure = u"Sender: not started, " + as_u16(path) + u": " + ErrorText(GetLastError()) + u"\r\n";
    return false;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

// The extra file's current content; false when its size is out of bounds.
bool TakeExtraFile(const Block& block, std::vector<uint8_t>* content) {
  const uint32_t current = block.extra_current & 1;
  const uint32_t size = block.extra_size[current];
  if (size > vx::capture::kExtraMax) return false;
  content->assign(block.extra[current], block.extra[current] + size);
  return true;
}

// The crash, when the program signalled none but ended as IsCrashEnd counts a crash
// (an exception code, as a fail-fast end leaves it, or a failure code without exit()):
// no handler in the process saw it. The process is gone, so is any chance of a dump;
// the time is its end.
void ExitCodeFacts(HANDLE process, DWORD exit_code, CrashFacts* facts) {
  facts->code = exit_code;
  facts->road = Road::kExitCode;
  FILETIME created, exited, kernel, user;
  if (GetProcessTimes(process, &created, &exited, &kernel, &user)) {
    facts->crash_time = (static_cast<uint64_t>(exited.dwHighDateTime) << 32) | exited.dwLowDateTime;
  }
}

// Everything a crash leaves: the facts, the dump, the error log, the extra file, the
// sender. The settings are the helper's own copy; from the block it takes only what
// the crashing thread wrote. A crash seen only in the exit code (exit_code set)
// has no thread, no exception record and no dump.
uint32_t Report(const HelperSettings& settings, Block& block, HANDLE process, std::optional<DWORD> exit_code) {
  uint32_t result = 0;
  const DWORD process_id = GetProcessId(process);
  CrashFacts facts;
  facts.program = settings.program_name;
  facts.product_version = !settings.product_version.empty() ? settings.product_version : ProgramVersion(process);
  facts.address_digits = static_cast<int>(sizeof(void*) * 2);
  facts.process_id = process_id;
  vx::stackwalk::ModuleMap modules;  // the ended process of a crash seen in its exit code has none
  if (exit_code) {
    ExitCodeFacts(process, *exit_code, &facts);
  } else {
    facts.code = block.exception_code;
    facts.road = static_cast<Road>(block.road);
    facts.thread_id = block.thread_id;
    facts.crash_time = block.crash_time;
    ReadException(process, block.exception_pointers, &facts);
    modules = vx::capture::ProcessModules(process);
    FindModule(modules, facts.address, &facts);
    if (facts.road == Road::kTerminate) facts.detail = ExceptionTypeName(process, block.exception_type_name);
    if (facts.road == Road::kUnhandledException) facts.detail = MsvcThrownType(process, facts);
  }
  facts.os = OperatingSystem();
  // Taken before the dump, which is slow: the program's other threads run on meanwhile.
  std::vector<uint8_t> extra;
  const bool has_extra = !settings.extra_file_name.empty() && TakeExtraFile(block, &extra);

  const std::wstring log_folder = vx::as_wstring(settings.log_folder);
  bool dumped = false;
  if (exit_code) {
    RemoveOlder(log_folder + L"VXCrash.dmp");
    facts.dump = u"not written, the program had ended before any handler saw the crash";
  } else {
    // The walk reads the crashed thread's stack as it stands, before the dump.
    const vx::capture::CrashStack stack =
        vx::capture::WalkCrashStack(process, block.thread_id, block.exception_pointers, modules);
    facts.stack = vx::capture::StackLines(stack.stream.frames, modules);
    facts.stack_failure = stack.failure;
    vx::capture::StackDumpStream stack_stream(stack);
    facts.dump = WriteDump(settings, block, process, process_id, modules, stack_stream, &dumped);
  }
  if (dumped) result |= vx::capture::kResultDump;
  // Read after the dump: a second thread that crashed meanwhile has counted itself.
  facts.threads_crashed = block.threads_crashed;

  const std::wstring log_path = log_folder + L"VXErrorLog.txt";
  std::u16string log = vx::capture::ComposeErrorLog(facts);
  if (WriteWhole(log_path, log.data(), log.size() * sizeof(char16_t))) result |= vx::capture::kResultErrorLog;

  if (has_extra && WriteWhole(log_folder + vx::as_wstring(settings.extra_file_name), extra.data(), extra.size())) {
    result |= vx::capture::kResultExtraFile;
  }

  std::u16string failure;
  if (StartSender(settings, &failure)) {
    result |= vx::capture::kResultSender;
  } else if (result & vx::capture::kResultErrorLog) {
    // The sender is not running, so the log can still take the reason.
    log += failure;
    WriteWhole(log_path, log.data(), log.size() * sizeof(char16_t));
  }
  return result;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR command_line, int) {
  HANDLE mapping = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(_wcstoui64(command_line, nullptr, 10)));
  if (!mapping) return 2;
  auto* block = static_cast<Block*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(Block)));
  if (!block) return 3;
  // Checked and copied once, now: install has just written them and waits for the
  // greeting. A block that fails the check gets none, so install fails.
  vx::capture::SettingsFault fault = vx::capture::SettingsFault::kNone;
  const std::optional<HelperSettings> settings = vx::capture::ReadSettings(*block, sizeof(void*), &fault);
  if (!settings) return 10 + static_cast<int>(fault);
  HANDLE process = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(settings->process_handle));
  HANDLE crash = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(settings->crash_event));
  HANDLE done = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(settings->done_event));
  SetEvent(done);  // the greeting: install waits for it

  HANDLE waits[2] = {crash, process};
  const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
  if (woke == WAIT_OBJECT_0 + 1) {
    // The program ended without signalling a crash: after its own exit, or with an
    // exception code that no handler saw (Windows's fail-fast ends skip them all), or
    // with a failure code that no exit() of its own gave (Wine's end of a thread whose
    // stack overflow left no room for any handler).
    DWORD exit_code = 0;
    if (GetExitCodeProcess(process, &exit_code) &&
        vx::capture::IsCrashEnd(exit_code, block->normal_exit != 0, settings->ignore_failure_exit)) {
      Report(*settings, *block, process, exit_code);
    }
    return 0;
  }
  if (woke != WAIT_OBJECT_0 || block->state != static_cast<int32_t>(State::kSignalled)) return 0;  // uninstall
  block->result = Report(*settings, *block, process, std::nullopt);
  SetEvent(done);
  // The crashing thread ends the process itself; should it be stuck, end it here.
  if (WaitForSingleObject(process, kProcessEndMs) == WAIT_TIMEOUT) TerminateProcess(process, block->exception_code);
  return 0;
}
