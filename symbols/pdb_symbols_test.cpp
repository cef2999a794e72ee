// vxsym over a program of Microsoft's ABI and its PDB, built with clang and lld
// at test time (see CMakeLists.txt), judged by LLVM's own PDB tools.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "stackwalk/symbols.h"
#include "symbols/pdb_symbols.h"
#include "symbols/pe_symbols.h"
#include "symbols/symbols_test_util.h"
#include "symbols/vxsym_cli.h"

namespace vx::symbols {
namespace {

namespace fs = std::filesystem;
using test::Lines;
using test::ReadAll;

// The two builds of the program: "first" records its PDB's path as it lies
// here, "second" (a function more) records C:\build\msvc_fixture.pdb.
fs::path Exe(const std::string& build) { return fs::path(VX_MSVC_FIXTURES) / build / "msvc_fixture.exe"; }
fs::path Pdb(const std::string& build) { return fs::path(VX_MSVC_FIXTURES) / build / "msvc_fixture.pdb"; }

uint32_t MarkerLine(const std::string& marker) { return test::MarkerLine(VX_MSVC_FIXTURE_SOURCE, marker); }

// Standard output of a command line (whose arguments need no quoting).
std::string Output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) {
    ADD_FAILURE() << "cannot run " << command;
    return out;
  }
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << command;
  return out;
}

// What follows the first `label` in text, up to `end`; "" when label is not there.
std::string After(const std::string& text, const std::string& label, char end, size_t from = 0) {
  const size_t at = text.find(label, from);
  if (at == std::string::npos) return std::string();
  const size_t start = at + label.size();
  return text.substr(start, text.find(end, start) - start);
}

std::string DebugIdOf(const fs::path& exe) {
  std::string error;
  std::unique_ptr<PeFile> pe = PeFile::Open(exe.string(), &error);
  EXPECT_NE(pe, nullptr) << error;
  return pe ? pe->identity().codeview_id : std::string();
}

std::string CodeIdOf(const fs::path& exe) {
  std::string error;
  std::unique_ptr<PeFile> pe = PeFile::Open(exe.string(), &error);
  EXPECT_NE(pe, nullptr) << error;
  return pe ? stackwalk::CodeId(pe->identity().time_stamp, pe->identity().image_size) : std::string();
}

class VxsymPdbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vxsym-pdb-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs vxsym on the first build where it was made; its symbol file's text.
  std::string SymbolFileOfFirstBuild() {
    std::string out, err;
    EXPECT_EQ(RunVxsym({"--out", (dir_ / "store").string(), Exe("first").string()}, &out, &err), kVxsymOk) << err;
    return ReadAll(dir_ / "store" / "msvc_fixture.pdb" / DebugIdOf(Exe("first")) / "msvc_fixture.sym");
  }

  fs::path dir_;
};

TEST(PdbSymbolsTest, IdentityIsTheRecordsAndLlvmPdbutilsAndDiffersBetweenBuilds) {
  std::map<std::string, std::string> ids;
  for (const char* build : {"first", "second"}) {
    SCOPED_TRACE(build);
    std::string error;
    std::unique_ptr<PdbFile> pdb = PdbFile::Open(Pdb(build).string(), &error);
    ASSERT_NE(pdb, nullptr) << error;
    std::unique_ptr<PeFile> pe = PeFile::Open(Exe(build).string(), &error);
    ASSERT_NE(pe, nullptr) << error;
    EXPECT_EQ(pdb->debug_id(), pe->identity().codeview_id);
    EXPECT_EQ(pe->identity().pdb_path,
              std::string(build) == "first" ? Pdb("first").string() : std::string("C:\\build\\msvc_fixture.pdb"));
    // llvm-pdbutil prints {GUID-WITH-DASHES} and the age in decimal.
    const std::string summary = Output(std::string(VX_PDBUTIL) + " dump -summary " + Pdb(build).string());
    const std::string guid = After(summary, "GUID: {", '}'), age = After(summary, "Age: ", '\n');
    ASSERT_FALSE(guid.empty() || age.empty()) << summary;
    std::string expected;
    for (char c : guid) {
      if (c != '-') expected += c;
    }
    char age_hex[16];
    std::snprintf(age_hex, sizeof age_hex, "%x", static_cast<unsigned>(std::stoul(age)));
    EXPECT_EQ(pdb->debug_id(), expected + age_hex);
    ids[build] = pdb->debug_id();
  }
  EXPECT_NE(ids["first"], ids["second"]);

  std::string error;
  EXPECT_EQ(PdbFile::Open(Exe("first").string(), &error), nullptr);
  EXPECT_FALSE(error.empty());
}

