#include "report/signature.h"

#include <algorithm>
#include <cctype>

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

bool IsSystemModule(const DumpModule* module, const SignatureLists& lists) {
  if (!module) return false;
  const std::u16string name = AsciiLower(module->FileName());
  return std::find(lists.runtime.begin(), lists.runtime.end(), name) != lists.runtime.end() ||
         GlobMatch("?:\\windows\\*", ToUtf8(AsciiLower(module->path)));
}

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
    } else {
      *error = where + "unknown kind \"" + std::string(kind) + "\" (skip, generic, runtime)";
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

namespace {

constexpr std::string_view kOperator = "operator";

// Whether "operator" starts a name part at i (not the tail of "my_operator").
bool OperatorAt(std::string_view name, size_t i) {
  const auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  const size_t end = i + kOperator.size();
  return name.substr(i, kOperator.size()) == kOperator && (i == 0 || !word(name[i - 1])) &&
         (end == name.size() || !word(name[end]));
}

// Where the qualified name starts: past a return type, which demangled function
// templates put first ("void std::__sort<...>"). Brackets nest, and so do the
// quotes of Microsoft's special names ("`anonymous namespace'::Save"); an
// operator's own symbols ("operator<", "operator()") end the scan.
size_t QualifiedStart(std::string_view name) {
  size_t start = 0;
  int depth = 0;
  int quoted = 0;  // inside `...'
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (depth == 0 && quoted == 0 && OperatorAt(name, i)) break;
    if (c == '`') ++quoted;
    else if (c == '\'' && quoted > 0) --quoted;
    else if (c == '<' || c == '(' || c == '{' || c == '[') ++depth;
    else if ((c == '>' || c == ')' || c == '}' || c == ']') && depth > 0) --depth;
    else if (c == ' ' && depth == 0 && quoted == 0) start = i + 1;
  }
  return start;
}

// A lambda's parameter list inside its scope becomes "(...)": the number
// beside it already tells the function's lambdas apart, and the list can be
// longer than all the rest ("{lambda(std::__cxx11::basic_string<...> const*)#3}").
std::string ShortenLambdas(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  size_t i = 0;
  while (i < name.size()) {
    // GCC's "{lambda(" and LLVM's "'lambda'(", "'lambda2'(".
    size_t open = std::string_view::npos;
    if (name.substr(i, 8) == "{lambda(") {
      open = i + 7;
    } else if (name.substr(i, 7) == "'lambda") {
      size_t j = i + 7;
      while (j < name.size() && std::isdigit(static_cast<unsigned char>(name[j]))) ++j;
      if (name.substr(j, 2) == "'(") open = j + 1;
    }
    if (open == std::string_view::npos) {
      out += name[i++];
      continue;
    }
    int depth = 0;
    size_t close = open;
    for (; close < name.size(); ++close) {
      if (name[close] == '(') ++depth;
      if (name[close] == ')' && --depth == 0) break;
    }
    if (close >= name.size()) {  // unbalanced: leave the rest as it is
      out.append(name.substr(i));
      break;
    }
    out.append(name.substr(i, open - i));
    out += close == open + 1 ? "()" : "(...)";
    i = close + 1;
  }
  return out;
}

}  // namespace

std::string FunctionBase(std::string_view name) {
  name = Trim(name);
  for (std::string_view suffix : {" const", " volatile", " &&", " &"}) {
    if (name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix) {
      name.remove_suffix(suffix.size());
    }
  }
  // The parameter list is the last balanced group, unless it is the name of
  // operator() itself (a debug name without parameters); "(anonymous
  // namespace)" at the front stays.
  if (!name.empty() && name.back() == ')') {
    int depth = 0;
    for (size_t i = name.size(); i-- > 0;) {
      if (name[i] == ')') ++depth;
      if (name[i] == '(' && --depth == 0) {
        const std::string_view before = Trim(name.substr(0, i));
        const bool call_operator = i + 2 == name.size() && before.size() >= kOperator.size() &&
                                   OperatorAt(before, before.size() - kOperator.size());
        if (i != 0 && !call_operator) name = before;
        break;
      }
    }
  }
  return ShortenLambdas(name.substr(QualifiedStart(name)));
}

StackSignature SignatureOfStack(const CrashStack& stack, const SignatureLists& lists) {
  StackSignature sig;
  const std::vector<StackFrame>& frames = stack.frames;
  size_t start = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].at_exception) {
      start = i;
      break;
    }
  }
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
  // The frames that make the signature, innermost first: generic ones, then the
  // first frame of neither kind, which ends it.
  std::vector<size_t> picked;
  for (size_t i = start; i < frames.size(); ++i) {
    const StackFrame& f = frames[i];
    if (!f.source.function.empty()) {
      const std::string name = FunctionBase(f.source.function);
      if (Matches(lists.skip, name)) continue;
      picked.push_back(i);
      if (!Matches(lists.generic, name)) break;
      continue;
    }
    // An unnamed frame of a run-time or system module never counts: its offset
    // moves with every update of the system, and the program's own frame below
    // it tells the bug. It stays among the top frames.
    if (IsSystemModule(f.module, lists)) continue;
    picked.push_back(i);
    break;
  }
  // A long run of library frames (std:: calls inlined into each other) keeps the
  // innermost, where it failed, and those nearest the frame that ends it.
  if (picked.size() > kMaxSignatureFrames) {
    picked.erase(picked.begin() + 1, picked.end() - static_cast<std::ptrdiff_t>(kMaxSignatureFrames - 1));
  }
  for (size_t i : picked) add(frames[i]);
  if (sig.frames.empty() && start < frames.size()) add(frames[start]);  // all machinery: name where it ended
  for (size_t i = start; i < frames.size() && sig.top.size() < kSignatureShownFrames; ++i) {
    sig.top.push_back(FrameText(frames[i]));
    const SourceLine& source = frames[i].source;
    sig.top_lines.push_back(source.file.empty() || source.line == 0 ? std::string()
                                                                    : source.file + ":" + std::to_string(source.line));
    const DumpModule* m = frames[i].module;
    if (m && std::find(sig.top_modules.begin(), sig.top_modules.end(), m) == sig.top_modules.end()) {
      sig.top_modules.push_back(m);
    }
  }
  return sig;
}

}  // namespace vx::report
