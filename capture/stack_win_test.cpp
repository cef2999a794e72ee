// The crash helper's view of a process for the stack walk, tried on this process:
// its memory read page by page, its module list with long paths, and a walk of a
// parked thread from a captured context, checked against the return address the
// compiler knows.
#include "capture/stack_win.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/u16.h"
#include "stackwalk/stack_stream.h"

namespace vx::capture {
namespace {

using stackwalk::FrameTrust;

// The system's own ReadProcessMemory of the whole range is the oracle: Wine lets a
// process read its own inaccessible pages, Windows does not.
bool DirectRead(uint64_t address, void* out, size_t size) {
  SIZE_T read = 0;
  return ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<void*>(static_cast<uintptr_t>(address)), out, size,
                           &read) &&
         read == size;
}

TEST(ProcessMemory, ReadsAsTheSystemDoesPageByPage) {
  const size_t page = 4096;
  auto* base = static_cast<uint8_t*>(VirtualAlloc(nullptr, 2 * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(base, nullptr);
  for (size_t i = 0; i < 2 * page; ++i) base[i] = static_cast<uint8_t>(i * 7 + 3);
  DWORD old = 0;
  ASSERT_TRUE(VirtualProtect(base + page, page, PAGE_NOACCESS, &old));
  const uint64_t at = reinterpret_cast<uintptr_t>(base);

  ProcessMemory memory(GetCurrentProcess());
  struct Case {
    uint64_t address;
    size_t size;
  } cases[] = {
      {at, 8},           {at + page - 6, 6}, {at + page - 6, 8},  // across into the locked page
      {at + page, 1},    {at + 100, 3000},   {at, page},
      {at + page - 1, 1},  // after a refused read, the readable page still reads
      {0, 8},              // the null page is never mapped
      {UINT64_MAX - 3, 8},  // past the end of the address space
  };
  for (const Case& c : cases) {
    std::string ours(c.size, '\x55'), theirs(c.size, '\x55');
    const bool expected = DirectRead(c.address, theirs.data(), c.size);
    EXPECT_EQ(memory.Read(c.address, ours.data(), c.size), expected) << std::hex << c.address << "+" << c.size;
    if (expected) {
      EXPECT_EQ(ours, theirs) << std::hex << c.address << "+" << c.size;
    }
  }
  uint64_t word = 0;
  EXPECT_FALSE(memory.Read(0, &word, sizeof(word))) << "the null page";
  VirtualFree(base, 0, MEM_RELEASE);
}

// The build's bin folder holds the resource DLL: ..\bin\ from the tests folder.
std::wstring BinFolder() {
  wchar_t path[MAX_PATH];
  std::wstring self(path, GetModuleFileNameW(nullptr, path, MAX_PATH));
  std::wstring tests = self.substr(0, self.find_last_of(L'\\'));
  return tests.substr(0, tests.find_last_of(L'\\') + 1) + L"bin\\";
}

TEST(ProcessModules, FullPathsEvenPastMaxPath) {
  // A folder path of about 300 characters, made a part at a time.
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  std::wstring folder = L"\\\\?\\" + std::wstring(temp) + L"vxstack" + std::to_wstring(GetCurrentProcessId());
  CreateDirectoryW(folder.c_str(), nullptr);
  const std::wstring part(60, L'd');
  std::vector<std::wstring> made = {folder};
  while (folder.size() < 300) {
    folder += L"\\" + part;
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    made.push_back(folder);
  }
  const std::wstring dll = folder + L"\\VXCrashReportRes.dll";
  ASSERT_TRUE(CopyFileW((BinFolder() + L"VXCrashReportRes.dll").c_str(), dll.c_str(), FALSE)) << GetLastError();
  HMODULE loaded = LoadLibraryW(dll.c_str());
  ASSERT_NE(loaded, nullptr) << GetLastError();

  const stackwalk::ModuleMap modules = ProcessModules(GetCurrentProcess());
  const stackwalk::ModuleRange* self = modules.Find(reinterpret_cast<uintptr_t>(GetModuleHandleW(nullptr)));
  ASSERT_NE(self, nullptr);
  wchar_t own[MAX_PATH];
  EXPECT_EQ(as_wstring(self->name), std::wstring(own, GetModuleFileNameW(nullptr, own, MAX_PATH)));
  const stackwalk::ModuleRange* found = modules.Find(reinterpret_cast<uintptr_t>(loaded));
  ASSERT_NE(found, nullptr) << "the DLL at a long path is listed";
  EXPECT_GT(found->name.size(), size_t{MAX_PATH});
  EXPECT_EQ(FileNameOfPath(found->name), u"VXCrashReportRes.dll");
  EXPECT_NE(found->name.find(as_u16(part)), std::u16string::npos);

  FreeLibrary(loaded);
  DeleteFileW(dll.c_str());
  for (auto it = made.rbegin(); it != made.rend(); ++it) RemoveDirectoryW(it->c_str());
}

// A thread that captures its context and waits inside the function that captured
// it, as a crashing thread waits for the helper.
struct Parked {
  CONTEXT context;
  EXCEPTION_POINTERS pointers;
  void* return_address = nullptr;
  HANDLE captured = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ~Parked() {
    CloseHandle(captured);
    CloseHandle(release);
  }
};

__attribute__((noinline)) void ParkHere(Parked* parked) {
  RtlCaptureContext(&parked->context);
  parked->return_address = __builtin_return_address(0);
  parked->pointers.ContextRecord = &parked->context;
  SetEvent(parked->captured);
  WaitForSingleObject(parked->release, INFINITE);
}

DWORD WINAPI ParkedThread(void* parameter) {
  ParkHere(static_cast<Parked*>(parameter));
  return 0;
}

TEST(WalkCrashStack, FromACapturedContextThroughTheCallers) {
  Parked parked;
  DWORD thread_id = 0;
  HANDLE thread = CreateThread(nullptr, 0, ParkedThread, &parked, 0, &thread_id);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(WaitForSingleObject(parked.captured, 10000), WAIT_OBJECT_0);

  const stackwalk::ModuleMap modules = ProcessModules(GetCurrentProcess());
  const CrashStack stack =
      WalkCrashStack(GetCurrentProcess(), thread_id, reinterpret_cast<uintptr_t>(&parked.pointers), modules);
  const CrashStack unreadable = WalkCrashStack(GetCurrentProcess(), thread_id, 0, modules);
  SetEvent(parked.release);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);

  EXPECT_EQ(stack.failure, u"");
  EXPECT_EQ(stack.stream.thread_id, thread_id);
  ASSERT_GE(stack.stream.frames.size(), 3u) << "ParkHere, ParkedThread and the system's thread start";
#if defined(_WIN64)
  EXPECT_EQ(stack.stream.frames[0].pc, parked.context.Rip);
  EXPECT_EQ(stack.stream.frames[0].sp, parked.context.Rsp);
#else
  EXPECT_EQ(stack.stream.frames[0].pc, parked.context.Eip);
  EXPECT_EQ(stack.stream.frames[0].sp, parked.context.Esp);
#endif
  EXPECT_EQ(stack.stream.frames[0].trust, FrameTrust::kContext);
  EXPECT_EQ(stack.stream.frames[1].pc, reinterpret_cast<uintptr_t>(parked.return_address));
  EXPECT_EQ(stack.stream.frames[1].trust, FrameTrust::kUnwindData);

  const std::vector<StackLine> lines = StackLines(stack.stream.frames, modules);
  ASSERT_EQ(lines.size(), stack.stream.frames.size());
  const uint64_t base = reinterpret_cast<uintptr_t>(GetModuleHandleW(nullptr));
  wchar_t own[MAX_PATH];
  const std::u16string path = as_u16(std::wstring(own, GetModuleFileNameW(nullptr, own, MAX_PATH)));
  EXPECT_EQ(lines[1].module, FileNameOfPath(path));
  EXPECT_EQ(lines[1].offset, reinterpret_cast<uintptr_t>(parked.return_address) - base);

  EXPECT_TRUE(unreadable.stream.frames.empty());
  EXPECT_EQ(unreadable.failure, u"the crash context could not be read");
}

TEST(StackDumpStream, OneStreamOfOursOrNone) {
  CrashStack stack;
  stack.stream.thread_id = 77;
  EXPECT_EQ(StackDumpStream(stack).get(), nullptr) << "no frames, no stream";

  stack.stream.frames = {{0x140001562, 0x21F980, FrameTrust::kContext}, {0x140002560, 0x21F9A0, FrameTrust::kScan}};
  StackDumpStream dump(stack);
  MINIDUMP_USER_STREAM_INFORMATION* info = dump.get();
  ASSERT_NE(info, nullptr);
  ASSERT_EQ(info->UserStreamCount, 1u);
  EXPECT_EQ(info->UserStreamArray[0].Type, stackwalk::kStackStreamType);
  stackwalk::StackStream decoded;
  std::string error;
  ASSERT_TRUE(stackwalk::DecodeStackStream(
      std::string_view(static_cast<const char*>(info->UserStreamArray[0].Buffer), info->UserStreamArray[0].BufferSize),
      &decoded, &error))
      << error;
  EXPECT_EQ(decoded.thread_id, 77u);
  ASSERT_EQ(decoded.frames.size(), 2u);
  EXPECT_EQ(decoded.frames[1].pc, 0x140002560u);
  EXPECT_EQ(decoded.frames[1].trust, FrameTrust::kScan);
}

}  // namespace
}  // namespace vx::capture
