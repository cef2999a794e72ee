// Linked into the sample built with the capture's test seams (MainSeams.exe, never
// shipped): VX_TEST_SEAM names a scenario whose hook puts a second thread's crash at
// an exact point of the capture, where timing alone would hit it only by luck.
//   install-race        the moment install has put in its handlers, another thread
//                       calls std::terminate (install's own thread waits for it)
//   second-after-claim  the thread that claimed a crash goes on only once a second
//                       thread has reached the capture (uninstall-during-crash)
//   throw-after-claim   the thread that claimed a crash starts a thread that throws a
//                       std::logic_error, and goes on once that one reached the capture
#include <windows.h>

#include <cwchar>
#include <exception>
#include <iterator>
#include <stdexcept>

#include "capture/capture_seams.h"

namespace {

using vx::capture::Seam;

// A scenario whose second thread never comes (the old faults) must not hang the test.
constexpr DWORD kSecondThreadMs = 30000;

volatile LONG g_arrivals = 0;
HANDLE g_second_arrived = CreateEventW(nullptr, TRUE, FALSE, nullptr);

void CountArrival(Seam seam) {
  if (seam == Seam::kClaiming && InterlockedIncrement(&g_arrivals) == 2) SetEvent(g_second_arrived);
}

DWORD WINAPI CallTerminate(void*) { std::terminate(); }

DWORD WINAPI ThrowLogicError(void*) { throw std::logic_error("a second crash"); }

bool InstallRace(Seam seam, void*) {
  if (seam == Seam::kHandlersIn) {
    HANDLE thread = CreateThread(nullptr, 0, CallTerminate, nullptr, 0, nullptr);
    WaitForSingleObject(thread, INFINITE);  // its crash ends the process
  }
  return false;
}

bool SecondAfterClaim(Seam seam, void*) {
  CountArrival(seam);
  if (seam == Seam::kClaimed) WaitForSingleObject(g_second_arrived, kSecondThreadMs);
  return false;
}

bool ThrowAfterClaim(Seam seam, void*) {
  CountArrival(seam);
  if (seam == Seam::kClaimed) {
    CloseHandle(CreateThread(nullptr, 0, ThrowLogicError, nullptr, 0, nullptr));
    WaitForSingleObject(g_second_arrived, kSecondThreadMs);
  }
  return false;
}

struct Scenario {
  const wchar_t* name;
  vx::capture::SeamHook hook;
};

constexpr Scenario kScenarios[] = {
    {L"install-race", InstallRace},
    {L"second-after-claim", SecondAfterClaim},
    {L"throw-after-claim", ThrowAfterClaim},
};

// Set before main runs, so that install already meets the hook.
const bool g_chosen = [] {
  wchar_t name[64];
  const DWORD n = GetEnvironmentVariableW(L"VX_TEST_SEAM", name, static_cast<DWORD>(std::size(name)));
  if (n == 0 || n >= std::size(name)) return false;
  for (const Scenario& scenario : kScenarios) {
    if (std::wcscmp(scenario.name, name) == 0) vx::capture::g_seam_hook = scenario.hook;
  }
  return vx::capture::g_seam_hook != nullptr;
}();

}  // namespace
