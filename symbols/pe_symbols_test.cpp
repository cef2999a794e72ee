// vxsym over real MinGW binaries built at test time (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "stackwalk/symbols.h"
#include "symbols/pe_symbols.h"
#include "symbols/symbol_file.h"
#include "symbols/symbols_test_util.h"
#include "symbols/vxsym_cli.h"

namespace vx::symbols {
namespace {

namespace fs = std::filesystem;

// Builds the path of one prebuilt binary: "dwarf5" gives fixture_dwarf5.exe in the fixture
// directory. The variant names used by the tests must match what the build produces, and the files
// are shared, so a test that modifies one works on a copy.
std::string Fixture(const std::string& variant) {
  return std::string(VX_SYMBOLS_FIXTURES) + "/fixture_" + variant + ".exe";
}

using test::Lines;
using test::ReadAll;

// Expected line numbers are looked up in the fixture's source through a marker, so no test holds a
// fixed number that would go stale when that source is edited.
uint32_t MarkerLine(const std::string& marker) { return test::MarkerLine(VX_SYMBOLS_FIXTURE_SOURCE, marker); }

// The identity fields read straight from the PE headers, independently of LLVM.
struct HeaderIdentity {
  uint32_t time_stamp = 0;
  uint32_t image_size = 0;
};
// Follows the offset stored at 0x3c to the PE signature and counts from there. The COFF header
// starts 4 bytes on and has its time stamp 4 bytes in, hence pe + 8. The optional header follows
// the 20-byte COFF header at pe + 24, and SizeOfImage lies 56 bytes into it in both the 32-bit and
// the 64-bit layout, so neither machine needs a branch.
HeaderIdentity ReadHeaders(const fs::path& path) {
  const std::string b = ReadAll(path);
  // Assembles a little-endian value byte by byte. The step through uint8_t stops a byte of 0x80 or
  // more from being sign-extended, and the top byte is widened to uint32_t so that its shift
  // cannot reach the sign bit of an int. A read past the end throws from at().
  auto u32 = [&b](size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(b.at(at)) | static_cast<uint8_t>(b.at(at + 1)) << 8 |
                                 static_cast<uint8_t>(b.at(at + 2)) << 16 |
                                 static_cast<uint32_t>(static_cast<uint8_t>(b.at(at + 3))) << 24);
  };
  const size_t pe = u32(0x3c);
  // The explicit length keeps the two zero bytes; built from the bare literal, the string would
  // end after "PE".
  EXPECT_EQ(b.substr(pe, 4), std::string("PE\0\0", 4));
  return {u32(pe + 8), u32(pe + 24 + 56)};
}

// The directory name under which the store files a binary: the time stamp padded to eight
// uppercase digits, then the size in lowercase without padding. 0x5F00AB12 and 0x1a000 give
// "5F00AB121a000". At most 16 digits and the terminator are written, which fit the buffer.
std::string CodeIdText(const HeaderIdentity& id) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%08X%x", id.time_stamp, id.image_size);
  return buffer;
}

ModuleSymbols Read(const std::string& path) {
  std::string error;
  std::unique_ptr<PeFile> pe = PeFile::Open(path, &error);
  ModuleSymbols symbols;
  if (!pe) {
    // ASSERT macros need a function returning void, so the failure is recorded here and empty
    // symbols go back. The caller carries on with them, and its own checks must cope with finding
    // nothing.
    ADD_FAILURE() << path << ": " << error;
    return symbols;
  }
  EXPECT_TRUE(pe->ReadSymbols(&symbols, &error)) << error;
  return symbols;
}