// Every line record's start, every inlined call's start and every public
// symbol, looked up in what vxsym wrote by the stack walker's reader, against
// llvm-symbolizer reading the PDB itself: the same frames, innermost first,
// with the same names, files and lines.
TEST_F(VxsymPdbTest, FramesAgreeWithLlvmSymbolizer) {
  const std::string text = SymbolFileOfFirstBuild();
  std::string error;
  std::unique_ptr<stackwalk::SymbolFile> parsed = stackwalk::SymbolFile::Parse(text, &error);
  ASSERT_NE(parsed, nullptr) << error;
  EXPECT_EQ(parsed->skipped_lines(), 0u);

  std::set<uint64_t> rvas;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    uint64_t rva = 0;
    if (first == "PUBLIC") {
      fields >> std::hex >> rva;
    } else if (first == "INLINE") {
      uint64_t skip;
      fields >> skip >> skip >> skip >> skip >> std::hex >> rva;
    } else if (!first.empty() && std::isxdigit(static_cast<unsigned char>(first[0])) && first != "FILE" &&
               first != "FUNC") {
      rva = std::stoull(first, nullptr, 16);
    }
    if (rva) rvas.insert(rva);
  }
  ASSERT_GT(rvas.size(), 8u);

  std::string command = std::string(VX_SYMBOLIZER) + " --obj=" + Exe("first").string() + " --relative-address";
  for (uint64_t rva : rvas) command += " 0x" + [&] { std::ostringstream s; s << std::hex << rva; return s.str(); }();
  std::istringstream judged(Output(command));
  bool depth_two_seen = false;
  for (uint64_t rva : rvas) {
    SCOPED_TRACE(testing::Message() << "rva 0x" << std::hex << rva);
    struct Frame {
      std::string function, file;
      uint32_t line;
    };
    std::vector<Frame> theirs;
    for (std::string name, place; std::getline(judged, name) && !name.empty() && std::getline(judged, place);) {
      // place is FILE:LINE:COLUMN, "??:0:0" when unknown.
      const size_t column = place.rfind(':'), line = place.rfind(':', column - 1);
      const std::string file = place.substr(0, line);
      theirs.push_back({name, file == "??" ? "" : file,
                        static_cast<uint32_t>(std::stoul(place.substr(line + 1, column - line - 1)))});
    }
    stackwalk::SymbolInfo ours;
    ASSERT_TRUE(parsed->Lookup(rva, &ours));
    ASSERT_EQ(ours.frames.size(), theirs.size());
    for (size_t i = 0; i < theirs.size(); ++i) {
      EXPECT_EQ(ours.frames[i].function, theirs[i].function) << "frame " << i;
      EXPECT_EQ(ours.frames[i].file, theirs[i].file) << "frame " << i;
      EXPECT_EQ(ours.frames[i].line, theirs[i].line) << "frame " << i;
    }
    if (ours.frames.size() == 3 && ours.frames[0].function == "Twice" &&
        ours.frames[0].line == MarkerLine("twice-body") && ours.frames[1].function == "Outer" &&
        ours.frames[1].line == MarkerLine("twice-call") && ours.frames[2].function == "UsesInline(int)" &&
        ours.frames[2].line == MarkerLine("outer-call")) {
      depth_two_seen = true;
    }
  }
  EXPECT_TRUE(depth_two_seen) << "Twice inlined into Outer inlined into UsesInline";
  EXPECT_EQ(Lines(text, "FUNC ").size(), 3u) << text;
  EXPECT_EQ(Lines(text, "PUBLIC ").size(), 2u) << "nodebug::Helper and the import thunk\n" << text;
  EXPECT_EQ(Lines(text, "INLINE_ORIGIN ").size(), 2u) << text;
}

