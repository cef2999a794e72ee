/*
 * Checks FormatSymbolFile's exact text through a table of cases. Each case edits a fresh
 * SmallModule, and the result must equal kHeader followed by the case's own records. A change to
 * SmallModule therefore needs the same change in kHeader.
 */
#include "symbols/symbol_file.h"

#include <gtest/gtest.h>

namespace vx::symbols {
namespace {

ModuleSymbols SmallModule() {
  ModuleSymbols m;
  m.arch = "x86_64";
  m.debug_id = "0123456789ABCDEF0123456789ABCDEF1";
  m.code_id = "5F00AA0043000";
  m.file_name = "Main.exe";
  m.files = {"/src/main.cpp", "/src/util.h"};
  m.inline_origins = {"Twice(int)"};
  return m;
}

// edit is a plain function pointer, so the lambdas in the table cannot capture anything.
struct Case {
  const char* name;
  void (*edit)(ModuleSymbols*);
  std::string expected;  // the text after MODULE, INFO, FILE and INLINE_ORIGIN
};

// Main.exe stands in the MODULE line because SmallModule leaves debug_file empty, and the
// formatter then falls back to file_name.
const std::string kHeader =
    "MODULE windows x86_64 0123456789ABCDEF0123456789ABCDEF1 Main.exe\n"
    "INFO CODE_ID 5F00AA0043000 Main.exe\n"
    "FILE 0 /src/main.cpp\n"
    "FILE 1 /src/util.h\n"
    "INLINE_ORIGIN 0 Twice(int)\n";

const Case kCases[] = {
    {"function with inline and lines",
     [](ModuleSymbols* m) {
       Function f{0x1a40, 0x3c, "UsesInline(int)", false, {}, {}};
       f.inlines.push_back({0, 23, 0, 0, {{0x1a48, 0x8}, {0x1a60, 0x4}}});
       f.lines = {{0x1a40, 0x8, 22, 0}, {0x1a48, 0x8, 17, 1}};
       m->functions.push_back(f);
     },
     "FUNC 1a40 3c 0 UsesInline(int)\n"
     "INLINE 0 23 0 0 1a48 8 1a60 4\n"
     "1a40 8 22 0\n"
     "1a48 8 17 1\n"},
    {"functions and publics in address order, folded names marked",
     [](ModuleSymbols* m) {
       // Added with the higher address first, so the expected text holds only if the formatter
       // sorts. The multiple flags are set by hand, since AddFunctions and AddPublics are not run
       // here.
       m->functions.push_back({0x2000, 0x10, "b()", true, {}, {}});
       m->functions.push_back({0x1000, 0x20, "a()", false, {}, {}});
       m->publics.push_back({0x3100, "nodebug::Helper(int)", false});
       m->publics.push_back({0x3000, "memcpy", true});
     },
     "FUNC 1000 20 0 a()\n"
     "FUNC m 2000 10 0 b()\n"
     "PUBLIC m 3000 0 memcpy\n"
     "PUBLIC 3100 0 nodebug::Helper(int)\n"},
    {"a line break in a name cannot start a record",
     [](ModuleSymbols* m) { m->publics.push_back({0x10, "evil\nFUNC 0 1 0 x\r", false}); },
     "PUBLIC 10 0 evil FUNC 0 1 0 x \n"},
    {"an empty name still fills its field",
     [](ModuleSymbols* m) { m->functions.push_back({0x10, 0x1, "", false, {}, {}}); },
     "FUNC 10 1 0 <name omitted>\n"},
    {"unwind rows come last as given",
     [](ModuleSymbols* m) {
       m->functions.push_back({0x10, 0x1, "f", false, {}, {}});
       m->cfi = "STACK CFI INIT 10 1 .cfa: $rsp 8 + .ra: .cfa 8 - ^\n";
     },
     "FUNC 10 1 0 f\n"
     "STACK CFI INIT 10 1 .cfa: $rsp 8 + .ra: .cfa 8 - ^\n"},
};

TEST(SymbolFileTest, FormatsRecords) {
  for (const Case& c : kCases) {
    // Names the failing case in the output, as all cases share one expectation.
    SCOPED_TRACE(c.name);
    ModuleSymbols m = SmallModule();
    c.edit(&m);
    EXPECT_EQ(FormatSymbolFile(m), kHeader + c.expected);
  }
}

}  // namespace
}  // namespace vx::symbols