// Returns the first function of that exact name, or null. The pointer leads into m.functions, so m
// must outlive it: keep the result of Read() in a variable rather than passing a temporary.
const Function* FindFunction(const ModuleSymbols& m, const std::string& name) {
  for (const Function& f : m.functions) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Records with file numbers replaced by names, so two files compare by meaning.
std::vector<std::string> Records(const ModuleSymbols& m) {
  // The order is kept: each function, then its inline records, then its lines. Comparing two
  // results therefore also compares the order in which the reader lists them.
  std::vector<std::string> out;
  for (const Function& f : m.functions) {
    std::ostringstream s;
    s << std::hex << "FUNC " << f.rva << ' ' << f.size << ' ' << f.name;
    out.push_back(s.str());
    for (const InlineRecord& in : f.inlines) {
      std::ostringstream r;
      r << std::hex << "INLINE " << in.depth << ' ' << std::dec << in.call_line << ' ' << m.files.at(in.call_file)
        << ' ' << m.inline_origins.at(in.origin);
      for (const AddressRange& range : in.ranges) r << std::hex << ' ' << range.rva << ' ' << range.size;
      out.push_back(r.str());
    }
    for (const LineRecord& l : f.lines) {
      std::ostringstream r;
      r << std::hex << l.rva << ' ' << l.size << ' ' << std::dec << l.line << ' ' << m.files.at(l.file);
      out.push_back(r.str());
    }
  }
  return out;
}

TEST(PeSymbolsTest, NamesFunctionsWithTheirLines) {
  struct Expect {
    const char* name;
    const char* marker;  // the line of the function's first line record
  };
  const Expect functions[] = {
      {"shapes::Box::Area() const", "area"},
      {"plain_c_function", "plain"},
      {"UsesInline(int)", nullptr},
      {"main", nullptr},
  };
  for (const char* variant : {"dwarf5", "dwarf4", "x86"}) {
    SCOPED_TRACE(variant);
    const ModuleSymbols m = Read(Fixture(variant));
    for (const Expect& e : functions) {
      SCOPED_TRACE(e.name);
      const Function* f = FindFunction(m, e.name);
      ASSERT_NE(f, nullptr);
      ASSERT_FALSE(f->lines.empty());
      // The first line record has to start exactly at the function's entry, or a lookup of that
      // address would find no line.
      EXPECT_EQ(f->lines.front().rva, f->rva);
      // A null marker leaves out the line number check only; the file name and the range checks
      // still apply.
      if (e.marker) {
        EXPECT_EQ(f->lines.front().line, MarkerLine(e.marker));
      }
      EXPECT_NE(m.files.at(f->lines.front().file).find("fixture.cpp"), std::string::npos);
      for (const LineRecord& l : f->lines) {
        EXPECT_GE(l.rva, f->rva);
        // Both ends are exclusive, so they may be equal: in a function at 0x1000 of size 0x40, a
        // line at 0x1030 may have size 0x10 but not 0x11.
        EXPECT_LE(l.rva + l.size, f->rva + f->size);
      }
    }
  }
}

TEST(PeSymbolsTest, NamesWithoutDebugInformationArePublic) {
  for (const char* variant : {"dwarf5", "x86"}) {
    SCOPED_TRACE(variant);
    const ModuleSymbols m = Read(Fixture(variant));
    std::map<std::string, uint64_t> publics;
    // Keyed by name, so of several publics with one name the last address stays and count() is
    // either 0 or 1.
    for (const PublicSymbol& p : m.publics) publics[p.name] = p.rva;
    EXPECT_EQ(publics.count("nodebug::Helper(int)"), 1u) << "demangled from the symbol table";
    EXPECT_EQ(FindFunction(m, "nodebug::Helper(int)"), nullptr);
    EXPECT_EQ(publics.count("main"), 0u) << "a FUNC covers it";
    for (const Function& f : m.functions) {
      for (const auto& [name, rva] : publics) {
        // The end is exclusive: a function at 0x1000 of size 0x20 covers up to 0x101f, and a
        // public at 0x1020 is allowed.
        EXPECT_FALSE(rva >= f.rva && rva < f.rva + f.size) << name << " inside " << f.name;
      }
    }
  }
}

TEST(PeSymbolsTest, ForcedInlineCallGetsItsOwnRecord) {
  for (const char* variant : {"dwarf5", "dwarf4"}) {
    SCOPED_TRACE(variant);
    const ModuleSymbols m = Read(Fixture(variant));
    const Function* f = FindFunction(m, "UsesInline(int)");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->inlines.size(), 1u);
    const InlineRecord& in = f->inlines.front();
    // Depth counts from 0, the value for a call inlined straight into the function itself.
    EXPECT_EQ(in.depth, 0u);
    EXPECT_EQ(in.call_line, MarkerLine("inline-call"));
    EXPECT_NE(m.files.at(in.call_file).find("fixture.cpp"), std::string::npos);
    EXPECT_EQ(m.inline_origins.at(in.origin), "Twice(int)");
    ASSERT_FALSE(in.ranges.empty());
    // The inlined code's own lines are those of Twice's body.
    bool body_line = false;
    for (const LineRecord& l : f->lines) {
      for (const AddressRange& r : in.ranges) {
        // One match is enough, since the inlined code may be split into several ranges and these
        // may also hold other lines.
        if (l.rva >= r.rva && l.rva < r.rva + r.size && l.line == MarkerLine("twice-body")) body_line = true;
      }
    }
    EXPECT_TRUE(body_line);
  }
}