// The procedures llvm-pdbutil lists are the FUNC records, at the same place and size.
TEST_F(VxsymPdbTest, FunctionsAreTheProceduresLlvmPdbutilLists) {
  const std::string text = SymbolFileOfFirstBuild();
  const std::string headers = Output(std::string(VX_PDBUTIL) + " dump -section-headers " + Pdb("first").string());
  std::vector<uint64_t> section_rvas;
  std::istringstream header_lines(headers);
  for (std::string line; std::getline(header_lines, line);) {
    if (line.find(" virtual address") != std::string::npos) section_rvas.push_back(std::stoull(line, nullptr, 16));
  }
  ASSERT_FALSE(section_rvas.empty()) << headers;
  const std::string symbols = Output(std::string(VX_PDBUTIL) + " dump -symbols " + Pdb("first").string());
  std::set<std::pair<uint64_t, uint64_t>> theirs, ours;
  // S_GPROC32 [size = 52] `UsesInline`
  //      parent = 0, end = 436, addr = 0001:0016, code size = 32
  for (const char* kind : {"S_GPROC32 [", "S_LPROC32 ["}) {
    for (size_t at = symbols.find(kind); at != std::string::npos; at = symbols.find(kind, at + 1)) {
      const std::string place = After(symbols, "addr = ", ',', at), size = After(symbols, "code size = ", '\n', at);
      ASSERT_EQ(place.size(), 9u) << place;
      const size_t section = std::stoul(place.substr(0, 4));
      ASSERT_GE(section, 1u);
      ASSERT_LE(section, section_rvas.size());
      theirs.insert({section_rvas[section - 1] + std::stoull(place.substr(5)), std::stoull(size)});
    }
  }
  for (const std::string& line : Lines(text, "FUNC ")) {
    std::istringstream fields(line.substr(5));
    uint64_t rva, size;
    fields >> std::hex >> rva >> size;
    ours.insert({rva, size});
  }
  EXPECT_EQ(ours, theirs);
  size_t sites = 0;
  for (size_t at = symbols.find("S_INLINESITE "); at != std::string::npos; at = symbols.find("S_INLINESITE ", at + 1)) {
    ++sites;
  }
  EXPECT_EQ(Lines(text, "INLINE ").size(), sites);
  EXPECT_EQ(sites, 2u) << "Outer in UsesInline, Twice in Outer";
}

// The module is named as Breakpad names PDB-built ones, its unwind rows come
// from the PE, and the store's reader finds it by its PDB name and debug id
// alone, as it does for a dump whose module record carries the CodeView record.
TEST_F(VxsymPdbTest, StoreKeepsItUnderThePdbNameWhereTheReaderFindsIt) {
  const std::string text = SymbolFileOfFirstBuild();
  const std::string debug_id = DebugIdOf(Exe("first"));
  EXPECT_EQ(Lines(text, "MODULE "), std::vector<std::string>{"MODULE windows x86_64 " + debug_id + " msvc_fixture.pdb"});
  EXPECT_EQ(Lines(text, "INFO "),
            std::vector<std::string>{"INFO CODE_ID " + CodeIdOf(Exe("first")) + " msvc_fixture.exe"});
  EXPECT_EQ(ReadAll(dir_ / "store" / "msvc_fixture.exe" / CodeIdOf(Exe("first")) / "msvc_fixture.exe.sym"), text);
  EXPECT_EQ(Lines(text, "STACK CFI INIT ").size(), 1u) << "start calls others: the one function with unwind data";

  stackwalk::SymbolStore store({(dir_ / "store").u16string()});
  // A renamed binary and a time stamp no store holds: only the PDB's key can match.
  const stackwalk::ModuleIdentity module{u"C:\\Program Files\\App\\Renamed.exe", 1, 2, debug_id,
                                         "C:\\build\\MSVC_FIXTURE.PDB"};
  const stackwalk::SymbolFile* file = store.Find(module);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->debug_id(), debug_id);
  const stackwalk::ModuleIdentity other_build{u"msvc_fixture.exe", 1, 2, DebugIdOf(Exe("second")),
                                              "msvc_fixture.pdb"};
  EXPECT_EQ(store.Find(other_build), nullptr);
}

