/*
 * Turns the facts of a crash into text and decides whether an exit code counts as one, without
 * calling the operating system. ComposeErrorLog draws on most of the helpers here: it names the
 * exception, the road and the time, then lists the stack. The remaining functions stand alone: one
 * makes a decorated C++ type name readable, and two prepare the command line and the environment
 * block for starting the sender. Nothing is kept between calls, so they may be called in any
 * order.
 */
#include "capture/crash_log.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "capture/exception_codes.h"
#include "capture/vxcapture.h"
#include "common/folder_variables.h"
#include "common/u16.h"

namespace vx::capture {
namespace {

// The digits are a minimum: 5 with 8 digits gives 0x00000005, and a longer value is never cut.
// Even 16 digits with the prefix and the NUL fit the buffer.
std::u16string Hex(uint64_t value, int digits) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
  return Ascii(text);
}

std::u16string Decimal(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value));
  return Ascii(text);
}

// "Main.exe+0x1A2B", or the bare address when no module holds it.
std::u16string Where(const std::u16string& module, uint64_t offset, int digits) {
  // Without a module, offset must be the address itself; callers have to pass the right one of the
  // two.
  return module.empty() ? Hex(offset, digits) : module + u"+" + Hex(offset, 1);
}

// Access violations and in-page errors carry the access kind and the address.
bool HasAccessParameters(const CrashFacts& f) {
  // Two parameters are required because the log reads both the first and the second once this is
  // true.
  return (f.code == 0xC0000005 || f.code == 0xC0000006) && f.parameter_count >= 2;
}

std::u16string_view AccessVerb(uint64_t kind) {
  switch (kind) {
    case 0: return u"reading";
    case 1: return u"writing";
    case 8: return u"executing";  // a data-execution-prevention fault
    default: return u"accessing";
  }
}

}  // namespace

std::optional<std::u16string_view> ExceptionName(uint32_t code) {
  if (const ExceptionCode* entry = FindExceptionCode(code)) return std::u16string_view(entry->description);
  return std::nullopt;
}

constexpr uint32_t kControlCExit = 0xC000013A;  // STATUS_CONTROL_C_EXIT

// Both top bits must be set: 0xC0000005 and 0xE06D7363 pass, while 0x80000003 and a plain 1 do
// not.
bool IsCrashExitCode(uint32_t code) { return (code & 0xC0000000u) == 0xC0000000u && code != kControlCExit; }

bool IsCrashEnd(uint32_t exit_code, bool normal_exit, bool ignore_failure_exit) {
  // Comes first so that an exception code counts even when exit() ran or failure exits are
  // ignored; those two flags only decide about other nonzero codes.
  if (IsCrashExitCode(exit_code)) return true;
  return exit_code != 0 && exit_code != kControlCExit && !normal_exit && !ignore_failure_exit;
}

std::u16string_view RoadName(Road road) {
  switch (road) {
    case Road::kUnhandledException: return u"unhandled-exception filter";
    case Road::kTerminate: return u"std::terminate handler";
    case Road::kAbort: return u"abort signal handler";
    case Road::kPureCall: return u"pure-call handler";
    case Road::kInvalidParameter: return u"C run-time invalid-parameter handler";
    case Road::kExitCode: return u"helper, from the exit code (no handler saw the crash)";
    case Road::kStackOverflow: return u"stack-overflow handler";
    case Road::kNone: break;
  }
  // Reached by kNone and by a value that is no member of the enum.
  return u"unknown";
}

std::u16string_view DumpKindName(uint32_t kind) {
  switch (kind) {
    case VX_CAPTURE_DUMP_WITH_DATA: return u"with data";
    case VX_CAPTURE_DUMP_FULL: return u"full";
    default: return u"small";
  }
}

UtcTime UtcFromFileTime(uint64_t ticks) {
  UtcTime t;
  // 10000 ticks of 100 ns make a millisecond; the rest of a tick count below that is dropped, not
  // rounded.
  uint64_t ms = ticks / 10000;
  t.millisecond = static_cast<int>(ms % 1000);
  uint64_t seconds = ms / 1000;
  t.second = static_cast<int>(seconds % 60);
  t.minute = static_cast<int>(seconds / 60 % 60);
  t.hour = static_cast<int>(seconds / 3600 % 24);
  // Days since 1601-01-01 shifted to days since 0000-03-01 (civil-from-days, proleptic Gregorian).
  int64_t z = static_cast<int64_t>(seconds / 86400) + 584694;
  // An era is 400 years, always 146097 days. For 1601-01-01 the shifted count is 584694, which
  // gives era 4 and day 306 within it.
  int64_t era = z / 146097;
  int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365, so that the last day of a leap year does not
  // spill into the next. Day 306 gives year 0 of the era.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March, which puts the leap day at the year's end, where it shifts no other
  // month. Day 306 gives (1530 + 2) / 153 = 10, January, and the next line gives day 306 - 306 + 1
  // = 1.
  int64_t mp = (5 * doy + 2) / 153;
  t.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the year that began the March before, hence the added one: 0 +
  // 1600 + 1 = 1601.
  t.year = static_cast<int>(yoe + era * 400 + (t.month <= 2 ? 1 : 0));
  return t;
}