TEST(PeSymbolsTest, LambdasAreNamedByTheirWholeScope) {
  for (const char* variant : {"dwarf5", "dwarf4"}) {
    SCOPED_TRACE(variant);
    const ModuleSymbols m = Read(Fixture(variant));
    std::set<std::string> names;
    for (const Function& f : m.functions) names.insert(f.name);
    // A lambda may exist as a function of its own or only as inlined code, so both name tables are
    // searched together.
    names.insert(m.inline_origins.begin(), m.inline_origins.end());
    EXPECT_EQ(names.count("UsesLambdas(int)::{lambda(int)#1}::operator()"), 1u);
    EXPECT_EQ(names.count("UsesLambdas(int)::{lambda(char const*)#2}::operator()"), 1u);
    EXPECT_EQ(names.count("operator()"), 0u);
  }
}

TEST(PeSymbolsTest, DwarfFourAndFiveGiveTheSameRecords) {
  // Records() leaves out the publics, so this compares functions, inlines and lines only.
  EXPECT_EQ(Records(Read(Fixture("dwarf4"))), Records(Read(Fixture("dwarf5"))));
}

TEST(PeSymbolsTest, IdentityMatchesTheHeaders) {
  for (const char* variant : {"dwarf5", "buildid", "x86"}) {
    SCOPED_TRACE(variant);
    std::string error;
    std::unique_ptr<PeFile> pe = PeFile::Open(Fixture(variant), &error);
    ASSERT_NE(pe, nullptr) << error;
    const HeaderIdentity headers = ReadHeaders(Fixture(variant));
    EXPECT_EQ(pe->identity().time_stamp, headers.time_stamp);
    EXPECT_EQ(pe->identity().image_size, headers.image_size);
    EXPECT_EQ(pe->identity().x64, std::string(variant) != "x86");
    // Only the buildid variant is expected to carry a CodeView record. Its 33 characters are the
    // 32 hex digits of a 16-byte GUID and one digit of age.
    EXPECT_EQ(pe->identity().codeview_id.size(), std::string(variant) == "buildid" ? 33u : 0u);
  }
}

// Gives each test an empty directory and removes it afterwards. Binaries are copied into it
// because stripping rewrites its input in place.
class VxsymStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart. Clearing the directory first
    // removes what an earlier run with the same id may have left.
    dir_ = fs::temp_directory_path() / ("vxsym-test-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Every variant gets the same file name, so the store paths differ only by identity. A second
  // call overwrites the first copy: whatever is needed from the earlier variant must be read
  // before.
  fs::path Copy(const std::string& variant) {
    const fs::path to = dir_ / "bin" / "fixture.exe";
    fs::copy_file(Fixture(variant), to, fs::copy_options::overwrite_existing);
    return to;
  }

  fs::path dir_;
};

