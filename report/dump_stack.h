// The crashing thread's stack of a dump as the desk reads it: our stack stream
// when the dump holds one, else a walk from the exception context over the
// dump's memory (symbol files' STACK CFI first, for x86 the EBP chain, then scanning), each frame
// named by a symbol file where one matches, inlined calls as frames of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "report/minidump.h"
#include "stackwalk/stackwalk.h"

namespace vx::report {

// One source position of a code address, innermost inlined call first.
struct SourceLine {
  std::string function;  // as the symbol file names it
  std::string file;      // "" when unknown
  uint32_t line = 0;     // 0 when unknown
};

// What symbol files give the reader: names of code and unwind rules. vxreport
// runs without it too; then frames are module + offset and the walk scans.
class FrameSymbols {
 public:
  virtual ~FrameSymbols() = default;
  // The source positions at rva of module, innermost first; false when no file knows it.
  virtual bool Name(const DumpModule& module, uint64_t rva, std::vector<SourceLine>* out) = 0;
  // An unwinder by the STACK CFI of the modules' symbol files, or null; it lives as long as this object.
  // Called once for each dump before its frames are named: its modules are the ones Name is then asked about.
  virtual const stackwalk::FrameUnwinder* Unwinder(const stackwalk::ModuleMap& modules,
                                                   const std::vector<const DumpModule*>& by_range) = 0;
  // Whether a symbol file's function covers the byte before return_address (by
  // the modules last given to Unwinder): a scan's test where the dump holds no code.
  virtual bool FollowsCall(uint64_t return_address) const = 0;
  // Whether a symbol file matches the module's identity.
  virtual bool HasFile(const DumpModule& module) = 0;
  // Symbols for one more thread: its own per-dump state over the files read so
  // far and later; null when the symbols cannot be used from two threads.
  virtual std::unique_ptr<FrameSymbols> ForAnotherThread() { return nullptr; }
};

struct StackFrame {
  size_t number = 0;  // the walk's frame; an inlined call shares its caller's number
  uint64_t pc = 0;
  stackwalk::FrameTrust trust = stackwalk::FrameTrust::kContext;
  const DumpModule* module = nullptr;  // into the dump read; null when in no module
  uint64_t offset = 0;                 // from the module's base, or the address itself
  SourceLine source;                   // function "" when no symbol file names the frame
  bool inlined = false;                // a call inlined into the next entry's function
  bool at_exception = false;           // the frame's pc is the exception address
};

struct CrashStack {
  std::vector<StackFrame> frames;
  std::string source;  // "stack stream" or "walked from the exception context"
};

// The crashing thread's frames, at most max_frames walk frames. False with a
// reason when the dump has neither our stream nor an exception with a context.
bool CrashingStack(const Minidump& dump, FrameSymbols* symbols, size_t max_frames, CrashStack* stack,
                   std::string* reason);

// Names frames as CrashingStack does, over modules (the dump's, or those a store
// kept of it): reports kept unnamed are named once their symbol files arrive.
void NameFrames(const std::vector<stackwalk::Frame>& frames, const std::vector<DumpModule>& modules,
                std::optional<uint64_t> exception_address, FrameSymbols* symbols, CrashStack* stack);

// "Main.exe!run_step", "Main.exe+0x1562" or "0x1562" for a frame outside modules.
std::string FrameText(const StackFrame& frame);

}  // namespace vx::report