std::u16string ComposeErrorLog(const CrashFacts& f) {
  std::u16string text;
  // Line 1: what happened, to which program.
  std::optional<std::u16string_view> name = ExceptionName(f.code);
  // A known name wins. Otherwise an exit code of 1 with no name reads "Abnormal end, exit code 1
  // (0x00000001)", and only the remaining cases are called an unhandled exception.
  if (name) {
    text += *name;
  } else if (f.road == Road::kExitCode && !IsCrashExitCode(f.code)) {
    text += u"Abnormal end, exit code " + Decimal(f.code);
  } else {
    text += u"Unhandled exception";
  }
  text += u" (" + Hex(f.code, 8) + u") in " + f.program;
  if (!f.product_version.empty()) text += u" " + f.product_version;
  text += u"\r\n";

  // Line 2 continues line 1 in the mail subject: where, and what was accessed.
  if (f.road == Road::kExitCode) {
    // Nothing ran in the process: where it failed is unknown.
    text += u" seen only as the program's exit code";
  } else {
    text += u" at ";
    text += Where(f.module, f.module.empty() ? f.address : f.module_offset, f.address_digits);
  }
  if (HasAccessParameters(f)) {
    text += u", ";
    text += AccessVerb(f.parameters[0]);
    text += u" address " + Hex(f.parameters[1], f.address_digits);
  }
  if (!f.detail.empty()) text += u", " + f.detail;
  text += u"\r\n";

  if (f.thread_id != 0) {  // 0: no thread reached the capture
    text += u"Thread: " + Decimal(f.thread_id);
    if (f.threads_crashed > 1) text += u" (first of " + Decimal(f.threads_crashed) + u" crashing threads)";
    text += u"\r\n";
  }
  UtcTime t = UtcFromFileTime(f.crash_time);
  char time[64];
  std::snprintf(time, sizeof time, "%04d-%02d-%02d %02d:%02d:%02d.%03d UTC", t.year, t.month, t.day, t.hour,
                t.minute, t.second, t.millisecond);
  text += u"Time: " + Ascii(time) + u"\r\n";
  if (!f.os.empty()) text += u"Operating system: " + f.os + u"\r\n";
  text += u"Process: " + Decimal(f.process_id) + u", caught by the ";
  text += RoadName(f.road);
  text += u"\r\n";
  if (f.parameter_count > 0 && !HasAccessParameters(f)) {
    text += u"Exception parameters:";
    // The count is taken from the exception and may exceed the four values kept here, so the
    // array's size bounds the loop as well.
    for (uint32_t i = 0; i < f.parameter_count && i < std::size(f.parameters); ++i) {
      text += u' ';
      text += Hex(f.parameters[i], 1);
    }
    text += u"\r\n";
  }
  if (!f.dump.empty()) text += u"Dump: " + f.dump + u"\r\n";

  // The reason is given when there is one; with neither frames nor a reason the log just ends
  // here.
  if (f.stack.empty()) {
    if (!f.stack_failure.empty()) text += u"Stack: not walked, " + f.stack_failure + u"\r\n";
    return text;
  }
  text += u"Stack of the crashing thread:\r\n";
  const size_t listed = f.stack.size() < kLogStackLines ? f.stack.size() : kLogStackLines;
  for (size_t i = 0; i < listed; ++i) {
    text += u"  ";
    text += Where(f.stack[i].module, f.stack[i].offset, f.address_digits);
    text += u"\r\n";
  }
  // With 40 frames, 32 are listed and this line says "... 8 more frames".
  if (listed < f.stack.size()) {
    text += u"  ... " + Decimal(f.stack.size() - listed) + u" more frames\r\n";
  }
  return text;
}