TEST_F(VxsymStoreTest, StrippedBinaryIsFoundUnderItsNewIdentity) {
  for (const char* variant : {"dwarf5", "buildid", "x86"}) {
    SCOPED_TRACE(variant);
    const fs::path store = dir_ / ("store-" + std::string(variant));
    const fs::path file = Copy(variant);
    // Identity and size must be taken now, as the --strip run below replaces the file's contents.
    const HeaderIdentity before = ReadHeaders(file);
    const auto size_before = fs::file_size(file);

    // The symbol file of the unstripped binary, for comparison.
    std::string out, err;
    // This run has to come before the stripping one, which leaves no debug information to compare
    // with.
    ASSERT_EQ(RunVxsym({"--out", (dir_ / "plain").string(), file.string()}, &out, &err), kVxsymOk) << err;
    const std::string plain =
        ReadAll(dir_ / "plain" / "fixture.exe" / CodeIdText(before) / "fixture.exe.sym");

    out.clear();
    ASSERT_EQ(RunVxsym({"--out", store.string(), "--strip", file.string()}, &out, &err), kVxsymOk) << err;
    const HeaderIdentity after = ReadHeaders(file);
    EXPECT_LT(fs::file_size(file), size_before);
    EXPECT_NE(after.image_size, before.image_size) << "the debug sections were mapped; stripping drops them";
    std::string error;
    std::unique_ptr<PeFile> stripped = PeFile::Open(file.string(), &error);
    ASSERT_NE(stripped, nullptr) << error;
    ModuleSymbols left;
    ASSERT_TRUE(stripped->ReadSymbols(&left, &error)) << error;
    EXPECT_TRUE(left.functions.empty()) << "no debug information left in the binary";
    EXPECT_FALSE(fs::exists(file.string() + ".vxsym-strip"));

    // The symbols come from the unstripped file but are filed under the stripped file's identity,
    // because that is the image a dump will record.
    const fs::path sym = store / "fixture.exe" / CodeIdText(after) / "fixture.exe.sym";
    ASSERT_TRUE(fs::exists(sym)) << out;
    const std::string text = ReadAll(sym);
    EXPECT_EQ(Lines(text, "INFO CODE_ID"), std::vector<std::string>{"INFO CODE_ID " + CodeIdText(after) + " fixture.exe"});
    const std::string arch = std::string(variant) == "x86" ? "x86" : "x86_64";
    // Taken from the stripped file, so the buildid case also shows that the CodeView record
    // survives stripping.
    const std::string debug_id = stripped->identity().codeview_id;
    if (std::string(variant) == "buildid") {
      ASSERT_EQ(debug_id.size(), 33u);
      EXPECT_EQ(Lines(text, "MODULE"), std::vector<std::string>{"MODULE windows " + arch + " " + debug_id + " fixture.exe"});
      // With a debug id the same text is stored twice, once under the code id and once under the
      // debug id.
      EXPECT_EQ(ReadAll(store / "fixture.exe" / debug_id / "fixture.exe.sym"), text);
    } else {
      // The space after the machine name keeps "x86" from also matching "x86_64".
      EXPECT_EQ(Lines(text, "MODULE windows " + arch + " ").size(), 1u);
    }
    EXPECT_FALSE(Lines(text, "FUNC ").empty());
    EXPECT_EQ(Lines(text, "FUNC "), Lines(plain, "FUNC ")) << "code does not move when stripped";
    EXPECT_EQ(Lines(text, "PUBLIC "), Lines(plain, "PUBLIC "));
  }
}

