// Crash signatures: the frames of a crashing thread's stack that tell one bug
// from another, chosen by lists in one plain data file (signature_lists.txt,
// built into the program) that a desk can extend with its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "report/dump_stack.h"

namespace vx::report {

struct SignatureLists {
  std::vector<std::string> skip;     // function patterns left out
  std::vector<std::string> generic;  // function patterns kept with their caller
  std::vector<std::u16string> runtime;  // lower-case module file names
};

// The lists built into the program.
std::string_view BuiltInSignatureLists();
// Adds the lines of a lists file to lists. False with "line N: ..." at the first
// line that is not a comment, blank, or "skip|generic|runtime VALUE".
bool AddSignatureLists(std::string_view text, SignatureLists* lists, std::string* error);
// The built-in lists, parsed once.
const SignatureLists& DefaultSignatureLists();

// A run-time or system module: one of the lists' runtime modules, or loaded
// from the Windows folder ("C:\\Windows\\System32\\user32.dll").
bool IsSystemModule(const DumpModule* module, const SignatureLists& lists);

// Whether text matches pattern: '*' any run of characters, '?' one.
bool GlobMatch(std::string_view pattern, std::string_view text);
// A function name as signatures compare it: without its return type, parameter
// list and qualifiers ("void ns::f<int>(int) const" -> "ns::f<int>"), the whole
// scope kept, a lambda's parameter list shortened to "(...)" beside its number
// ("main::{lambda(int*)#2}::operator()() const" -> "main::{lambda(...)#2}::operator()").
std::string FunctionBase(std::string_view name);

// Signature frames at most, and top frames a signature lists for the desk.
constexpr size_t kMaxSignatureFrames = 6;
constexpr size_t kSignatureShownFrames = 10;

struct StackSignature {
  std::vector<std::string> frames;  // the signature's frames: "module!function" or module + offset
  std::string text;                 // the frames joined by " | "
  std::string key;                  // the same with module names folded, for grouping
  std::vector<std::string> top;     // the stack's top frames after the capture's own
  std::vector<std::string> top_lines;  // beside each: "file:line" where a symbol file gives one, else ""
  std::vector<const DumpModule*> top_modules;  // the modules of those frames, each once
};

// The signature of a crash's stack. The capture's own frames (those above the
// frame at the exception address) never count; then frames are skipped, kept
// as generic, or end the signature by the lists; unnamed frames of run-time
// and system modules are passed over.
StackSignature SignatureOfStack(const CrashStack& stack, const SignatureLists& lists);

}  // namespace vx::report
