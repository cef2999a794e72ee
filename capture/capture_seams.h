// Test seams of the capture library: points where a test build (vxcapture_seams,
// compiled with VX_CAPTURE_TEST_SEAMS) calls a hook, so that a test can put another
// thread's crash or a failing system call exactly there. The shipped library has
// no hook and no seam.
#pragma once

namespace vx::capture {

enum class Seam {
  kHandlersIn,       // install has just put in the last handler
  kClaiming,         // a crashing thread reaches the claim, before it tries
  kClaimed,          // the crash was claimed by this thread, before it writes anything
  kHandleList,       // the helper's handle list is about to be set; true makes it fail
  kBeforeInherit,    // data: the helper's four handles, before they become inheritable
  kHelperStarted,    // data: the helper's four handles, after its start
};

// Called at every seam of the test build; returns true to fail the step where the
// seam allows it. Runs on the thread that reached the seam, crashing or not.
using SeamHook = bool (*)(Seam seam, void* data);

// Null: the test build behaves as the shipped library.
extern SeamHook g_seam_hook;

}  // namespace vx::capture