TEST_F(VxsymStoreTest, FailuresLeaveTheFileAsItWas) {
  const fs::path not_pe = dir_ / "bin" / "notes.exe";
  // The text starts with the DOS signature but its 19 bytes end before offset 0x3c, where the PE
  // header's position would be. The temporary stream closes at the end of the statement, so the
  // contents are on disk before the first run.
  std::ofstream(not_pe) << "MZ but nothing else";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit;
  };
  const std::string store = (dir_ / "store").string();
  // Wrong arguments take precedence over a bad file: the rows without a store and with an unknown
  // option also name the invalid image, yet must report a usage error.
  const Case cases[] = {
      {"no store", {"--strip", not_pe.string()}, kVxsymUsage},
      {"no file", {"--out", store}, kVxsymUsage},
      {"unknown option", {"--out", store, "--fast", not_pe.string()}, kVxsymUsage},
      {"not a PE image", {"--out", store, "--strip", not_pe.string()}, kVxsymFailed},
      {"missing file", {"--out", store, (dir_ / "none.exe").string()}, kVxsymFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out, err;
    EXPECT_EQ(RunVxsym(c.args, &out, &err), c.exit);
    EXPECT_FALSE(err.empty());
    EXPECT_EQ(ReadAll(not_pe), "MZ but nothing else");
    // The store may be absent or empty. Existence is tested first because is_empty throws on a
    // missing path.
    EXPECT_FALSE(fs::exists(store) && !fs::is_empty(store));
  }
}

TEST(Vxsym, HelpGoesToStandardOutput) {
  std::string out, err;
  EXPECT_EQ(RunVxsym({"--help"}, &out, &err), kVxsymOk);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(out.rfind("usage: vxsym --out STORE [--strip] [--force] FILE...\n", 0), 0u) << out;
  EXPECT_NE(out.find("--strip"), std::string::npos);
  EXPECT_NE(out.find("--pdb PDB FILE"), std::string::npos);
  EXPECT_NE(out.find("STORE/<pdb>/<debug id>/<pdb without .pdb>.sym"), std::string::npos);
  EXPECT_EQ(err, "");
  // Help is accepted only on its own; a file beside it makes the call a usage error.
  EXPECT_EQ(RunVxsym({"--help", "x.exe"}, &out, &err), kVxsymUsage);
}

// A build's good symbol file survives a damaged copy of the build and a poorer
// symbol file of the same identity, unless asked.
TEST_F(VxsymStoreTest, AGoodSymbolFileIsNeverReplacedByAPoorerOne) {
  const fs::path file = Copy("dwarf5");
  const fs::path store = dir_ / "store";
  std::string out, err;
  ASSERT_EQ(RunVxsym({"--out", store.string(), file.string()}, &out, &err), kVxsymOk) << err;
  const fs::path sym = store / "fixture.exe" / CodeIdText(ReadHeaders(file)) / "fixture.exe.sym";
  const std::string good = ReadAll(sym);
  const size_t functions = Lines(good, "FUNC ").size();
  ASSERT_GT(functions, 1u);

  // Cut by one byte: the string table that names the debug sections is lost.
  std::string bytes = ReadAll(file);
  // Section names longer than eight characters, such as .debug_info, are kept in the string table
  // at the end of the file. The headers stay intact, so the damaged copy still has the identity of
  // the good one and aims at the same symbol file.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes.substr(0, bytes.size() - 1);
  err.clear();
  EXPECT_EQ(RunVxsym({"--out", store.string(), file.string()}, &out, &err), kVxsymFailed);
  EXPECT_NE(err.find("past the end of the file"), std::string::npos) << err;
  EXPECT_EQ(ReadAll(sym), good);

  // The stored file of this identity knows one function more than the binary gives.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  // The added record makes the stored count one higher than the binary's. With 11 functions in the
  // binary, the refusal must name 12 and 11.
  const std::string richer = good + "FUNC fffff0 1 0 kept_elsewhere\n";
  std::ofstream(sym, std::ios::binary | std::ios::trunc) << richer;
  // The order matters: the refused run must leave the richer file in place, so that the forced run
  // has something to replace.
  for (const bool force : {false, true}) {
    SCOPED_TRACE(force);
    std::vector<std::string> args = {"--out", store.string(), file.string()};
    if (force) args.insert(args.begin(), "--force");
    err.clear();
    EXPECT_EQ(RunVxsym(args, &out, &err), force ? kVxsymOk : kVxsymFailed);
    EXPECT_EQ(ReadAll(sym), force ? good : richer);
    if (!force) {
      EXPECT_NE(err.find("holds " + std::to_string(functions + 1) + " functions, this binary gives " +
                         std::to_string(functions) + ": kept (--force replaces it)"),
                std::string::npos)
          << err;
    }
  }
}