// Where vxsym looks for the PDB, and that a PDB of another build never names a
// frame: such a run writes nothing at all.
TEST_F(VxsymPdbTest, FindsThePdbOfThisBuildOrWritesNothing) {
  struct Case {
    const char* name;
    const char* build;   // which binary, copied alone into a folder of its own
    const char* beside;  // the build whose PDB is put beside it as msvc_fixture.pdb, "fifo" for a FIFO; "" for none
    const char* given;   // the build whose PDB --pdb names where it was made; "" for none
    const char* error;   // "" when it succeeds
  };
  const Case cases[] = {
      {"at the path the record names", "first", "", "", ""},
      {"beside the binary", "second", "second", "", ""},
      {"given", "second", "", "second", ""},
      {"another build's beside the binary", "second", "first", "", "is of another build"},
      {"another build's given", "first", "", "second", "is of another build"},
      {"another build's given, though the right one is beside", "second", "second", "first", "is of another build"},
      {"none to be found", "second", "", "", "was not found"},
      {"a FIFO in its place, which would wait for a writer", "second", "fifo", "", "was not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / c.name;
    const fs::path store = folder / "store";
    fs::create_directories(folder / "bin");
    const fs::path exe = folder / "bin" / "msvc_fixture.exe";
    fs::copy_file(Exe(c.build), exe);
    if (std::string(c.beside) == "fifo") {
      ASSERT_EQ(::mkfifo((folder / "bin" / "msvc_fixture.pdb").c_str(), 0600), 0);
    } else if (*c.beside) {
      fs::copy_file(Pdb(c.beside), folder / "bin" / "msvc_fixture.pdb");
    }
    std::vector<std::string> args = {"--out", store.string(), exe.string()};
    if (*c.given) args.insert(args.begin(), {"--pdb", Pdb(c.given).string()});
    std::string out, err;
    const int exit = RunVxsym(args, &out, &err);
    if (*c.error) {
      EXPECT_EQ(exit, kVxsymFailed);
      EXPECT_NE(err.find(c.error), std::string::npos) << err;
      EXPECT_FALSE(fs::exists(store)) << "nothing written";
      continue;
    }
    EXPECT_EQ(exit, kVxsymOk) << err;
    const std::string debug_id = DebugIdOf(Exe(c.build));
    const std::string text = ReadAll(store / "msvc_fixture.pdb" / debug_id / "msvc_fixture.sym");
    EXPECT_EQ(Lines(text, "MODULE "),
              std::vector<std::string>{"MODULE windows x86_64 " + debug_id + " msvc_fixture.pdb"});
    EXPECT_EQ(Lines(text, "FUNC ").size(), std::string(c.build) == "second" ? 4u : 3u) << text;
  }
  std::string out, err;
  EXPECT_EQ(RunVxsym({"--out", (dir_ / "store").string(), "--pdb", Pdb("first").string(), Exe("first").string(),
                      Exe("second").string()},
                     &out, &err),
            kVxsymUsage)
      << "one PDB cannot belong to two binaries";
}

}  // namespace
}  // namespace vx::symbols
