/*
 * Checks the text and decision functions of the crash log without any real crash. Most tests start
 * from the facts AccessViolation returns, change a few fields, pass them to ComposeErrorLog and
 * let Lines cut the result into lines to compare by index. An optional line that appears or
 * vanishes therefore moves the lines after it. The remaining tests feed tables of inputs to the
 * exit-code rules, code names, time conversion, file name check, sender command line and
 * environment, and type name reader. No state is shared between tests.
 */
#include "capture/crash_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture/vxcapture.h"
#include "common/u16.h"

namespace vx::capture {
namespace {

// Expected texts are narrow literals, so UTF-16 results are converted before a comparison, which
// also keeps failure messages readable.
std::string Utf8(std::u16string_view text) { return ToUtf8(text); }

// Splits at CR LF and drops the line ends. Empty text gives no lines and passes the check at the
// end.
std::vector<std::string> Lines(const std::u16string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find(u"\r\n", start)) != std::u16string::npos; start = end + 2) {
    lines.push_back(Utf8(text.substr(start, end - start)));
  }
  // After the loop, start stands just past the last CR LF, so anything left over is an unfinished
  // line. It is not returned, and this check fails for it without stopping the test.
  EXPECT_EQ(start, text.size()) << "the text ends with a line end";
  return lines;
}

// What the sender makes of the first two lines: joined, trailing blanks removed.
std::string Subject(const std::vector<std::string>& lines) {
  // Only trailing blanks go. The leading blank of the second line must survive, because it alone
  // separates "8.2.0.1417" from "at Main.exe" in the joined subject.
  auto trim = [](std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
    return s;
  };
  // at() throws when a line is missing, so the test fails instead of reading past the vector.
  return trim(lines.at(0)) + trim(lines.at(1));
}

// A complete set of facts for a write to a null address. Fields not set here keep their defaults,
// which the first test relies on: 16 address digits, the unhandled-exception filter as the road,
// one crashing thread and no stack block.
CrashFacts AccessViolation() {
  CrashFacts f;
  f.program = u"Main.exe";
  f.product_version = u"8.2.0.1417";
  f.code = 0xC0000005;
  // Address minus module_offset gives the module base: 0x140001A2B - 0x1A2B = 0x140000000. The log
  // shows the module and offset instead of this address as long as module is set.
  f.address = 0x140001A2B;
  f.module = u"Main.exe";
  f.module_offset = 0x1A2B;
  // An access violation carries two parameters: the kind of access (1 is a write) and the address
  // that was touched.
  f.parameter_count = 2;
  f.parameters[0] = 1;
  f.parameters[1] = 0;
  f.process_id = 32;
  f.thread_id = 36;
  // Counted in 100 ns ticks since 1601. The last seven digits are the fraction of a second:
  // 1230000 ticks are 0.123 s.
  f.crash_time = 134419266651230000;  // 2026-12-16 20:31:05.123 UTC
  f.os = u"Windows 10.0.19045 (x64)";
  f.dump = u"VXCrash.dmp, small, 212992 bytes";
  return f;
}

TEST(CrashLog, AccessViolationReadsAsOneSentenceInTheSubject) {
  std::vector<std::string> lines = Lines(ComposeErrorLog(AccessViolation()));
  // Fatal on a wrong count, because the checks below index up to lines[6].
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "Access violation (0xC0000005) in Main.exe 8.2.0.1417");
  EXPECT_EQ(lines[1], " at Main.exe+0x1A2B, writing address 0x0000000000000000");
  EXPECT_EQ(Subject(lines),
            "Access violation (0xC0000005) in Main.exe 8.2.0.1417 at Main.exe+0x1A2B, writing address "
            "0x0000000000000000");
  EXPECT_EQ(lines[2], "Thread: 36");
  EXPECT_EQ(lines[3], "Time: 2026-12-16 20:31:05.123 UTC");
  EXPECT_EQ(lines[4], "Operating system: Windows 10.0.19045 (x64)");
  EXPECT_EQ(lines[5], "Process: 32, caught by the unhandled-exception filter");
  EXPECT_EQ(lines[6], "Dump: VXCrash.dmp, small, 212992 bytes");
}

