#include "report/signature.h"

#include <algorithm>
#include <cstdlib>

#include "common/u16.h"
#include "report/display_text.h"
#include "report/report.h"

namespace vx::report {
namespace {

// kBuiltInSignatureLists, generated at build time from signature_lists.txt.
#include "report/signature_lists.inc"

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool Matches(const std::vector<std::string>& patterns, std::string_view name) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return GlobMatch(p, name); });
}

}  // namespace

std::string_view BuiltInSignatureLists() { return kBuiltInSignatureLists; }

bool AddSignatureLists(std::string_view text, SignatureLists* lists, std::string* error) {
  size_t number = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = Trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++number;
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.find_first_of(" \t");
    const std::string_view kind = line.substr(0, space);
    const std::string_view value = space == std::string_view::npos ? std::string_view() : Trim(line.substr(space));
    const std::string where = "line " + std::to_string(number) + ": ";
    if (value.empty()) {
      *error = where + "a kind and a value expected";
      return false;
    }
    if (kind == "skip") {
      lists->skip.emplace_back(value);
    } else if (kind == "generic") {
      lists->generic.emplace_back(value);
    } else if (kind == "runtime") {
      lists->runtime.push_back(AsciiLower(FromUtf8(value)));
    } else if (kind == "raised") {
      const std::string digits(value);
      char* stop = nullptr;
      const unsigned long long code = std::strtoull(digits.c_str(), &stop, 0);
      if (*stop != '\0' || code > UINT32_MAX || digits[0] == '-') {
        *error = where + "not an exception code: " + digits;
        return false;
      }
      lists->raised.push_back(static_cast<uint32_t>(code));
    } else {
      *error = where + "unknown kind \"" + std::string(kind) + "\" (skip, generic, runtime, raised)";
      return false;
    }
  }
  return true;
}

const SignatureLists& DefaultSignatureLists() {
  static const SignatureLists lists = [] {
    SignatureLists l;
    std::string error;
    AddSignatureLists(BuiltInSignatureLists(), &l, &error);  // checked by the tests
    return l;
  }();
  return lists;
}

bool GlobMatch(std::string_view pattern, std::string_view text) {
  // Iterative matching with one backtrack point: linear in practice, never exponential.
  size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string_view FunctionBase(std::string_view name) {
  name = Trim(name);
  for (std::string_view suffix : {" const", " volatile", " &&", " &"}) {
    if (name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix) {
      name.remove_suffix(suffix.size());
    }
  }
  if (name.empty() || name.back() != ')') return name;
  // The parameter list is the last balanced group; "(anonymous namespace)" at the front stays.
  int depth = 0;
  for (size_t i = name.size(); i-- > 0;) {
    if (name[i] == ')') ++depth;
    if (name[i] == '(' && --depth == 0) return i == 0 ? name : Trim(name.substr(0, i));
  }
  return name;
}

StackSignature SignatureOfStack(const CrashStack& stack, uint32_t code, const SignatureLists& lists) {
  StackSignature sig;
  const std::vector<StackFrame>& frames = stack.frames;
  size_t start = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].at_exception) {
      start = i;
      break;
    }
  }
  const bool raised = std::find(lists.raised.begin(), lists.raised.end(), code) != lists.raised.end();
  // A function counts without its parameter list: an overload's change of
  // parameters does not make another bug.
  auto add = [&](const StackFrame& f) {
    std::string text, key;
    if (f.module && !f.source.function.empty()) {
      const std::string function(FunctionBase(f.source.function));
      text = DisplayText(f.module->FileName()) + "!" + DisplayText(FromUtf8(function));
      key = ToUtf8(AsciiLower(f.module->FileName())) + "!" + function;
    } else {
      text = FrameText(f);
      key = f.module ? ToUtf8(AsciiLower(f.module->FileName())) + "+" + HexText(f.offset, 0) : text;
    }
    sig.text += (sig.text.empty() ? "" : " | ") + text;
    sig.frames.push_back(std::move(text));
    sig.key += (sig.key.empty() ? "" : " | ") + key;
  };
  for (size_t i = start; i < frames.size() && sig.frames.size() < kMaxSignatureFrames; ++i) {
    const StackFrame& f = frames[i];
    if (!f.source.function.empty()) {
      const std::string_view name = FunctionBase(f.source.function);
      if (Matches(lists.skip, name)) continue;
      add(f);
      if (!Matches(lists.generic, name)) break;
      continue;
    }
    const bool runtime =
        f.module && std::find(lists.runtime.begin(), lists.runtime.end(), AsciiLower(f.module->FileName())) !=
                        lists.runtime.end();
    if (runtime && raised) continue;
    add(f);
    if (!runtime) break;
  }
  if (sig.frames.empty() && start < frames.size()) add(frames[start]);  // all machinery: name where it ended
  for (size_t i = start; i < frames.size() && sig.top.size() < kSignatureShownFrames; ++i) {
    sig.top.push_back(FrameText(frames[i]));
  }
  return sig;
}

}  // namespace vx::report
