// Crash signatures: the lists file, name matching, which frames a signature
// keeps for each kind of crash with and without symbols, and symbol files of a
// store naming and unwinding a synthetic dump end to end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "common/u16.h"
#include "report/cli.h"
#include "report/dump_builder.h"
#include "report/report_test_util.h"
#include "report/signature.h"
#include "report/store_symbols.h"
#include "common/windows1252.h"

namespace vx::report {
namespace {

namespace fs = std::filesystem;

// Checks a few entries of the built-in lists that the signature cases below lean on, then how the
// parser reports and tidies lines.
TEST(SignatureLists, BuiltInListsReadAndBadLinesAreNamed) {
  SignatureLists lists;
  std::string error;
  // DefaultSignatureLists drops the parser's result and error, so this assertion is what reports a
  // bad line in the built-in text.
  ASSERT_TRUE(AddSignatureLists(BuiltInSignatureLists(), &lists, &error)) << error;
  EXPECT_NE(std::find(lists.skip.begin(), lists.skip.end(), "abort"), lists.skip.end());
  EXPECT_NE(std::find(lists.generic.begin(), lists.generic.end(), "memcpy"), lists.generic.end());
  EXPECT_NE(std::find(lists.generic.begin(), lists.generic.end(), "std::*"), lists.generic.end());
  // Run-time names are stored in lower case, because IsSystemModule lowers a module's file name
  // before it looks it up.
  EXPECT_NE(std::find(lists.runtime.begin(), lists.runtime.end(), u"msvcrt.dll"), lists.runtime.end());
  // The 32-bit run-times' names: stdcall decoration, frame-based exception handlers.
  for (const char* name : {"RaiseException@16", "_CxxThrowException@8", "_except_handler4_common", "abort"}) {
    // The name goes through FunctionBase first, as it does in SignatureOfStack, so a pattern has
    // to match the reduced form. A decoration such as "@16" has no parentheses and survives the
    // reduction.
    EXPECT_TRUE(std::any_of(lists.skip.begin(), lists.skip.end(),
                            [&](const std::string& p) { return GlobMatch(p, FunctionBase(name)); }))
        << name;
  }

  // The first text has a kind but no value. The second shows that comments and blank lines count
  // towards the line number, so the message leads to the right line of the file.
  const struct {
    const char* text;
    const char* error;
  } bad[] = {
      {"skip\n", "line 1: a kind and a value expected"},
      {"# fine\n\nkeep memcpy\n", "line 3: unknown kind \"keep\" (skip, generic, runtime)"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    SignatureLists l;
    std::string e;
    EXPECT_FALSE(AddSignatureLists(c.text, &l, &e));
    // rfind from position 0 can match at the start alone, so this is a prefix test.
    EXPECT_EQ(e.rfind(c.error, 0), 0u) << e;
  }
  SignatureLists l;
  // Windows line ends, indents and doubled spaces are trimmed away. A run-time value is folded to
  // lower case, while a function pattern keeps its case, since function names are compared
  // exactly.
  ASSERT_TRUE(AddSignatureLists("runtime MyRuntime.DLL\r\n  generic  log_*  \n", &l, &error));
  EXPECT_EQ(l.runtime, std::vector<std::u16string>{u"myruntime.dll"});
  EXPECT_EQ(l.generic, std::vector<std::string>{"log_*"});
}

TEST(SignatureLists, PatternsAndFunctionNames) {
  // "*" matches the empty text because trailing stars are skipped once the text is used up.
  // "a*b*c" fails on "axxbyy" because the text ends while the pattern's c is still waiting.
  const struct {
    const char* pattern;
    const char* text;
    bool match;
  } globs[] = {
      {"abort", "abort", true},          {"abort", "abort2", false},     {"operator new*", "operator new[]", true},
      {"*::OnPureCall", "a::b::OnPureCall", true}, {"a?c", "abc", true}, {"a?c", "ac", false},
      {"*", "", true},                   {"a*b*c", "axxbyyc", true},     {"a*b*c", "axxbyy", false},
      {"", "x", false},
  };
  for (const auto& g : globs) EXPECT_EQ(GlobMatch(g.pattern, g.text), g.match) << g.pattern << " " << g.text;
  // Each row pins one step of the reduction. For "std::function<void (int)>::operator()(int)
  // const" the " const" goes first, then the last balanced group "(int)"; the "()" before it
  // belongs to the operator's name and stays. The space in "<void (int)>" lies inside brackets, so
  // it is not taken for the end of a return type.
  const struct {
    const char* name;
    const char* base;
  } names[] = {
      {"run_step(int)", "run_step"},
      {"Widget::Draw(Canvas&) const", "Widget::Draw"},
      {"(anonymous namespace)::OnAbortSignal(int)", "(anonymous namespace)::OnAbortSignal"},
      {"std::function<void (int)>::operator()(int) const", "std::function<void (int)>::operator()"},
      {"memcpy", "memcpy"},
      {"(broken", "(broken"},
      // Lambdas keep their whole scope; only the lambda's own parameters shorten.
      {"main::{lambda()#1}::operator()() const", "main::{lambda()#1}::operator()"},
      {"main::{lambda(int*)#2}::operator()(int*) const", "main::{lambda(...)#2}::operator()"},
      {"wmain::{lambda(std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > const*)#3}"
       "::operator()(std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > const*) const",
       "wmain::{lambda(...)#3}::operator()"},
      {"main::'lambda0'(int*)::operator()(int*) const", "main::'lambda0'(...)::operator()"},
      {"ns::run(int)::{lambda()#1}::operator()() const", "ns::run(int)::{lambda()#1}::operator()"},
      // A debug name without parameters: operator() is the name, not a list.
      {"operator()", "operator()"},
      {"main::{lambda(int*)#1}::operator()", "main::{lambda(...)#1}::operator()"},
      // Return types of function templates go; an operator's name keeps its spaces.
      {"void std::__sort<int*, __gnu_cxx::__ops::_Iter_less_iter>(int*, int*)",
       "std::__sort<int*, __gnu_cxx::__ops::_Iter_less_iter>"},
      {"unsigned long long Pool<Widget>::take<int>(int)", "Pool<Widget>::take<int>"},
      {"operator new(unsigned long long)", "operator new"},
      {"std::basic_ostream<char>& std::operator<< <std::char_traits<char> >(std::basic_ostream<char>&, char const*)",
       "std::operator<< <std::char_traits<char> >"},
      {"Widget::operator bool() const", "Widget::operator bool"},
      // Microsoft's special names keep their spaces; a lambda's quotes stay apart from them.
      {"`anonymous namespace'::AbortSiteA", "`anonymous namespace'::AbortSiteA"},
      {"int `anonymous namespace'::Divide(int)", "`anonymous namespace'::Divide"},
      {"`anonymous namespace'::Base::`scalar deleting dtor'(unsigned int)",
       "`anonymous namespace'::Base::`scalar deleting dtor'"},
      {"{lambda(int", "{lambda(int"},
  };
  // The two broken names check that unbalanced brackets come back unchanged instead of losing
  // their tail.
  for (const auto& n : names) EXPECT_EQ(FunctionBase(n.name), n.base) << n.name;
}

// Frames for the table below: "M!name" (named), "M+off" (unnamed), '@' first marks
// the frame at the exception address, '~' first an inlined call.
class Modules {
 public:
  Modules() {
    // The executable appears under two spellings so that a test can show that keys ignore the case
    // of module names. The other paths cover a plugin beside the program and modules of the
    // Windows folder, one of them with capitals in its path.
    const char16_t* paths[] = {u"C:\\app\\Main.exe", u"C:\\APP\\MAIN.EXE", u"C:\\app\\Plugin.dll",
                               u"C:\\windows\\system32\\msvcrt.dll", u"C:\\windows\\system32\\ntdll.dll",
                               u"C:\\Windows\\System32\\user32.dll"};
    uint64_t base = 0x140000000;
    for (const char16_t* path : paths) {
      DumpModule m;
      m.path = path;
      m.base = base;
      m.size = 0x100000;
      // Each base is one image size above the last, so the address ranges touch but never overlap:
      // 0x140000000, 0x140100000 and so on.
      base += 0x100000;
      // The map's keys are case-sensitive, so "Main.exe" and "MAIN.EXE" remain two modules.
      modules_[ToUtf8(m.FileName())] = m;
    }
  }
  // A module name mistyped in a table throws here. The frames keep the returned pointer, so the
  // Modules object has to outlive the stacks built from it and their signatures.
  const DumpModule* Find(const std::string& name) const { return &modules_.at(name); }

 private:
  std::map<std::string, DumpModule> modules_;
};

CrashStack Stack(const Modules& m, const std::vector<std::string>& spec) {
  CrashStack s;
  for (size_t i = 0; i < spec.size(); ++i) {
    std::string t = spec[i];
    StackFrame f;
    f.number = i;
    // The comma joins both actions under the one condition. The '@' is taken off before the '~' is
    // looked for, so a frame with both marks has to be written "@~".
    if (t[0] == '@') f.at_exception = true, t.erase(0, 1);
    if (t[0] == '~') f.inlined = true, t.erase(0, 1);
    const size_t bang = t.find('!'), plus = t.find('+');
    // npos is the largest size_t, so min picks whichever separator is present, and the earlier one
    // if a function name holds a '+'.
    f.module = m.Find(t.substr(0, std::min(bang, plus)));
    if (bang != std::string::npos) {
      f.source.function = t.substr(bang + 1);
      // A named frame still needs some offset; this one differs from frame to frame and does not
      // enter the signature's text or key.
      f.offset = 0x1000 + i;
    } else {
      // Base 16 accepts the "0x" prefix the tables use.
      f.offset = std::stoull(t.substr(plus + 1), nullptr, 16);
    }
    f.pc = f.module->base + f.offset;
    s.frames.push_back(f);
  }
  return s;
}

TEST(Signature, FramesThatTellBugsApart) {
  const Modules m;
  // The full spelling of std::string as it appears in demangled names, used to check that a
  // lambda's long parameter list shrinks to "(...)" while the same type used as a scope stays
  // whole.
  const std::string kString = "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >";
  // The expected texts depend on the built-in lists as well as on the code: adding or removing a
  // pattern there can change which frames a case keeps.
  const struct {
    const char* what;
    std::vector<std::string> frames;
    std::string signature;
  } cases[] = {
      {"fault in the program", {"@Main.exe!write_record(Record*)", "Main.exe!main"}, "Main.exe!write_record"},
      {"abort with symbols of the program",
       {"Main.exe!(anonymous namespace)::ReportWithoutException(unsigned long, Road, void*)",
        "Main.exe!(anonymous namespace)::OnAbortSignal(int)", "@msvcrt.dll+0x14A19", "msvcrt.dll+0x14B00",
        "Main.exe!save_settings(int)", "Main.exe!main"},
       "Main.exe!save_settings"},
      {"abort without any symbols: the capture's frames are above the exception address",
       {"Main.exe+0x5100", "Main.exe+0x5200", "@msvcrt.dll+0x14A19", "msvcrt.dll+0x14B00", "Main.exe+0x1562",
        "Main.exe+0x1400"},
       "Main.exe+0x1562"},
      {"abort called from a named run-time frame",
       {"@msvcrt.dll!raise", "msvcrt.dll!abort", "Main.exe!check_input"},
       "Main.exe!check_input"},
      {"a C++ throw through the run-time", {"@msvcrt.dll+0x300", "Main.exe!load"}, "Main.exe!load"},
      {"fault inside the run-time without its symbols: the program's frame leads",
       {"@msvcrt.dll+0x500", "Main.exe+0x1234", "Main.exe+0x1300"},
       "Main.exe+0x1234"},
      {"heap corruption found in ntdll.dll, reached through msvcrt.dll's free",
       {"@ntdll.dll+0x2A1B2", "ntdll.dll+0x2A300", "msvcrt.dll+0x25CA1", "Main.exe!trim_history()", "Main.exe!main"},
       "Main.exe!trim_history"},
      {"a module of the Windows folder outside the lists",
       {"@user32.dll+0x4410", "Main.exe!on_paint(Window*)"},
       "Main.exe!on_paint"},
      {"an unnamed frame of another module of the program's leads",
       {"@Plugin.dll+0x40", "Main.exe!load_plugin"},
       "Plugin.dll+0x40"},
      {"nothing but system frames: the frame at the exception address",
       {"@ntdll.dll+0x100", "ntdll.dll+0x200"},
       "ntdll.dll+0x100"},
      {"a generic function with its caller",
       {"@msvcrt.dll!memcpy", "Main.exe!copy_record(Record const&)", "Main.exe!main"},
       "msvcrt.dll!memcpy | Main.exe!copy_record"},
      {"an inlined call is a frame of its own", {"@~Main.exe!clamp(int)", "Main.exe!draw()"}, "Main.exe!clamp"},
      {"a null std::string used in a lambda: the library's inlined frame goes with the lambda",
       {"@~Main.exe!" + kString + "::size() const",
        "~Main.exe!main::{lambda(" + kString + " const*)#3}::operator()(" + kString + " const*) const",
        "Main.exe!main"},
       "Main.exe!" + kString + "::size | Main.exe!main::{lambda(...)#3}::operator()"},
      {"a function template of the library with its return type",
       {"@~Main.exe!void std::__insertion_sort<int*>(int*, int*)", "Main.exe!sort_rows(int*)"},
       "Main.exe!std::__insertion_sort<int*> | Main.exe!sort_rows"},
      {"a long run of library frames keeps the innermost and those nearest the caller",
       {"@~Main.exe!std::a()", "~Main.exe!std::b()", "~Main.exe!std::c()", "~Main.exe!std::d()",
        "~Main.exe!std::e()", "~Main.exe!std::f()", "~Main.exe!std::g()", "Main.exe!load_table"},
       "Main.exe!std::a | Main.exe!std::d | Main.exe!std::e | Main.exe!std::f | Main.exe!std::g | "
       "Main.exe!load_table"},
      {"nothing but machinery: the frame at the exception address",
       {"Main.exe+0x5100", "@msvcrt.dll+0x14A19", "msvcrt.dll+0x14B00"},
       "msvcrt.dll+0x14A19"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const StackSignature s = SignatureOfStack(Stack(m, c.frames), DefaultSignatureLists());
    // In the case without symbols, the two Main.exe frames above '@' are dropped, the two unnamed
    // msvcrt.dll frames are passed over, and Main.exe+0x1562 ends the signature. In the long run,
    // eight frames are picked and six may stay: the first and the last five, so std::b and std::c
    // go.
    EXPECT_EQ(s.text, c.signature);
    ASSERT_FALSE(s.top.empty());
    // The top frames still show every frame from the exception address, system ones as context.
    const auto at = std::find_if(c.frames.begin(), c.frames.end(), [](const std::string& f) { return f[0] == '@'; });
    // This equality holds while no case has more than kSignatureShownFrames (10) frames from the
    // '@' on; a longer one would be cut.
    EXPECT_EQ(s.top.size(), static_cast<size_t>(c.frames.end() - at));
  }
  // Two abort sites stay apart and so do two lambdas of one function; module names
  // compare without case; a desk's own list turns a logging helper into a frame
  // that is passed over.
  const auto key = [&](const std::vector<std::string>& frames, const SignatureLists& lists) {
    return SignatureOfStack(Stack(m, frames), lists).key;
  };
  const SignatureLists& d = DefaultSignatureLists();
  // The unnamed run-time frame is the same in both stacks, so the keys differ through the calling
  // function alone.
  EXPECT_NE(key({"@msvcrt.dll+0x1", "Main.exe!site_a"}, d), key({"@msvcrt.dll+0x1", "Main.exe!site_b"}, d));
  // The run-time offset and the spelling of the module differ, yet neither reaches the key: the
  // unnamed frame is passed over and the module name is folded.
  EXPECT_EQ(key({"@msvcrt.dll+0x1", "Main.exe!site_a"}, d), key({"@msvcrt.dll+0x2", "MAIN.EXE!site_a"}, d));
  // Both parameter lists shorten to "(...)", which leaves #1 and #2 as the difference.
  EXPECT_NE(key({"@~Main.exe!main::{lambda(int*)#1}::operator()(int*) const", "Main.exe!main"}, d),
            key({"@~Main.exe!main::{lambda(int*)#2}::operator()(int*) const", "Main.exe!main"}, d));
  // A copy, because the default lists are one shared constant object.
  SignatureLists desk = d;
  std::string error;
  // The pattern needs no parameter list, since names are reduced by FunctionBase before they are
  // matched.
  ASSERT_TRUE(AddSignatureLists("skip fatal_error\n", &desk, &error));
  EXPECT_EQ(key({"@Main.exe!fatal_error(char const*)", "Main.exe!parse"}, d), "main.exe!fatal_error");
  EXPECT_EQ(key({"@Main.exe!fatal_error(char const*)", "Main.exe!parse"}, desk), "main.exe!parse");
}

}  // namespace
}  // namespace vx::report

namespace vx::report {
namespace {

using test::Folder;
using test::WriteFile;

constexpr uint64_t kBase = 0x140000000;
// The image size is part of a build's identity in the symbol store, after the time stamp:
// 0x5F000003 and 0x10000 give 5F00000310000.
constexpr uint32_t kImageSize = 0x10000;

// App.exe's symbol file for one build: write_record (with clamp inlined) at
// function_rva, main at 0x2000, both with STACK CFI for a frame without a prolog.
std::string SymbolFile(uint32_t function_rva) {
  char text[1024];
  std::snprintf(text, sizeof text,
                "MODULE windows x86_64 000000000000000000000000000000000 App.exe\n"
                "FILE 0 C:\\src\\app.cpp\n"
                "INLINE_ORIGIN 0 clamp(int)\n"
                "FUNC %x 100 0 write_record(Record*)\n"
                "INLINE 0 12 0 0 %x 10\n"
                "%x 10 10 0\n%x 10 3 0\n%x e0 11 0\n"
                "FUNC 2000 100 0 main\n"
                "2000 100 40 0\n"
                "STACK CFI INIT %x 100 .cfa: $rsp 8 + .ra: .cfa 8 - ^\n"
                "STACK CFI INIT 2000 100 .cfa: $rsp 8 + .ra: .cfa 8 - ^\n",
                function_rva, function_rva + 0x10, function_rva, function_rva + 0x10, function_rva + 0x20, function_rva);
  return text;
}

// A dump of App.exe (by time stamp, a build) crashed inside the inlined clamp
// at function_rva + 0x14, called from main; the stack holds main's return address.
std::string SymbolDump(uint32_t time_stamp, uint32_t function_rva) {
  test::DumpBuilder b;
  stackwalk::Registers r;
  // 0x14 falls in the inlined range 0x10 to 0x1F, so one address yields two frames, clamp and
  // write_record.
  r.Set(stackwalk::kRip, kBase + function_rva + 0x14);
  // The stack memory below starts at this same address, which makes its first 8 bytes the return
  // address the CFI rule reads.
  r.Set(stackwalk::kRsp, 0x7000);
  const uint32_t context = b.Add(test::X64Context(r));
  std::string stack;
  test::Put(&stack, kBase + 0x2050, 8);
  // Zeros fill the stack up to 0x40 bytes. They point into no module, so a scan finds no further
  // caller in them.
  stack.append(0x38, '\0');
  const uint32_t stack_rva = b.Add(stack);
  // Thread 5 is also the thread named by the exception stream, and both refer to the same context,
  // 0x4D0 bytes long as on x64.
  b.AddStream(kThreadListStream, test::ThreadList({{5, 0x7000, static_cast<uint32_t>(stack.size()), stack_rva,
                                                    0x4D0, context}}));
  const uint32_t name = b.Add(test::DumpString(u"C:\\app\\App.exe"));
  b.AddStream(kModuleListStream, test::ModuleList({{kBase, kImageSize, time_stamp, name, 0, 0}}));
  // The exception address equals the context's rip, so the walk has a frame at the exception
  // address to start the signature from.
  b.AddStream(kExceptionStream, test::ExceptionStream(5, 0xC0000005, kBase + function_rva + 0x14, 0x4D0, context));
  b.AddStream(kSystemInfoStream, test::SystemInfoX64());
  return b.Finish();
}

// Runs the tool inside the test process on the real file system, with arguments widened from
// UTF-8. The default environment brings no symbol folders of its own, so a run without --symbols
// and without env works without a store. Pass a fresh CliOutput for each run, as the tests do, so
// that a check sees the output of that run alone.
int Vx(const std::vector<std::string>& args, CliOutput* out, const CliEnvironment& env = {}) {
  std::vector<std::u16string> wide;
  for (const std::string& a : args) wide.push_back(FromUtf8(a));
  return RunVxReport(wide, NativeFileSystem(), DecodeWindows1252, out, env);
}

// Follows one crash through the whole tool: two builds with symbols, the same reports without
// them, the desk's own lists, and a build the store does not have. Later steps reuse the store,
// the mail folder and the first report, so their order matters.
TEST(SymbolStoreStack, FramesAreNamedUnwoundByCfiAndRebuildsGroupTogether) {
  Folder f;
  const fs::path store = f.path() / "store";
  // Two builds of App.exe: the function moved, the store keeps a file for each.
  const struct {
    // The time stamp tells the builds apart, and the function's address moves from 0x1000 to
    // 0x1400, so raw offsets cannot group them.
    uint32_t time_stamp, function_rva;
  } builds[] = {{0x5F000001, 0x1000}, {0x5F000002, 0x1400}};
  for (const auto& b : builds) {
    // The store is laid out as module name, build identity, then the module name with .sym:
    // App.exe/5F00000110000/App.exe.sym for the first build.
    WriteFile(store / "App.exe" / stackwalk::CodeId(b.time_stamp, kImageSize) / "App.exe.sym", SymbolFile(b.function_rva));
    char name[32];
    // %X has to give the same digits as the report name spelled out below, build-5F000001.vxc.
    std::snprintf(name, sizeof name, "build-%X.vxc", b.time_stamp);
    WriteFile(f.path() / "mail" / name, test::WriterArchive({{u"VXCrash.dmp", SymbolDump(b.time_stamp, b.function_rva)}}));
  }
  const std::string report = (f.path() / "mail" / "build-5F000001.vxc").string();

  CliOutput out;
  ASSERT_EQ(Vx({"show", "--symbols", store.string(), report}, &out), kExitOk) << out.err;
  const std::string& t = out.out;
  const size_t f0 = t.find("     0  App.exe!clamp(int) [C:\\src\\app.cpp:3]  (inlined)\n");
  const size_t f1 = t.find("     1  App.exe!write_record(Record*) [C:\\src\\app.cpp:12]  (context)\n");
  const size_t f2 = t.find("     2  App.exe!main [C:\\src\\app.cpp:40]  (symbol CFI)\n");
  EXPECT_NE(f0, std::string::npos) << t;
  // Comparing positions checks the order too. A missing frame 1 has position npos, the largest
  // value, and fails the next comparison.
  EXPECT_LT(f0, f1) << t;
  EXPECT_LT(f1, f2) << t;
  EXPECT_NE(f2, std::string::npos) << t;
  // No list names clamp, so the innermost frame ends the signature at once.
  EXPECT_NE(t.find("  Signature:        App.exe!clamp\n"), std::string::npos) << t;

  // Without a store: module + offset, the caller found by scanning.
  out = CliOutput();
  ASSERT_EQ(Vx({"show", report}, &out), kExitOk) << out.err;
  // 0x1014 is function_rva + 0x14. The caller is the same one as before, but found by searching
  // the stack for an address inside a module.
  EXPECT_NE(out.out.find("     0  App.exe+0x1014  (context)\n     1  App.exe+0x2050  (scan)\n"), std::string::npos)
      << out.out;

  // The environment's path list serves as --symbols does; empty parts are passed over.
  CliEnvironment env;
  // The string starts with "::" and ends with ":", so it has empty parts at both ends; two folders
  // remain. The first of them does not exist, which must not stop the run.
  env.symbol_roots = SplitPathList(FromUtf8("::" + (f.path() / "none").string() + ":" + store.string() + ":"), u':');
  ASSERT_EQ(env.symbol_roots.size(), 2u);
  out = CliOutput();
  ASSERT_EQ(Vx({"triage", "--json", (f.path() / "mail").string()}, &out, env), kExitOk) << out.err;
  // Both builds reduce to the same function name, so they fall into one group of two although
  // their offsets differ.
  EXPECT_EQ(out.out.rfind("{\"reports\": 2, \"groups\": [\n  {\"count\": 2, ", 0), 0u) << out.out;
  // The key puts the exception code before the folded signature, so the same function failing with
  // another code would be another group.
  EXPECT_NE(out.out.find("\"signature\": \"App.exe!clamp\", \"key\": \"0xC0000005 app.exe!clamp\", "
                         "\"frames\": [\"App.exe!clamp(int)\", "
                         "\"App.exe!write_record(Record*)\", \"App.exe!main\"]"),
            std::string::npos)
      << out.out;

  // The page shows each named frame's file and line beside it.
  {
    out = CliOutput();
    const std::string page = (f.path() / "page.html").string();
    ASSERT_EQ(Vx({"triage", "--html", page, (f.path() / "mail").string()}, &out, env), kExitOk) << out.err;
    std::ifstream page_file(page, std::ios::binary);
    const std::string html((std::istreambuf_iterator<char>(page_file)), std::istreambuf_iterator<char>());
    EXPECT_NE(html.find("<li class=\"frame\">App.exe!clamp(int) <span class=\"line\">C:\\src\\app.cpp:3</span></li>"
                        "<li class=\"frame\">App.exe!write_record(Record*) <span class=\"line\">C:\\src\\app.cpp:12"
                        "</span></li><li class=\"frame\">App.exe!main <span class=\"line\">C:\\src\\app.cpp:40</span>"),
              std::string::npos)
        << html;
  }

  // Without symbols the two builds are two groups: their offsets differ.
  out = CliOutput();
  // No environment is passed, so the symbol folders set above play no part in this run.
  ASSERT_EQ(Vx({"triage", "--csv", (f.path() / "mail").string()}, &out), kExitOk) << out.err;
  EXPECT_NE(out.out.find(",App.exe+0x1014,"), std::string::npos) << out.out;
  // The second build's function starts at 0x1400, and 0x14 more gives 0x1414.
  EXPECT_NE(out.out.find(",App.exe+0x1414,"), std::string::npos) << out.out;

  // A desk's lists file: a missing one stops the run with its name; a bad line is named.
  WriteFile(f.path() / "bad.txt", "skip\n");
  // The two failures differ in kind, an unreadable file and a line without a value, but both have
  // to end with the usage exit code instead of a report.
  const struct {
    std::string file, err;
  } lists[] = {{(f.path() / "none.txt").string(), "cannot read the signature lists"},
               {(f.path() / "bad.txt").string(), "line 1: a kind and a value expected"}};
  for (const auto& l : lists) {
    out = CliOutput();
    EXPECT_EQ(Vx({"show", "--signature-lists", l.file, report}, &out), kExitUsage);
    EXPECT_NE(out.err.find(l.err), std::string::npos) << out.err;
  }
  // A build whose symbol file the store lacks is named, once per module and
  // identity, wherever a store was given; the builds it has are not.
  EXPECT_EQ(t.find("No symbol file"), std::string::npos) << t;
  // The new folder mixes one report whose build has a symbol file with two of a third build,
  // 0x5F000003, that has none. The checks below can thus see both kinds of group in one run.
  WriteFile(f.path() / "more" / "build-5F000001.vxc", test::WriterArchive({{u"VXCrash.dmp", SymbolDump(0x5F000001, 0x1000)}}));
  for (int i = 0; i < 2; ++i) {
    WriteFile(f.path() / "more" / ("lost-" + std::to_string(i) + ".vxc"),
              test::WriterArchive({{u"VXCrash.dmp", SymbolDump(0x5F000003, 0x1800)}}));
  }
  const std::string lost = (f.path() / "more" / "lost-0.vxc").string();
  const std::string page = (f.path() / "page.html").string();
  out = CliOutput();
  ASSERT_EQ(Vx({"show", "--symbols", store.string(), lost}, &out), kExitOk) << out.err;
  // The signature falls back to the offset 0x1800 + 0x14, and the line after it names the module
  // with the identity under which its file would have to be stored.
  EXPECT_NE(out.out.find("  Signature:        App.exe+0x1814\n  No symbol file:   App.exe 5F00000310000\n  System:"),
            std::string::npos)
      << out.out;
  out = CliOutput();
  ASSERT_EQ(Vx({"show", lost}, &out), kExitOk) << out.err;
  // The same report shown without a store must not name the file, since nothing was searched.
  EXPECT_EQ(out.out.find("No symbol file"), std::string::npos) << out.out;
  out = CliOutput();
  ASSERT_EQ(Vx({"triage", "--symbols", store.string(), "--html", page, (f.path() / "more").string()}, &out), kExitOk)
      << out.err;
  EXPECT_NE(out.out.find("Count  Code        Exception                   No symbols  Signature"), std::string::npos)
      << out.out;
  // Both reports of this group lack the file, hence the 2 in its own column.
  EXPECT_NE(out.out.find("    2  0xC0000005  EXCEPTION_ACCESS_VIOLATION  2           App.exe+0x1814"), std::string::npos)
      << out.out;
  // A group whose files were all found leaves that column blank instead of showing 0.
  EXPECT_NE(out.out.find("    1  0xC0000005  EXCEPTION_ACCESS_VIOLATION              App.exe!clamp"), std::string::npos)
      << out.out;
  // Two reports lack the file, but the module and identity are listed once.
  EXPECT_NE(out.out.find("\nNo symbol file in the stores given for modules of the top frames:\n  App.exe 5F00000310000\n"),
            std::string::npos)
      << out.out;
  std::ifstream page_file(page);
  const std::string html((std::istreambuf_iterator<char>(page_file)), std::istreambuf_iterator<char>());
  EXPECT_NE(html.find("<span class=\"mark nosym\">2 without symbol file</span>"), std::string::npos) << html;
  EXPECT_NE(html.find("<dt>No symbol file</dt><dd class=\"missing-symbols\">App.exe 5F00000310000</dd>"),
            std::string::npos)
      << html;
  out = CliOutput();
  ASSERT_EQ(Vx({"triage", "--json", "--symbols", store.string(), (f.path() / "more").string()}, &out), kExitOk);
  // JSON gives the count and the list for each group. The check after this one looks for the other
  // group's form: 0 and an empty list, with both fields still present.
  EXPECT_NE(out.out.find("\"without_symbols\": 2, \"missing_symbols\": [\"App.exe 5F00000310000\"]"), std::string::npos)
      << out.out;
  EXPECT_NE(out.out.find("\"without_symbols\": 0, \"missing_symbols\": []"), std::string::npos) << out.out;
  out = CliOutput();
  ASSERT_EQ(Vx({"triage", "--csv", "--symbols", store.string(), (f.path() / "more").string()}, &out), kExitOk);
  // With a store given, the count becomes the last CSV column, after the reason.
  EXPECT_NE(out.out.find(",path,reason,without_symbols\r\n"), std::string::npos) << out.out;
  // The field between the two commas is the empty reason. The 2 on this single report's row is the
  // number for its whole group.
  EXPECT_NE(out.out.find("lost-0.vxc,,2\r\n"), std::string::npos) << out.out;
  // Without a store nothing is said of symbol files.
  out = CliOutput();
  ASSERT_EQ(Vx({"triage", "--json", (f.path() / "more").string()}, &out), kExitOk);
  // This searches the whole output for the word, so no file or folder name used here may contain
  // "symbols".
  EXPECT_EQ(out.out.find("symbols"), std::string::npos) << out.out;

  // The comment line is passed over and clamp is added to the built-in skip patterns. The inlined
  // frame then drops out and write_record, the next one, ends the signature.
  WriteFile(f.path() / "desk.txt", "# ours\nskip clamp\n");
  out = CliOutput();
  ASSERT_EQ(Vx({"show", "--symbols", store.string(), "--signature-lists", (f.path() / "desk.txt").string(), report},
               &out),
            kExitOk);
  EXPECT_NE(out.out.find("  Signature:        App.exe!write_record\n"), std::string::npos) << out.out;
}

}  // namespace
}  // namespace vx::report