// The stack walker's reader takes the whole file, finds the functions, their
// lines and the inlined call, and every function has unwind rows (x64: from its
// unwind data; i686: from .eh_frame).
TEST_F(VxsymStoreTest, ReaderFindsFunctionsInlinesAndUnwindRows) {
  for (const char* variant : {"dwarf5", "x86"}) {
    SCOPED_TRACE(variant);
    const fs::path file = Copy(variant);
    std::string out, err;
    ASSERT_EQ(RunVxsym({"--out", (dir_ / "store").string(), file.string()}, &out, &err), kVxsymOk) << err;
    const std::string text = ReadAll(dir_ / "store" / "fixture.exe" / CodeIdText(ReadHeaders(file)) / "fixture.exe.sym");
    std::string error;
    std::unique_ptr<stackwalk::SymbolFile> parsed = stackwalk::SymbolFile::Parse(text, &error);
    ASSERT_NE(parsed, nullptr) << error;
    // No skipped lines means that the reader understood every record the writer produced.
    EXPECT_EQ(parsed->skipped_lines(), 0u);
    EXPECT_EQ(parsed->code_id(), CodeIdText(ReadHeaders(file)));

    const ModuleSymbols m = Read(file.string());
    for (const char* name : {"main", "UsesInline(int)", "shapes::Box::Area() const", "plain_c_function"}) {
      SCOPED_TRACE(name);
      const Function* f = FindFunction(m, name);
      ASSERT_NE(f, nullptr);
      char init[48];
      // The address is in hex without padding, and the space after it ends the match: 0x1450 must
      // not also find 0x14500. Exactly one unwind record may start at each function.
      std::snprintf(init, sizeof init, "STACK CFI INIT %llx ", static_cast<unsigned long long>(f->rva));
      EXPECT_EQ(Lines(text, init).size(), 1u);
      stackwalk::SymbolInfo info;
      ASSERT_TRUE(parsed->Lookup(f->rva, &info));
      // Frames run from the innermost outwards, so the last one is the real function even where
      // inlined code sits at its first address.
      EXPECT_EQ(info.frames.back().function, name);
    }
    const Function* f = FindFunction(m, "UsesInline(int)");
    ASSERT_NE(f, nullptr);
    ASSERT_FALSE(f->inlines.empty());
    stackwalk::SymbolInfo info;
    ASSERT_TRUE(parsed->Lookup(f->inlines.front().ranges.front().rva, &info));
    // One address inside the inlined range yields both frames: the inner one with the line in
    // Twice's body, the outer one with the line of the call.
    ASSERT_EQ(info.frames.size(), 2u);
    EXPECT_EQ(info.frames[0].function, "Twice(int)");
    EXPECT_EQ(info.frames[0].line, MarkerLine("twice-body"));
    EXPECT_EQ(info.frames[1].function, "UsesInline(int)");
    EXPECT_EQ(info.frames[1].line, MarkerLine("inline-call"));
  }
}

// The program itself, as the build runs it: exit code and no leak reports.
TEST_F(VxsymStoreTest, ProgramWritesTheStore) {
  const fs::path file = Copy("dwarf5");
  // Quotes keep paths with spaces in one piece for the shell, and both output streams go to a log
  // that is shown if the run fails.
  const std::string command = std::string(VX_VXSYM_PROGRAM) + " --out '" + (dir_ / "store").string() + "' '" +
                              file.string() + "' > '" + (dir_ / "log").string() + "' 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << ReadAll(dir_ / "log");
  EXPECT_TRUE(fs::exists(dir_ / "store" / "fixture.exe" / CodeIdText(ReadHeaders(file)) / "fixture.exe.sym"));
}

}  // namespace
}  // namespace vx::symbols