// The second parameter is printed in address_digits hex digits: 0xDEADBEEF gets eight leading
// zeros at 16 digits and none at 8.
TEST(CrashLog, AccessKindsAndAddressWidth) {
  struct Case {
    // 0 is a read, 1 a write and 8 an execution. 3 stands for a kind with no wording of its own,
    // which must fall back to "accessing".
    uint64_t kind;
    int digits;
    const char* line;
  } cases[] = {
      {0, 16, " at Main.exe+0x1A2B, reading address 0x00000000DEADBEEF"},
      {1, 8, " at Main.exe+0x1A2B, writing address 0xDEADBEEF"},
      {8, 16, " at Main.exe+0x1A2B, executing address 0x00000000DEADBEEF"},
      {3, 8, " at Main.exe+0x1A2B, accessing address 0xDEADBEEF"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so no case sees the values of the one before.
    CrashFacts f = AccessViolation();
    f.parameters[0] = c.kind;
    f.parameters[1] = 0xDEADBEEF;
    f.address_digits = c.digits;
    EXPECT_EQ(Lines(ComposeErrorLog(f))[1], c.line) << c.kind;
  }
}

// With no module the absolute address is printed, padded to 16 digits. With no version the first
// line ends at the program name. The parameters of a code other than an access violation get their
// own line, unpadded, before the dump line, which moves from index 6 to 7.
TEST(CrashLog, AddressOutsideAnyModuleAndAnUnknownCode) {
  CrashFacts f = AccessViolation();
  f.code = 0xE0001234;
  f.module.clear();
  f.address = 0x7FF6000012;
  f.product_version.clear();
  f.parameter_count = 3;
  f.parameters[0] = 0x10;
  f.parameters[1] = 0;
  f.parameters[2] = 0xABC;
  std::vector<std::string> lines = Lines(ComposeErrorLog(f));
  EXPECT_EQ(lines[0], "Unhandled exception (0xE0001234) in Main.exe");
  EXPECT_EQ(lines[1], " at 0x0000007FF6000012");
  EXPECT_EQ(lines[6], "Exception parameters: 0x10 0x0 0xABC");
  EXPECT_EQ(lines[7], "Dump: VXCrash.dmp, small, 212992 bytes");
}

// A terminate has no exception parameters, so the detail text takes the place of the access
// wording after the comma. No parameter line appears either, and the dump line stays at index 6.
TEST(CrashLog, RoadsWithoutStructuredExceptionsAndSeveralThreads) {
  CrashFacts f = AccessViolation();
  f.code = VX_CAPTURE_CODE_TERMINATE;
  f.road = Road::kTerminate;
  f.parameter_count = 0;
  // Any count above one should add the note in brackets to the thread line; the thread named is
  // the first that crashed.
  f.threads_crashed = 2;
  f.detail = u"uncaught std::runtime_error";
  f.dump = u"not written, error 5: Access is denied.";
  std::vector<std::string> lines = Lines(ComposeErrorLog(f));
  EXPECT_EQ(lines[0], "std::terminate called (0xE0565801) in Main.exe 8.2.0.1417");
  EXPECT_EQ(lines[1], " at Main.exe+0x1A2B, uncaught std::runtime_error");
  EXPECT_EQ(lines[2], "Thread: 36 (first of 2 crashing threads)");
  EXPECT_EQ(lines[5], "Process: 32, caught by the std::terminate handler");
  EXPECT_EQ(lines[6], "Dump: not written, error 5: Access is denied.");
}

// The stack block follows the facts: every frame up to the cap, then how many were left out.
TEST(CrashLog, StackBlockAfterTheFacts) {
  // Each frame's offset is 0x1000 plus its index, so the last listed offset tells how many frames
  // were listed.
  auto frames = [](size_t count) {
    std::vector<StackLine> stack;
    for (size_t i = 0; i < count; ++i) stack.push_back({u"Main.exe", 0x1000 + i});
    return stack;
  };
  struct Case {
    const char* name;
    std::vector<StackLine> stack;
    const char16_t* failure;
    int digits;
    std::vector<std::string> block;  // the lines after "Dump: "
  } cases[] = {
      {"mixed modules and a frame outside any",
       {{u"Main.exe", 0x1A2B}, {u"msvcrt.dll", 0x14A19}, {u"", 0x7FF612340000}, {u"ntdll.dll", 0x0}},
       u"",
       16,
       {"Stack of the crashing thread:", "  Main.exe+0x1A2B", "  msvcrt.dll+0x14A19", "  0x00007FF612340000",
        "  ntdll.dll+0x0"}},
      {"an address outside any module in a 32-bit process", {{u"", 0x401000}}, u"", 8,
       {"Stack of the crashing thread:", "  0x00401000"}},
      {"no stack and no reason: no block", {}, u"", 16, {}},
      {"no stack, with the reason", {}, u"the thread's context could not be read", 16,
       {"Stack: not walked, the thread's context could not be read"}},
  };
  for (const Case& c : cases) {
    CrashFacts f = AccessViolation();
    f.stack = c.stack;
    f.stack_failure = c.failure;
    f.address_digits = c.digits;
    std::vector<std::string> lines = Lines(ComposeErrorLog(f));
    // Guards both lines[6] and the begin() + 7 below, which would pass the end of a shorter
    // vector.
    ASSERT_GE(lines.size(), 7u) << c.name;
    EXPECT_EQ(lines[6], "Dump: VXCrash.dmp, small, 212992 bytes") << c.name;
    // Compares all that follows the dump line at once, so a surplus line fails as well as a
    // missing one. A case without a block expects nothing there.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 7, lines.end()), c.block) << c.name;
  }

  // One below the cap, at it, one above and far above. The expected offsets fix kLogStackLines at
  // 32: a full list ends with index 31, 0x101F, and 500 frames leave 500 - 32 = 468 unlisted.
  struct Cap {
    size_t frames;
    size_t listed;
    std::string last_frame;
    std::string more;  // the line after the frames, "" when none
  } caps[] = {
      {kLogStackLines - 1, kLogStackLines - 1, "  Main.exe+0x101E", ""},
      {kLogStackLines, kLogStackLines, "  Main.exe+0x101F", ""},
      {kLogStackLines + 1, kLogStackLines, "  Main.exe+0x101F", "  ... 1 more frames"},
      {500, kLogStackLines, "  Main.exe+0x101F", "  ... 468 more frames"},
  };
  for (const Cap& c : caps) {
    CrashFacts f = AccessViolation();
    f.stack = frames(c.frames);
    std::vector<std::string> lines = Lines(ComposeErrorLog(f));
    // Seven lines of facts plus the heading.
    const size_t first = 8;  // after the facts and the block's heading
    // For 500 frames this is 8 + 32 + 1 = 41 lines; the last term counts the "more frames" line
    // only when one is expected.
    ASSERT_EQ(lines.size(), first + c.listed + (c.more.empty() ? 0 : 1)) << c.frames;
    EXPECT_EQ(lines[first], "  Main.exe+0x1000") << c.frames;
    EXPECT_EQ(lines[first + c.listed - 1], c.last_frame) << c.frames;
    if (!c.more.empty()) {
      EXPECT_EQ(lines.back(), c.more) << c.frames;
    }
  }
}

// The facts as the helper has them when no handler ran: no address, module, parameters or thread.
// A thread_id of 0 leaves out the thread line, so there are six lines and the time moves up to
// index 2.
TEST(CrashLog, CrashSeenOnlyInTheExitCode) {
  CrashFacts f = AccessViolation();
  f.code = 0xC0000409;
  f.road = Road::kExitCode;
  f.address = 0;
  f.module.clear();
  f.parameter_count = 0;
  f.thread_id = 0;
  f.dump = u"not written, the program had ended before any handler saw the crash";
  std::vector<std::string> lines = Lines(ComposeErrorLog(f));
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(Subject(lines), "Stack buffer overrun (fail fast) (0xC0000409) in Main.exe 8.2.0.1417 seen only as the program's exit code");
  EXPECT_EQ(lines[1], " seen only as the program's exit code");
  EXPECT_EQ(lines[2], "Time: 2026-12-16 20:31:05.123 UTC");
  EXPECT_EQ(lines[4], "Process: 32, caught by the helper, from the exit code (no handler saw the crash)");
  EXPECT_EQ(lines[5], "Dump: not written, the program had ended before any handler saw the crash");
}

// A code such as 0x80000003 is a known exception code in the table of names, yet as an exit code
// it counts only as a failure, not as a crash. 0xC000013A counts as neither, although it lies in
// the same range as the crash codes.
TEST(CrashLog, ExitCodesOfCrashes) {
  struct Case {
    uint32_t code;
    bool crash;       // an exception code
    bool unexpected;  // reported when the program ended while installed, without exit()
  } cases[] = {
      {0xC0000409, true, true},  {0xC0000374, true, true},  {0xC0000005, true, true},
      {0xE06D7363, true, true},  {0xC000013A, false, false}, {0, false, false},
      {1, false, true},          {3, false, true},           {0x40000015, false, true},
      {0x80000003, false, true}, {0x7FFFFFFF, false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsCrashExitCode(c.code), c.crash) << std::hex << c.code;
    // The two flags are whether the program called exit() and whether failure codes are to be
    // ignored. With both false, failure codes such as 1 and 3 count too.
    EXPECT_EQ(IsCrashEnd(c.code, false, false), c.unexpected) << std::hex << c.code;
    // After exit(), or with the road turned off, only exception codes count.
    EXPECT_EQ(IsCrashEnd(c.code, true, false), c.crash) << std::hex << c.code;
    EXPECT_EQ(IsCrashEnd(c.code, false, true), c.crash) << std::hex << c.code;
  }
}

// An exit code without a name is given in decimal and in hex, not as an "Unhandled exception". The
// address is left set on purpose of the case: on this road the second line must not show it.
TEST(CrashLog, FailureExitCodeSeenOnlyInTheExitCode) {
  CrashFacts f = AccessViolation();
  f.code = 1;
  f.road = Road::kExitCode;
  f.module.clear();
  f.parameter_count = 0;
  f.thread_id = 0;
  const std::vector<std::string> lines = Lines(ComposeErrorLog(f));
  EXPECT_EQ(Subject(lines), "Abnormal end, exit code 1 (0x00000001) in Main.exe 8.2.0.1417 seen only as the program's exit code");
}

TEST(CrashLog, NamesOfCodes) {
  struct Case {
    uint32_t code;
    const char* name;
  } cases[] = {
      {0xC0000005, "Access violation"},         {0xC00000FD, "Stack overflow"},
      {0xC0000094, "Integer division by zero"}, {0xC000001D, "Illegal instruction"},
      {0xC0000096, "Privileged instruction"},   {0xC0000374, "Heap corruption"},
      {VX_CAPTURE_CODE_ABORT, "abort() called"}, {VX_CAPTURE_CODE_PURE_CALL, "Pure virtual function called"},
      {VX_CAPTURE_CODE_INVALID_PARAMETER, "Invalid parameter passed to the C run-time"},
  };
  for (const Case& c : cases) {
    // Fatal, because the next line dereferences the optional.
    ASSERT_TRUE(ExceptionName(c.code).has_value()) << std::hex << c.code;
    EXPECT_EQ(Utf8(*ExceptionName(c.code)), c.name);
  }
  EXPECT_FALSE(ExceptionName(0).has_value());
  // Next to the known 0xC0000005, so it shows that only exact codes have a name.
  EXPECT_FALSE(ExceptionName(0xC0000004).has_value());
}

// The cases cover the zero point, the last millisecond of 1601 (365 days of ticks less 10000), the
// Unix epoch, the leap day of 2000 and the first of March in 2100, a century year without a leap
// day.
TEST(CrashLog, UtcFromFileTime) {
  struct Case {
    uint64_t ticks;
    UtcTime expected;
  } cases[] = {
      {0, {1601, 1, 1, 0, 0, 0, 0}},
      {315359999990000, {1601, 12, 31, 23, 59, 59, 999}},
      {116444736000000000, {1970, 1, 1, 0, 0, 0, 0}},
      {125963012967890000, {2000, 2, 29, 12, 34, 56, 789}},
      {157520160000000000, {2100, 3, 1, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    UtcTime t = UtcFromFileTime(c.ticks);
    // Compared as vectors, so that a failure prints all seven numbers.
    EXPECT_EQ(std::vector<int>({t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisecond}),
              std::vector<int>({c.expected.year, c.expected.month, c.expected.day, c.expected.hour,
                                c.expected.minute, c.expected.second, c.expected.millisecond}))
        << c.ticks;
  }
}

TEST(CrashLog, BareFileNames) {
  // Near misses that must pass: dots followed by a letter, a name that merely begins with CON,
  // "con" after the first dot, and COM with two digits.
  for (const char16_t* good : {u"Main.exe", u"Corvane Studio.exe", u"a", u"Trace.log", u"..x", u"CONSOLE.exe",
                               u"my.con.exe", u"COM10"}) {
    EXPECT_TRUE(IsBareFileName(good)) << Utf8(good);
  }
  // Refused are empty names, paths and drives, a quote that would end a quoted argument, control
  // characters, wildcards and pipes, names of only dots and blanks, and device names in any case,
  // even with a blank or an extension after them.
  for (const char16_t* bad : {u"", u".", u"..", u"..\\Main.exe", u"C:Main.exe", u"sub/Main.exe",
                              u"Main.exe\" /evil", u"a\tb", u"*.exe", u"a|b", u"CON", u"nul .txt", u"  ", u". .",
                              u"COM1.log", u"conout$"}) {
    EXPECT_FALSE(IsBareFileName(bad)) << Utf8(bad);
  }
}

// The sender's path is quoted in each case, the program name only when it contains a blank, and
// SILENT follows as a last word when asked for.
TEST(CrashLog, SenderCommandLine) {
  EXPECT_EQ(Utf8(SenderCommandLine(u"C:\\Program Files\\Corvane\\VXCrashReport.exe", u"Main.exe", false)),
            "\"C:\\Program Files\\Corvane\\VXCrashReport.exe\" Main.exe");
  EXPECT_EQ(Utf8(SenderCommandLine(u"C:\\P\\VXCrashReport.exe", u"Main.exe", true)),
            "\"C:\\P\\VXCrashReport.exe\" Main.exe SILENT");
  EXPECT_EQ(Utf8(SenderCommandLine(u"C:\\P\\VXCrashReport.exe", u"Corvane Studio.exe", true)),
            "\"C:\\P\\VXCrashReport.exe\" \"Corvane Studio.exe\" SILENT");
}

// The block as its NAME=VALUE texts, in order; "!" marks a block without its final zero.
std::vector<std::string> Entries(const std::u16string& block) {
  std::vector<std::string> entries;
  size_t start = 0;
  while (start < block.size() && block[start] != u'\0') {
    // Each text ends with its own zero. Without one the block was cut inside an entry, and the
    // result is "!" alone.
    const size_t end = block.find(u'\0', start);
    if (end == std::u16string::npos) return {"!"};
    entries.push_back(Utf8(block.substr(start, end - start)));
    start = end + 1;
  }
  // The loop stops at the closing zero, which must be the last character. A missing one, as in an
  // empty block, or anything after it adds "!".
  if (start + 1 != block.size()) entries.push_back("!");
  return entries;
}

// A literal with its inner zeros (without the compiler's own final one).
template <size_t N>
std::u16string Block(const char16_t (&text)[N]) {
  // The length is passed because construction from the pointer alone would stop at the first inner
  // zero. For u"\0", N is 2 and the result is one zero.
  return std::u16string(text, N - 1);
}

TEST(CrashLog, SenderEnvironmentCarriesTheConfiguredFolders) {
  // The middle folder is the log folder; the first and last are the same, as when the helper
  // starts the sender.
  const SenderFolders folders{u"C:\\App\\", u"D:\\Logs\\", u"C:\\App\\"};
  struct Case {
    const char* what;
    std::u16string inherited;
    std::vector<std::string> expected;
  } cases[] = {
      {"an empty environment", Block(u"\0"),
       {"VX_LOG_FOLDER=D:\\Logs\\", "VX_PROGRAM_FOLDER=C:\\App\\", "VX_SETTINGS_FOLDER=C:\\App\\"}},
      // The program's own values (any case of the name) never redirect the sender.
      {"the program's values replaced",
       Block(u"=C:=C:\\work\0Path=C:\\bin\0vx_log_folder=E:\\elsewhere\0VX_SETTINGS_FOLDER=F:\\x\0"
             u"VX_LOG_FOLDER_OLD=1\0\0"),
       {"=C:=C:\\work", "Path=C:\\bin", "VX_LOG_FOLDER=D:\\Logs\\", "VX_LOG_FOLDER_OLD=1",
        "VX_PROGRAM_FOLDER=C:\\App\\", "VX_SETTINGS_FOLDER=C:\\App\\"}},
      // A block cut without its final zeros still gives a whole block.
      {"a block without its end", Block(u"TEMP=C:\\t"),
       {"TEMP=C:\\t", "VX_LOG_FOLDER=D:\\Logs\\", "VX_PROGRAM_FOLDER=C:\\App\\",
        "VX_SETTINGS_FOLDER=C:\\App\\"}},
  };
  for (const Case& c : cases) {
    // Order counts here: entries are expected sorted by name, with VX_LOG_FOLDER before
    // VX_LOG_FOLDER_OLD. The latter is kept, since only whole names are replaced.
    EXPECT_EQ(Entries(SenderEnvironment(c.inherited, folders)), c.expected) << c.what;
  }
}

// Decorated names list the innermost scope first, so the parts come out reversed: Inner@Outer@app
// becomes app::Outer::Inner. Whatever the reader can't take apart, such as a template or a cut
// name, must come back unchanged.
TEST(MsvcTypeName, ReadsClassStructAndEnumNamesAndKeepsTheRest) {
  struct Case {
    const char* decorated;
    const char* readable;
  };
  const Case cases[] = {
      {".?AVruntime_error@std@@", "std::runtime_error"},
      {".?AUProjectDamaged@@", "ProjectDamaged"},
      {".?AUProjectDamaged@?A0xB4680EC3@@", "`anonymous namespace'::ProjectDamaged"},
      {".?AVInner@Outer@app@@", "app::Outer::Inner"},
      {".?AW4Code@net@@", "net::Code"},
      {".H", ".H"},                                             // int: no class name
      {".?AV?$vector@HV?$allocator@H@std@@@std@@", ".?AV?$vector@HV?$allocator@H@std@@@std@@"},  // a template
      {".?AVcut@std", ".?AVcut@std"},                           // no closing '@'
      {".?AV@@", ".?AV@@"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(MsvcTypeName(c.decorated), c.readable) << c.decorated;
}

}  // namespace
}  // namespace vx::capture