std::string MsvcTypeName(std::string_view decorated) {
  // ".?A" then V (class), U (struct), W4 (enum); the names innermost first, each
  // closed by '@', the list closed by another '@'.
  std::string_view rest = decorated;
  if (rest.substr(0, 4) == ".?AV" || rest.substr(0, 4) == ".?AU") {
    rest.remove_prefix(4);
  } else if (rest.substr(0, 5) == ".?AW4") {
    rest.remove_prefix(5);
  } else {
    return std::string(decorated);
  }
  std::vector<std::string_view> parts;
  // For ".?AVruntime_error@std@@" the loop takes "runtime_error", then "std", and stops at the '@'
  // that closes the list.
  while (!rest.empty() && rest.front() != '@') {
    const size_t at = rest.find('@');
    if (at == std::string_view::npos) return std::string(decorated);
    std::string_view part = rest.substr(0, at);
    if (part.empty() || part.find_first_of("?$") != std::string_view::npos) {
      // An unnamed namespace is spelled "?A0x" with more characters behind it, and the whole part
      // is replaced. Any other part with '?' or '$' gives the decorated name back unchanged, as a
      // half-read name would mislead.
      if (part.substr(0, 4) != "?A0x") return std::string(decorated);  // templates and other forms
      part = "`anonymous namespace'";
    }
    parts.push_back(part);
    rest.remove_prefix(at + 1);
  }
  // Exactly the closing '@' must be left. A missing one, or text behind it, means a form that is
  // not understood here.
  if (parts.empty() || rest != "@") return std::string(decorated);
  std::string name;
  // Read backwards to put the outermost scope first: "std", then "runtime_error".
  for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
    if (!name.empty()) name += "::";
    name += *part;
  }
  return name;
}

// Two arguments select the pointer-and-length overload, so this does not call itself.
bool IsBareFileName(std::u16string_view name) { return IsBareFileName(name.data(), name.size()); }

// The path is quoted always, the program only when it holds a space or tab, so "My App.exe" stays
// one argument. Neither text is escaped, so a quote within one would break the line apart.
std::u16string SenderCommandLine(std::u16string_view sender_path, std::u16string_view program, bool silent) {
  std::u16string line = u"\"";
  line += sender_path;
  line += u"\" ";
  bool quote = program.find_first_of(u" \t") != std::u16string_view::npos;
  if (quote) line += u'"';
  line += program;
  if (quote) line += u'"';
  if (silent) line += u" SILENT";
  return line;
}

namespace {

char16_t UpperAscii(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

// The name of a NAME=VALUE text; Windows's per-drive entries ("=C:=C:\\") start with '='.
std::u16string_view VariableName(std::u16string_view entry) {
  // The search starts at the second character, so "=C:=C:\" has the name "=C:" and not an empty
  // one. A text without a further '=' is its own name.
  return entry.substr(0, entry.find(u'=', entry.empty() ? 0 : 1));
}

// Folding to upper case matters for characters between the two cases: '_' sorts after the letters
// this way and would sort before them in lower case. Letters outside ASCII compare by their code
// units, without folding.
bool NameLess(std::u16string_view a, std::u16string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char16_t x, char16_t y) { return UpperAscii(x) < UpperAscii(y); });
}

bool NameEquals(std::u16string_view a, std::u16string_view b) { return !NameLess(a, b) && !NameLess(b, a); }

}  // namespace

std::u16string SenderEnvironment(std::u16string_view inherited, const SenderFolders& folders) {
  const std::pair<std::u16string_view, std::u16string_view> ours[] = {
      {kProgramFolderVariable, folders.program},
      {kLogFolderVariable, folders.log},
      {kSettingsFolderVariable, folders.settings},
  };
  std::vector<std::u16string> entries;
  // For "A=1", zero, "B=2", zero, zero the starts are 0, 4 and 8, and the empty text at 8 ends the
  // loop.
  for (size_t start = 0; start < inherited.size();) {
    size_t end = inherited.find(u'\0', start);
    // A block whose last text lacks its zero is still taken up to the end.
    if (end == std::u16string_view::npos) end = inherited.size();
    const std::u16string_view entry = inherited.substr(start, end - start);
    if (entry.empty()) break;  // the block's end
    start = end + 1;
    // Every inherited text with one of our names is dropped, in whatever case it is spelled, so
    // the sender finds just the value added below.
    const bool replaced = std::any_of(std::begin(ours), std::end(ours),
                                      [&](const auto& our) { return NameEquals(VariableName(entry), our.first); });
    if (!replaced) entries.emplace_back(entry);
  }
  // Added even when the folder is empty, which leaves "NAME=" rather than no entry.
  for (const auto& [name, value] : ours) entries.push_back(std::u16string(name) + u"=" + std::u16string(value));
  // Sorted after ours are appended, so they land in their place among the others; texts with equal
  // names keep their order.
  std::stable_sort(entries.begin(), entries.end(), [](const std::u16string& a, const std::u16string& b) {
    return NameLess(VariableName(a), VariableName(b));
  });
  std::u16string block;
  for (const std::u16string& entry : entries) {
    block += entry;
    block += u'\0';
  }
  // The last text's own zero and this one form the double zero that ends the block.
  block += u'\0';
  return block;
}

}  // namespace vx::capture
