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
  std::vector<uint32_t> raised;      // codes the run-time or the capture raise themselves
};

// The lists built into the program.
std::string_view BuiltInSignatureLists();
// Adds the lines of a lists file to lists. False with "line N: ..." at the first
// line that is not a comment, blank, or "skip|generic|runtime|raised VALUE".
bool AddSignatureLists(std::string_view text, SignatureLists* lists, std::string* error);
// The built-in lists, parsed once.
const SignatureLists& DefaultSignatureLists();

// Whether text matches pattern: '*' any run of characters, '?' one.
bool GlobMatch(std::string_view pattern, std::string_view text);
// A function name without its parameter list and qualifiers: "ns::f(int) const" -> "ns::f".
std::string_view FunctionBase(std::string_view name);

// Signature frames at most, and top frames a signature lists for the desk.
constexpr size_t kMaxSignatureFrames = 6;
constexpr size_t kSignatureShownFrames = 10;

struct StackSignature {
  std::vector<std::string> frames;  // the signature's frames: "module!function" or module + offset
  std::string text;                 // the frames joined by " | "
  std::string key;                  // the same with module names folded, for grouping
  std::vector<std::string> top;     // the stack's top frames after the capture's own
};

// The signature of a crash's stack. The capture's own frames (those above the
// frame at the exception address) never count; then frames are skipped, kept
// as generic, or end the signature by the lists.
StackSignature SignatureOfStack(const CrashStack& stack, uint32_t code, const SignatureLists& lists);

}  // namespace vx::report
