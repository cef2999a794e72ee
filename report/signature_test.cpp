// Crash signatures: the lists file, name matching, which frames a signature
// keeps for each kind of crash with and without symbols, and symbol files of a
// store naming and unwinding a synthetic dump end to end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/u16.h"
#include "report/cli.h"
#include "report/dump_builder.h"
#include "report/report_test_util.h"
#include "report/signature.h"
#include "report/store_symbols.h"
#include "viewer/content_view.h"

namespace vx::report {
namespace {

namespace fs = std::filesystem;

TEST(SignatureLists, BuiltInListsReadAndBadLinesAreNamed) {
  SignatureLists lists;
  std::string error;
  ASSERT_TRUE(AddSignatureLists(BuiltInSignatureLists(), &lists, &error)) << error;
  EXPECT_NE(std::find(lists.skip.begin(), lists.skip.end(), "abort"), lists.skip.end());
  EXPECT_NE(std::find(lists.generic.begin(), lists.generic.end(), "memcpy"), lists.generic.end());
  EXPECT_NE(std::find(lists.runtime.begin(), lists.runtime.end(), u"msvcrt.dll"), lists.runtime.end());
  EXPECT_NE(std::find(lists.raised.begin(), lists.raised.end(), 0x40000015u), lists.raised.end());

  const struct {
    const char* text;
    const char* error;
  } bad[] = {
      {"skip\n", "line 1: a kind and a value expected"},
      {"# fine\n\nkeep memcpy\n", "line 3: unknown kind \"keep\""},
      {"raised 0xZZ\n", "line 1: not an exception code: 0xZZ"},
      {"raised 0x1FFFFFFFF\n", "line 1: not an exception code"},
      {"raised -1\n", "line 1: not an exception code"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    SignatureLists l;
    std::string e;
    EXPECT_FALSE(AddSignatureLists(c.text, &l, &e));
    EXPECT_EQ(e.rfind(c.error, 0), 0u) << e;
  }
  SignatureLists l;
  ASSERT_TRUE(AddSignatureLists("runtime MyRuntime.DLL\r\nraised 3221225477\n  generic  log_*  \n", &l, &error));
  EXPECT_EQ(l.runtime, std::vector<std::u16string>{u"myruntime.dll"});
  EXPECT_EQ(l.raised, std::vector<uint32_t>{0xC0000005});
  EXPECT_EQ(l.generic, std::vector<std::string>{"log_*"});
}

TEST(SignatureLists, PatternsAndFunctionNames) {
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
  };
  for (const auto& n : names) EXPECT_EQ(FunctionBase(n.name), n.base) << n.name;
}

// Frames for the table below: "M!name" (named), "M+off" (unnamed), '@' first marks
// the frame at the exception address, '~' first an inlined call.
struct Modules {
  DumpModule main, crt, upper;
  Modules() {
    main.path = u"C:\\app\\Main.exe";
    main.base = 0x140000000;
    main.size = 0x100000;
    crt.path = u"C:\\windows\\system32\\msvcrt.dll";
    crt.base = 0x7FF000000;
    crt.size = 0x100000;
    upper.path = u"C:\\APP\\MAIN.EXE";
    upper.base = 0x140000000;
    upper.size = 0x100000;
  }
};

CrashStack Stack(const Modules& m, const std::vector<std::string>& spec) {
  CrashStack s;
  for (size_t i = 0; i < spec.size(); ++i) {
    std::string t = spec[i];
    StackFrame f;
    f.number = i;
    if (t[0] == '@') f.at_exception = true, t.erase(0, 1);
    if (t[0] == '~') f.inlined = true, t.erase(0, 1);
    const size_t bang = t.find('!'), plus = t.find('+');
    const std::string module = t.substr(0, std::min(bang, plus));
    f.module = module == "Main.exe" ? &m.main : module == "MAIN.EXE" ? &m.upper : &m.crt;
    if (bang != std::string::npos) {
      f.source.function = t.substr(bang + 1);
      f.offset = 0x1000 + i;
    } else {
      f.offset = std::stoull(t.substr(plus + 1), nullptr, 16);
    }
    f.pc = f.module->base + f.offset;
    s.frames.push_back(f);
  }
  return s;
}

TEST(Signature, FramesThatTellBugsApart) {
  const Modules m;
  constexpr uint32_t kAbort = 0x40000015, kAccess = 0xC0000005, kThrow = 0xE06D7363;
  const struct {
    const char* what;
    uint32_t code;
    std::vector<std::string> frames;
    const char* signature;
  } cases[] = {
      {"fault in the program", kAccess, {"@Main.exe!write_record(Record*)", "Main.exe!main"}, "Main.exe!write_record"},
      {"abort with symbols of the program",
       kAbort,
       {"Main.exe!(anonymous namespace)::ReportWithoutException(unsigned long, Road, void*)",
        "Main.exe!(anonymous namespace)::OnAbortSignal(int)", "@msvcrt.dll+0x14A19", "msvcrt.dll+0x14B00",
        "Main.exe!save_settings(int)", "Main.exe!main"},
       "Main.exe!save_settings"},
      {"abort without any symbols: the capture's frames are above the exception address",
       kAbort,
       {"Main.exe+0x5100", "Main.exe+0x5200", "@msvcrt.dll+0x14A19", "msvcrt.dll+0x14B00", "Main.exe+0x1562",
        "Main.exe+0x1400"},
       "Main.exe+0x1562"},
      {"abort called from a named run-time frame",
       kAbort,
       {"@msvcrt.dll!raise", "msvcrt.dll!abort", "Main.exe!check_input"},
       "Main.exe!check_input"},
      {"a C++ throw through the run-time", kThrow, {"@msvcrt.dll+0x300", "Main.exe!load"}, "Main.exe!load"},
      {"fault inside the run-time without its symbols: kept with the caller",
       kAccess,
       {"@msvcrt.dll+0x500", "Main.exe+0x1234", "Main.exe+0x1300"},
       "msvcrt.dll+0x500 | Main.exe+0x1234"},
      {"a generic function with its caller",
       kAccess,
       {"@msvcrt.dll!memcpy", "Main.exe!copy_record(Record const&)", "Main.exe!main"},
       "msvcrt.dll!memcpy | Main.exe!copy_record"},
      {"an inlined call is a frame of its own", kAccess, {"@~Main.exe!clamp(int)", "Main.exe!draw()"}, "Main.exe!clamp"},
      {"nothing but machinery: the frame at the exception address",
       kAbort,
       {"Main.exe+0x5100", "@msvcrt.dll+0x14A19", "msvcrt.dll+0x14B00"},
       "msvcrt.dll+0x14A19"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const StackSignature s = SignatureOfStack(Stack(m, c.frames), c.code, DefaultSignatureLists());
    EXPECT_EQ(s.text, c.signature);
    ASSERT_FALSE(s.top.empty());
  }
  // Two abort sites stay apart; module names compare without case; a desk's own list
  // turns a logging helper into a frame that is passed over.
  const auto key = [&](const std::vector<std::string>& frames, const SignatureLists& lists) {
    return SignatureOfStack(Stack(m, frames), kAbort, lists).key;
  };
  const SignatureLists& d = DefaultSignatureLists();
  EXPECT_NE(key({"@msvcrt.dll+0x1", "Main.exe!site_a"}, d), key({"@msvcrt.dll+0x1", "Main.exe!site_b"}, d));
  EXPECT_EQ(key({"@msvcrt.dll+0x1", "Main.exe!site_a"}, d), key({"@msvcrt.dll+0x2", "MAIN.EXE!site_a"}, d));
  SignatureLists desk = d;
  std::string error;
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
  r.Set(stackwalk::kRip, kBase + function_rva + 0x14);
  r.Set(stackwalk::kRsp, 0x7000);
  const uint32_t context = b.Add(test::X64Context(r));
  std::string stack;
  test::Put(&stack, kBase + 0x2050, 8);
  stack.append(0x38, '\0');
  const uint32_t stack_rva = b.Add(stack);
  b.AddStream(kThreadListStream, test::ThreadList({{5, 0x7000, static_cast<uint32_t>(stack.size()), stack_rva,
                                                    0x4D0, context}}));
  const uint32_t name = b.Add(test::DumpString(u"C:\\app\\App.exe"));
  b.AddStream(kModuleListStream, test::ModuleList({{kBase, kImageSize, time_stamp, name, 0, 0}}));
  b.AddStream(kExceptionStream, test::ExceptionStream(5, 0xC0000005, kBase + function_rva + 0x14, 0x4D0, context));
  b.AddStream(kSystemInfoStream, test::SystemInfoX64());
  return b.Finish();
}

int Vx(const std::vector<std::string>& args, CliOutput* out, const CliEnvironment& env = {}) {
  std::vector<std::u16string> wide;
  for (const std::string& a : args) wide.push_back(FromUtf8(a));
  return RunVxReport(wide, NativeFileSystem(), DecodeWindows1252, out, env);
}

TEST(SymbolStoreStack, FramesAreNamedUnwoundByCfiAndRebuildsGroupTogether) {
  Folder f;
  const fs::path store = f.path() / "store";
  // Two builds of App.exe: the function moved, the store keeps a file for each.
  const struct {
    uint32_t time_stamp, function_rva;
  } builds[] = {{0x5F000001, 0x1000}, {0x5F000002, 0x1400}};
  for (const auto& b : builds) {
    WriteFile(store / "App.exe" / stackwalk::CodeId(b.time_stamp, kImageSize) / "App.exe.sym", SymbolFile(b.function_rva));
    char name[32];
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
  EXPECT_LT(f0, f1) << t;
  EXPECT_LT(f1, f2) << t;
  EXPECT_NE(f2, std::string::npos) << t;
  EXPECT_NE(t.find("  Signature:        App.exe!clamp\n"), std::string::npos) << t;

  // Without a store: module + offset, the caller found by scanning.
  out = CliOutput();
  ASSERT_EQ(Vx({"show", report}, &out), kExitOk) << out.err;
  EXPECT_NE(out.out.find("     0  App.exe+0x1014  (context)\n     1  App.exe+0x2050  (scan)\n"), std::string::npos)
      << out.out;

  // The environment's path list serves as --symbols does; empty parts are passed over.
  CliEnvironment env;
  env.symbol_roots = SplitPathList(FromUtf8("::" + (f.path() / "none").string() + ":" + store.string() + ":"), u':');
  ASSERT_EQ(env.symbol_roots.size(), 2u);
  out = CliOutput();
  ASSERT_EQ(Vx({"triage", "--json", (f.path() / "mail").string()}, &out, env), kExitOk) << out.err;
  EXPECT_EQ(out.out.rfind("{\"reports\": 2, \"groups\": [\n  {\"count\": 2, ", 0), 0u) << out.out;
  EXPECT_NE(out.out.find("\"signature\": \"App.exe!clamp\", \"frames\": [\"App.exe!clamp(int)\", "
                         "\"App.exe!write_record(Record*)\", \"App.exe!main\"]"),
            std::string::npos)
      << out.out;

  // Without symbols the two builds are two groups: their offsets differ.
  out = CliOutput();
  ASSERT_EQ(Vx({"triage", "--csv", (f.path() / "mail").string()}, &out), kExitOk) << out.err;
  EXPECT_NE(out.out.find(",App.exe+0x1014,"), std::string::npos) << out.out;
  EXPECT_NE(out.out.find(",App.exe+0x1414,"), std::string::npos) << out.out;

  // A desk's lists file: a missing one stops the run with its name; a bad line is named.
  WriteFile(f.path() / "bad.txt", "skip\n");
  const struct {
    std::string file, err;
  } lists[] = {{(f.path() / "none.txt").string(), "cannot read the signature lists"},
               {(f.path() / "bad.txt").string(), "line 1: a kind and a value expected"}};
  for (const auto& l : lists) {
    out = CliOutput();
    EXPECT_EQ(Vx({"show", "--signature-lists", l.file, report}, &out), kExitUsage);
    EXPECT_NE(out.err.find(l.err), std::string::npos) << out.err;
  }
  WriteFile(f.path() / "desk.txt", "# ours\nskip clamp\n");
  out = CliOutput();
  ASSERT_EQ(Vx({"show", "--symbols", store.string(), "--signature-lists", (f.path() / "desk.txt").string(), report},
               &out),
            kExitOk);
  EXPECT_NE(out.out.find("  Signature:        App.exe!write_record\n"), std::string::npos) << out.out;
}

}  // namespace
}  // namespace vx::report
