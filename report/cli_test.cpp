// vxreport's commands on real folders: safe extraction of hostile names,
// no overwriting, triage of mixed good, changed and damaged reports.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/u16.h"
#include "report/cli.h"
#include "report/minidump.h"
#include "report/reader_threads.h"
#include "report/report_test_util.h"
#include "report/signature.h"
#include "report/store_symbols.h"
#include "stackwalk/symbols.h"
#include "triage/outputs.h"
#include "tests/util/memory_fs.h"
#include "common/windows1252.h"

namespace vx::report {
namespace {

namespace fs = std::filesystem;

using test::Folder;
using test::WriteFile;

// Reads the bytes unchanged, in binary mode. A file that cannot be opened comes back as an empty
// string rather than an error, so the comparisons with expected text below also fail when the file
// is missing.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a command as the entry program would, but leaves the environment argument at its default:
// no symbol stores, no lists files, no mail reader and no report store come into play. Tests that
// need another file layer call RunVxReport themselves. A test that checks the whole text of a
// later run first assigns a fresh CliOutput.
int Vx(const std::vector<std::string>& args, CliOutput* out) {
  std::vector<std::u16string> wide;
  for (const std::string& a : args) wide.push_back(FromUtf8(a));
  return RunVxReport(wide, NativeFileSystem(), DecodeWindows1252, out);
}

// Every file below root, relative to it.
std::vector<std::string> Tree(const fs::path& root) {
  // Folders are listed too, not just files, which is why "out" has a line of its own when a test
  // lists the parent folder. Links are listed by name and not followed, the default of the
  // recursive iterator.
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(root)) names.push_back(fs::relative(e.path(), root).string());
  // Directory iteration has no defined order, so the names are sorted by byte. The expected lists
  // below follow that: capitals come first, then '_', then small letters, then the bytes of
  // non-ASCII names.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SafeFileName, NoNameLeavesTheFolder) {
  // The pairs fix the finer rules as well. "C:\" at the start is dropped as a drive, while
  // "C:x.txt" just has its colon replaced. COM10 and console stay as they are because they merely
  // begin like a device name. The hidden tag character U+E0041 takes two UTF-16 units but becomes
  // one '_', and the emoji, also two units, is kept.
  const struct {
    std::u16string in;
    std::u16string out;
  } cases[] = {
      {u"VXCrash.dmp", u"VXCrash.dmp"},
      {u"../../etc/passwd", u"etc_passwd"},
      {u"..\\..\\evil.exe", u"evil.exe"},
      {u"/abs/path.txt", u"abs_path.txt"},
      {u"C:\\Windows\\system32\\x.dll", u"Windows_system32_x.dll"},
      {u"C:x.txt", u"C_x.txt"},
      {u"CON", u"_CON"},
      {u"con.txt", u"_con.txt"},
      {u"Lpt3.log", u"_Lpt3.log"},
      {u"COM10.txt", u"COM10.txt"},
      {u"console.txt", u"console.txt"},
      {u"a<b>c:d\"e|f?g*h", u"a_b_c_d_e_f_g_h"},
      {u"tab\there\x01", u"tab_here_"},
      {u"trailing. . ", u"trailing"},
      {u"..", u""},
      {u"./.", u""},
      {u"", u""},
      {u"\u041e\u0442\u0447\u0451\u0442.txt", u"\u041e\u0442\u0447\u0451\u0442.txt"},
      // what shows as '?' on a terminal is written as '_': "gnp.exe" never reads as "exe.png"
      {u"gnp.\u202Eexe", u"gnp._exe"},
      {u"\u200F\u061C\u200Bmark\u2066s\u2069.txt", u"___mark_s_.txt"},
      {u"c1\u0085\u009B.log", u"c1__.log"},
      {u"tag\U000E0041.txt", u"tag_.txt"},
      {u"\U0001F600.txt", u"\U0001F600.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeFileName(c.in), c.out) << ToUtf8(c.in);
  // Each of the 300 letters takes two bytes in UTF-8, 600 in all, so at most 120 of them fit into
  // the 240 bytes allowed. The lower bound of 230 makes sure that the name is cut close to the
  // limit and not far below it.
  const std::u16string longest = SafeFileName(std::u16string(300, u'\u00e9'));
  EXPECT_LE(ToUtf8(longest).size(), 240u);
  EXPECT_GT(ToUtf8(longest).size(), 230u);
}

// Ties the promise in the help text to the behaviour that the SafeFileName cases and the terminal
// display test check. Whoever rewords the help has to keep this phrase or change it here too.
TEST(Help, SaysWrittenNamesAreMadeSafeAsShownOnes) {
  CliOutput out;
  EXPECT_EQ(Vx({"--help"}, &out), kExitOk);
  EXPECT_NE(out.out.find("written names are made safe as shown ones"), std::string::npos) << out.out;
  EXPECT_TRUE(out.err.empty()) << out.err;
}

// The good case for extract: the folder "out" does not exist beforehand, so the command has to
// create it. The full listing rules out extra files, such as a temporary one left behind, and each
// file is compared with the entry's data as the test helper takes it from the same archive.
TEST(Extract, RealReportLandsWithItsBytes) {
  Folder f;
  const std::string archive = test::FixtureBytes();
  WriteFile(f.path() / "Main.vxc", archive);
  CliOutput out;
  ASSERT_EQ(Vx({"extract", (f.path() / "Main.vxc").string(), (f.path() / "out").string()}, &out), kExitOk) << out.err;
  EXPECT_EQ(Tree(f.path() / "out"),
            (std::vector<std::string>{"Trace.log", "VXCrash.dmp", "VXErrorLog.txt", "VXRegistryKeys.txt"}));
  for (const char* name : {"Trace.log", "VXCrash.dmp", "VXErrorLog.txt", "VXRegistryKeys.txt"}) {
    EXPECT_EQ(ReadFile(f.path() / "out" / name), test::EntryData(archive, name)) << name;
  }
}

// Puts names that point elsewhere, a device name, an unusable name and two names differing in case
// into one archive. All eight must be written and the run must end with kExitOk: a changed name is
// not a fault. ".." leaves nothing usable, so that entry is named after its position, the sixth:
// "entry-6".
TEST(Extract, HostileNamesStayInsideAndDuplicatesSideBySide) {
  Folder f;
  const std::string archive = test::RawArchive({test::Stored("../escape.txt", "1"),
                                                test::Stored("/tmp/absolute.txt", "2"),
                                                test::Stored("C:\\Windows\\win.ini", "3"),
                                                test::Stored("..\\..\\back.txt", "4"),
                                                test::Stored("NUL", "5"),
                                                test::Stored("..", "6"),
                                                test::Stored("same.txt", "7"),
                                                test::Stored("SAME.txt", "8")});
  WriteFile(f.path() / "h.vxc", archive);
  CliOutput out;
  // The listing that follows starts at the parent of the target folder, because an entry such as
  // "../escape.txt", taken literally, would land beside "out" and not in it.
  ASSERT_EQ(Vx({"extract", (f.path() / "h.vxc").string(), (f.path() / "out").string()}, &out), kExitOk) << out.err;
  // Nothing beside the archive and the target folder appeared.
  EXPECT_EQ(Tree(f.path()), (std::vector<std::string>{"h.vxc", "out", "out/SAME.txt (2)", "out/Windows_win.ini",
                                                      "out/_NUL", "out/back.txt", "out/entry-6", "out/escape.txt",
                                                      "out/same.txt", "out/tmp_absolute.txt"}));
  // "same.txt" came first and keeps its name; the later "SAME.txt" gets the number. The content
  // shows that the number went to the later entry and that its data went with it.
  EXPECT_EQ(ReadFile(f.path() / "out" / "SAME.txt (2)"), "8");
}

// Names that one Windows disk holds as one file land side by side, whatever
// their case in any script; each base name numbers its copies on from the last.
TEST(Extract, DuplicatesFoldAsNtfsAndNumberOn) {
  Folder f;
  // The letter "e" after \x9f stands in a literal of its own, since the compiler would otherwise
  // read it as one more hex digit of the escape. "straße" and "STRASSE" must both keep their
  // names: the folding works letter by letter and does not turn one letter into two.
  std::vector<test::RawEntry> entries;
  for (const char* name : {"\xc3\x89t\xc3\xa9.txt", "\xc3\xa9T\xc3\x89.TXT", "stra\xc3\x9f" "e", "STRASSE",
                           "a.txt", "a.txt (2)", "a.txt", "A.TXT", "\xd0\xbe.log", "\xd0\x9e.log"}) {
    // Each entry holds its own original name as data, so the files on disk tell which entry ended
    // up under which name.
    entries.push_back(test::Stored(name, name));
    entries.back().flags = 0x800;  // UTF-8 names
  }
  WriteFile(f.path() / "d.vxc", test::RawArchive(entries));
  CliOutput out;
  // Trace of the "a.txt" names: the first keeps its name, and the entry really called "a.txt (2)"
  // takes that name. The second "a.txt" finds 2 taken and becomes "(3)", and "A.TXT", the same
  // name to Windows, goes on to "(4)".
  ASSERT_EQ(Vx({"extract", (f.path() / "d.vxc").string(), (f.path() / "out").string()}, &out), kExitOk) << out.err;
  EXPECT_EQ(Tree(f.path() / "out"),
            (std::vector<std::string>{"A.TXT (4)", "STRASSE", "a.txt", "a.txt (2)", "a.txt (3)",
                                      "stra\xc3\x9f" "e", "\xc3\x89t\xc3\xa9.txt", "\xc3\xa9T\xc3\x89.TXT (2)",
                                      "\xd0\x9e.log (2)", "\xd0\xbe.log"}));
  EXPECT_EQ(ReadFile(f.path() / "out" / "a.txt (2)"), "a.txt (2)");
  // The repeated "a.txt" must not have replaced the entry whose stored name happens to look like a
  // numbered copy. Both files are there, each with its own data.
  EXPECT_EQ(ReadFile(f.path() / "out" / "a.txt (3)"), "a.txt");
}

// The native file system (forwarded with no byte budget) with a link planted at
// the first temporary name just before it is created, as a second process could
// do between a look and an open.
class PlantingFileSystem : public vx::test::FaultyFileSystem {
 public:
  // outside is where the planted link will point. The test later looks at that file to see whether
  // anything was written through the link.
  explicit PlantingFileSystem(fs::path outside)
      : FaultyFileSystem(NativeFileSystem(), UINT64_MAX), outside_(std::move(outside)) {}
  // Both ways of creating a file plant the link first and then go to the native layer, so the test
  // holds whichever of the two the program uses for its temporary file.
  std::unique_ptr<FileWriter> Create(const std::u16string& path, Share share) override {
    Plant(path);
    return NativeFileSystem().Create(path, share);
  }
  std::unique_ptr<FileWriter> CreateNew(const std::u16string& path, Share share) override {
    Plant(path);
    return NativeFileSystem().CreateNew(path, share);
  }

 private:
  void Plant(const std::u16string& path) {
    // The length is checked before the suffix because size() - 7 would wrap around for a shorter
    // path. Just the first ".vxpart" name gets a link: planted_ stays set afterwards, so the
    // program can succeed with its next temporary name.
    if (planted_ || path.size() < 7 || path.compare(path.size() - 7, 7, u".vxpart") != 0) return;
    planted_ = true;
    fs::create_symlink(outside_, fs::path(path));
  }
  fs::path outside_;
  bool planted_ = false;
};

// Extract's entries and the triage page: a link at the temporary name, planted
// between a look and an open or left dangling beforehand, is never written through.
TEST(TemporaryFiles, AreCreatedAnewNeverThroughALink) {
  // Two commands that write files, each with two kinds of link. "planted" has the link appear
  // during the run and point to an existing file; otherwise the link is there before the run and
  // points to a file that does not exist.
  const struct {
    const char* command;
    bool planted;  // else a dangling link waits at the first temporary name
  } cases[] = {{"extract", true}, {"extract", false}, {"triage", true}, {"triage", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + (c.planted ? " planted" : " dangling"));
    Folder f;
    WriteFile(f.path() / "p.vxc", c.command == std::string("extract")
                                      ? test::RawArchive({test::Stored("p.txt", "entry data")})
                                      : test::FixtureBytes());
    const fs::path target = c.command == std::string("extract") ? f.path() / "out" / "p.txt" : f.path() / "PAGE";
    // The two cases need different proof: an existing file must keep its content, and a missing
    // one must stay missing.
    const fs::path outside = f.path() / (c.planted ? "outside.txt" : "nowhere.txt");
    if (c.planted) {
      WriteFile(outside, "keep");
    } else {
      // For extract, the folder "out" is normally made by the command. Here it has to exist before
      // the run, because the link is placed inside it.
      fs::create_directories(target.parent_path());
      fs::create_symlink(outside, target.string() + ".vxpart");
    }
    PlantingFileSystem planting(outside);
    // The planting layer is used just where the link has to appear between a look and an open. The
    // dangling link is already on disk, so the native layer is enough there.
    FileSystem& files = c.planted ? static_cast<FileSystem&>(planting) : NativeFileSystem();
    std::vector<std::u16string> args = {FromUtf8(c.command), (f.path() / "p.vxc").u16string()};
    // extract takes its target folder after the archive, while triage takes the page as the value
    // of --html, which is inserted between the command and the report.
    if (c.command == std::string("extract")) args.push_back((f.path() / "out").u16string());
    else args.insert(args.begin() + 1, {u"--html", target.u16string()});
    CliOutput out;
    EXPECT_EQ(RunVxReport(args, files, DecodeWindows1252, &out), kExitOk) << out.err;
    if (c.planted) EXPECT_EQ(ReadFile(outside), "keep");
    else EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
    // symlink_status looks at the name itself without following it. Had the program moved the link
    // into place as its result, the target would be a link here, even if its content read
    // correctly.
    EXPECT_EQ(fs::symlink_status(target).type(), fs::file_type::regular);
    EXPECT_NE(ReadFile(target).find(c.command == std::string("extract") ? "entry data" : "<html"), std::string::npos);
    // This also proves that the first temporary name is the target with ".vxpart" added. Under any
    // other scheme the planting case would leave no link at this path, and the test would not have
    // tried what it claims to.
    EXPECT_TRUE(fs::is_symlink(target.string() + ".vxpart"));  // passed by, left as it was
  }
}

// A file already lying at the temporary name may belong to someone else, so it is neither reused
// nor removed; the entry goes through another temporary name. The final count of two files, the
// report and the leftover, shows that this other name is gone again.
TEST(Extract, UnicodePathNamesAndLeftoversOfEarlierRuns) {
  Folder f;
  // The writer stores "?????.txt" in the code page and the real name in the Unicode Path field.
  WriteFile(f.path() / "u.vxc", test::WriterArchive({{u"\u041e\u0442\u0447\u0451\u0442.txt", "report"}}));
  fs::create_directory(f.path() / "out");
  WriteFile(f.path() / "out" / "\u041e\u0442\u0447\u0451\u0442.txt.vxpart", "someone else's");
  CliOutput out;
  ASSERT_EQ(Vx({"extract", (f.path() / "u.vxc").string(), (f.path() / "out").string()}, &out), kExitOk) << out.err;
  EXPECT_EQ(ReadFile(f.path() / "out" / "\u041e\u0442\u0447\u0451\u0442.txt"), "report");
  EXPECT_EQ(ReadFile(f.path() / "out" / "\u041e\u0442\u0447\u0451\u0442.txt.vxpart"), "someone else's");
  EXPECT_EQ(Tree(f.path() / "out").size(), 2u);
}

// Goes through the rules for replacing in order, on one target folder: an existing file stops the
// entry, --force does not let a damaged entry in, and --force with an intact entry replaces the
// file. The steps build on each other, since "keep.txt" must still hold "old" when the third one
// starts.
TEST(Extract, ExistingFilesNeedForceAndDamagedEntriesNeverReplaceThem) {
  Folder f;
  WriteFile(f.path() / "a.vxc", test::RawArchive({test::Stored("keep.txt", "new")}));
  fs::create_directory(f.path() / "out");
  WriteFile(f.path() / "out" / "keep.txt", "old");
  const std::string archive = (f.path() / "a.vxc").string(), out_dir = (f.path() / "out").string();
  CliOutput out;
  EXPECT_EQ(Vx({"extract", archive, out_dir}, &out), kExitDamaged);
  EXPECT_NE(out.err.find("exists"), std::string::npos) << out.err;
  EXPECT_EQ(ReadFile(f.path() / "out" / "keep.txt"), "old");

  // This entry's checksum does not match its data. The old file has to survive even with --force,
  // so the data must be checked in full before anything takes the place of the existing file.
  WriteFile(f.path() / "bad.vxc", test::RawArchive({{"keep.txt", "new", false, "", 1, 0}}));
  out = CliOutput();
  EXPECT_EQ(Vx({"extract", "--force", (f.path() / "bad.vxc").string(), out_dir}, &out), kExitDamaged);
  EXPECT_NE(out.err.find("CRC-32"), std::string::npos) << out.err;
  EXPECT_EQ(ReadFile(f.path() / "out" / "keep.txt"), "old");

  // The counterpart to the two refusals above: the first archive again, now with --force, does
  // replace the file. Without this step a program that never replaced anything would pass.
  out = CliOutput();
  EXPECT_EQ(Vx({"extract", "--force", archive, out_dir}, &out), kExitOk) << out.err;
  EXPECT_EQ(ReadFile(f.path() / "out" / "keep.txt"), "new");

  // A link in the target folder is never written through, forced or not.
  fs::create_symlink(f.path() / "outside.txt", f.path() / "out" / "link.txt");
  WriteFile(f.path() / "l.vxc", test::RawArchive({test::Stored("link.txt", "through")}));
  // The empty string stands for a run without the option; it is not passed on as an argument. In
  // both runs the entry is left out, hence kExitDamaged, and the file that the link points to is
  // not created.
  for (const char* force : {"", "--force"}) {
    out = CliOutput();
    std::vector<std::string> args = {"extract", (f.path() / "l.vxc").string(), out_dir};
    if (*force) args.insert(args.begin() + 1, force);
    EXPECT_EQ(Vx(args, &out), kExitDamaged);
    EXPECT_FALSE(fs::exists(f.path() / "outside.txt"));
  }
}

// No byte of an escape sequence or a bidi control from a report reaches standard
// output or standard error as it is; the names show with '?' in their place.
TEST(OutsideNames, ReachTheTerminalOnlyAsDisplayed) {
  Folder f;
  const std::string esc = "\x1b]0;owned\x07\x1b[2J";                // cp1252 name: OSC title, clear screen
  const std::string rlo = "gpj.\xe2\x80\xae\xe2\x81\xa6" "exe.txt";  // UTF-8 name: U+202E, U+2066
  test::RawEntry bidi = test::Stored(rlo, "data");
  bidi.flags = 0x800;
  test::RawEntry damaged = test::Stored(esc + ".log", "log");
  damaged.crc_delta = 1;
  // A copy of bidi, so it keeps the UTF-8 flag; without it the name's bytes would not be read as
  // the two bidi characters and the case would test nothing.
  test::RawEntry damaged_bidi = bidi;
  damaged_bidi.crc_delta = 1;
  WriteFile(f.path() / "names.vxc", test::RawArchive({test::Stored(esc, "1"), bidi}));
  WriteFile(f.path() / "damaged.vxc", test::RawArchive({damaged, damaged_bidi}));
  const std::string names = (f.path() / "names.vxc").string(), bad = (f.path() / "damaged.vxc").string();
  // A desk's lists file quoted back in its error: bad kinds of escapes and of bidi controls.
  WriteFile(f.path() / "kind.lists", "skip ok\n" + esc + " x\n");
  // The escape and the bidi name stand together as the first word of the line, which the error
  // quotes as the unknown kind. Both sorts of character therefore have to be replaced within one
  // quoted text.
  WriteFile(f.path() / "bidi.lists", "\x1b[2J" + rlo + " x\n");
  const struct {
    std::vector<std::string> args;
    const char* shown;  // a displayed name that the output holds
  } cases[] = {
      {{"extract", names, (f.path() / "out").string()}, "?]0;owned??[2J"},
      {{"extract", bad, (f.path() / "bad").string()}, "?]0;owned??[2J.log"},
      {{"show", names}, "gpj.??exe.txt"},
      {{"show", bad}, "entry ?]0;owned??[2J.log: CRC-32"},
      {{"show", bad}, "entry gpj.??exe.txt: CRC-32"},
      {{"triage", bad}, "entry ?]0;owned??[2J.log: CRC-32"},
      {{"show", "--signature-lists", (f.path() / "kind.lists").string(), names}, "unknown kind \"?]0;owned??[2J\""},
      {{"triage", "--signature-lists", (f.path() / "bidi.lists").string(), bad}, "unknown kind \"?[2Jgpj.??exe.txt\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    CliOutput out;
    // The exit code is left unchecked because the cases end differently: some archives are intact,
    // some are damaged, and some runs stop at the lists file.
    Vx(c.args, &out);
    // The two streams are joined because the commands differ in where a name appears, on standard
    // output or in an error. The ban on raw control characters covers both.
    const std::string all = out.out + out.err;
    EXPECT_EQ(all.find('\x1b'), std::string::npos) << all;
    EXPECT_EQ(all.find('\x07'), std::string::npos) << all;
    EXPECT_EQ(all.find("\xe2\x80\xae"), std::string::npos) << all;
    EXPECT_EQ(all.find("\xe2\x81\xa6"), std::string::npos) << all;
    EXPECT_NE(all.find(c.shown), std::string::npos) << all;
  }
  // The extracted names carry no bidi control either.
  for (const std::string& name : Tree(f.path() / "out")) {
    EXPECT_EQ(name.find("\xe2\x80\xae"), std::string::npos) << name;
    EXPECT_EQ(name.find("\xe2\x81\xa6"), std::string::npos) << name;
  }
  // The same name shows '?' on the terminal and gets '_' on disk, since '?' cannot be part of a
  // Windows file name.
  EXPECT_TRUE(fs::exists(f.path() / "out" / "gpj.__exe.txt"));
}

// Keeps the help in step with the program: all three spellings must give it, it must mention these
// options and settings, and its example must be accepted by the parser that reads lists files. A
// change to the lists format that is not carried over to the help fails here.
TEST(Help, NamesEveryOptionAndTheListsFormatWithAnExampleThatReads) {
  for (const char* flag : {"--help", "-h", "help"}) {
    CliOutput out;
    ASSERT_EQ(Vx({flag}, &out), kExitOk) << flag;
    EXPECT_EQ(out.err, "");
    for (const char* text : {"--symbols STORE", "--signature-lists FILE", "VXREPORT_SIGNATURE_LISTS",
                             "skip PATTERN", "generic PATTERN", "runtime MODULE", "--since EARLIER.json"}) {
      EXPECT_NE(out.out.find(text), std::string::npos) << text;
    }
    // The example's lines, as a desk would copy them into a file, are a lists file.
    const size_t example = out.out.find("Example:\n");
    ASSERT_NE(example, std::string::npos);
    // "Example:\n" is 9 characters long, so the text starts right behind it and runs up to the
    // next blank line. The help must therefore keep the example free of blank lines, or it would
    // be cut short.
    const std::string lines = out.out.substr(example + 9, out.out.find("\n\n", example) - example - 9);
    SignatureLists lists;
    std::string error;
    EXPECT_TRUE(AddSignatureLists(lines, &lists, &error)) << error << "\n" << lines;
    // Checking that the lines parse is not enough: the skip pattern must have arrived in the
    // lists, and it must be the single one there.
    EXPECT_EQ(lists.skip, std::vector<std::string>{"log_fatal"});
  }
  CliOutput out;
  EXPECT_EQ(Vx({"--help", "show"}, &out), kExitUsage);
}

// Separates two kinds of failure. kExitDamaged means that the archive itself cannot be read, while
// kExitUnreadable means that its entries are intact but hold no crash dump that can be
// interpreted.
TEST(Show, ExitCodesTellDamageFromUnreadableParts) {
  Folder f;
  const std::string good = test::FixtureBytes();
  struct Case {
    const char* name;
    std::string bytes;
    int code;
    const char* err;
  };
  // Half an archive lacks the end of central directory record, which a ZIP file has at its end.
  // "fakedump.vxc" has an entry with the right name but 4000 times 'x' as data, so the content and
  // not the name decides whether there is a dump.
  const Case cases[] = {
      {"good.vxc", good, kExitOk, ""},
      {"cut.vxc", good.substr(0, good.size() / 2), kExitDamaged, "no end of central directory"},
      {"text.vxc", "just text", kExitDamaged, "too short"},
      {"nodump.vxc", test::RawArchive({test::Stored("readme.txt", "hello")}), kExitUnreadable, "no crash dump"},
      {"fakedump.vxc", test::WriterArchive({{u"VXCrash.dmp", std::string(4000, 'x')}}), kExitUnreadable, "no crash dump"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(f.path() / c.name, c.bytes);
    CliOutput out;
    EXPECT_EQ(Vx({"show", (f.path() / c.name).string()}, &out), c.code) << out.err;
    // For the good report the expected text is empty, and an empty text is found in any string. It
    // is the count of line ends below that shows its error output to be free of lines.
    EXPECT_NE(out.err.find(c.err), std::string::npos) << out.err;
    EXPECT_EQ(std::count(out.err.begin(), out.err.end(), '\n'), c.code == kExitOk ? 0 : 1) << out.err;
  }
  CliOutput out;
  // A file that does not exist counts as one that cannot be read, not as wrong usage. The triage
  // command differs: a missing operand gives kExitUsage there. One CliOutput serves all three
  // calls because just the codes are checked.
  EXPECT_EQ(Vx({"show", (f.path() / "missing.vxc").string()}, &out), kExitDamaged);
  EXPECT_EQ(Vx({"bogus"}, &out), kExitUsage);
  EXPECT_EQ(Vx({}, &out), kExitUsage);
}

TEST(Cli, HelpGoesToStandardOutput) {
  CliOutput out;
  EXPECT_EQ(Vx({"--help"}, &out), kExitOk);
  // rfind with position 0 can match at the very start and nowhere else, so this asks whether the
  // output begins with the usage line. The same form is used for prefixes throughout these tests.
  EXPECT_EQ(out.out.rfind("usage: vxreport show ", 0), 0u) << out.out;
  EXPECT_NE(out.out.find("VXREPORT_SYMBOLS"), std::string::npos);
  EXPECT_EQ(out.err, "");
  CliOutput more;
  EXPECT_EQ(Vx({"--help", "show"}, &more), kExitUsage);
}

// Builds a folder with ten reports and checks all three output forms on it. Six share one crash:
// three copies, the backup in the subfolder, the later release and the one with the capitalised
// program name. Two are divisions, one is cut off, and one holds no dump. "ignored.txt" is not
// counted at all.
TEST(Triage, GroupsBySignatureAndListsTheDamaged) {
  Folder f;
  const std::string good = test::FixtureBytes();
  const std::string dump = test::EntryData(good, "VXCrash.dmp");
  // The field is the address of the exception. The division is placed 4 bytes further on, so its
  // group differs from the access violation in address as well as in code.
  const uint64_t address = test::ExceptionField(dump, 24, 8);
  const std::string divide = test::WriterArchive({{u"VXCrash.dmp", test::WithException(dump, 0xC0000094, address + 4)}});
  // The same crash in a later release, and with the program's name spelled otherwise:
  // neither is another bug.
  const std::string later =
      test::WriterArchive({{u"VXCrash.dmp", test::WithProductVersion(dump, 8, 3, 0, 1500)}});
  const std::string upper = test::WriterArchive({{u"VXCrash.dmp", test::WithModuleName(dump, u"Main.exe", u"MAIN.EXE")}});
  fs::create_directories(f.path() / "mail" / "older");
  for (int i = 0; i < 3; ++i) WriteFile(f.path() / "mail" / ("a" + std::to_string(i) + ".vxc"), good);
  WriteFile(f.path() / "mail" / "older" / "Main.vxc.0001", good);
  for (int i = 0; i < 2; ++i) WriteFile(f.path() / "mail" / ("d" + std::to_string(i) + ".vxc"), divide);
  WriteFile(f.path() / "mail" / "later.vxc", later);
  WriteFile(f.path() / "mail" / "upper.vxc", upper);
  WriteFile(f.path() / "mail" / "cut.vxc", good.substr(0, 5000));
  WriteFile(f.path() / "mail" / "notes.vxc", test::RawArchive({test::Stored("readme.txt", "hello")}));
  WriteFile(f.path() / "mail" / "ignored.txt", "not a report name");

  CliOutput out;
  // Damaged reports are part of the result and do not change the exit code: the run ends with
  // kExitOk although two of the ten could not be grouped.
  ASSERT_EQ(Vx({"triage", (f.path() / "mail").string()}, &out), kExitOk) << out.err;
  // A reference into out, not a copy: it shows the first run's text only until out is assigned
  // anew for the next run. The same goes for j below.
  const std::string& t = out.out;
  EXPECT_NE(t.find("10 reports: 8 in 2 groups, 2 damaged or not reports"), std::string::npos) << t;
  const size_t first = t.find("    6  0xC0000005  EXCEPTION_ACCESS_VIOLATION    Main.exe+0x");
  const size_t second = t.find("    2  0xC0000094  EXCEPTION_INT_DIVIDE_BY_ZERO  Main.exe+0x");
  EXPECT_NE(first, std::string::npos) << t;
  EXPECT_NE(second, std::string::npos) << t;
  // The larger group must come first in the table. The position of each row is compared because
  // finding both rows says nothing about their order.
  EXPECT_LT(first, second);
  // Five of the six are of version 8.2.0.1417: the three copies, the backup and the one with the
  // capitalised name. Differing versions are counted within the group and do not split it.
  EXPECT_NE(t.find("  8.2.0.1417 (5), 8.3.0.1500 (1)  "), std::string::npos) << t;
  EXPECT_NE(t.find("cut.vxc: not a ZIP archive"), std::string::npos) << t;
  EXPECT_NE(t.find("notes.vxc: not a crash report"), std::string::npos) << t;

  out = CliOutput();
  ASSERT_EQ(Vx({"triage", "--json", (f.path() / "mail").string()}, &out), kExitOk);
  const std::string& j = out.out;
  EXPECT_EQ(j.rfind("{\"reports\": 10, \"groups\": [\n  {\"count\": 6, \"exception_code\": \"0xC0000005\"", 0), 0u) << j;
  EXPECT_NE(j.find("\"signature\": \"Main.exe+0x"), std::string::npos) << j;
  EXPECT_NE(j.find("\"frames\": [\"Main.exe+0x"), std::string::npos) << j;
  EXPECT_NE(j.find("\"versions\": [{\"version\": \"8.2.0.1417\", \"count\": 5}, "
                   "{\"version\": \"8.3.0.1500\", \"count\": 1}]"),
            std::string::npos)
      << j;
  // The closing bracket is part of the expected text: of the group's six members just the first
  // three, in path order, are given as examples.
  EXPECT_NE(j.find("\"examples\": [\"" + (f.path() / "mail" / "a0.vxc").string() + "\", \"" +
                   (f.path() / "mail" / "a1.vxc").string() + "\", \"" + (f.path() / "mail" / "a2.vxc").string() + "\"]"),
            std::string::npos)
      << j;

  out = CliOutput();
  ASSERT_EQ(Vx({"triage", "--csv", (f.path() / "mail" / "d0.vxc").string(), (f.path() / "mail" / "cut.vxc").string()},
                &out),
            kExitOk);
  std::istringstream lines(out.out);
  std::string header, row1, row2;
  std::getline(lines, header);
  std::getline(lines, row1);
  std::getline(lines, row2);
  EXPECT_EQ(header.rfind("kind,count,exception_code,exception,signature,versions,", 0), 0u);
  EXPECT_EQ(row1.rfind("group,1,0xC0000094,EXCEPTION_INT_DIVIDE_BY_ZERO,Main.exe+0x", 0), 0u) << row1;
  EXPECT_NE(row1.find(",8.2.0.1417 (1),"), std::string::npos) << row1;
  // Seven commas follow the count: code, exception, signature, versions and the two dump times
  // stay empty, and the path comes next. Damaged reports thus keep the same columns as the groups.
  EXPECT_EQ(row2.rfind("damaged,1,,,,,,,", 0), 0u) << row2;

  out = CliOutput();
  // An operand that does not exist is treated as a mistake in the command line, unlike a report
  // that exists but is damaged.
  EXPECT_EQ(Vx({"triage", (f.path() / "nothing-here").string()}, &out), kExitUsage);
}

// A POSIX name may hold any bytes: one that is not UTF-8 (Latin-1 \xe9 from an
// old share) below a triage folder or in a symbol store stops nothing.
TEST(Triage, NamesThatAreNotUtf8AreListedAndTheRunGoesOn) {
  Folder f;
  const fs::path mail = f.path() / "mail", store = f.path() / "store";
  WriteFile(mail / "good.vxc", test::FixtureBytes());
  WriteFile(mail / "caf\xe9.vxc", test::FixtureBytes());
  WriteFile(mail / "\xe9t\xe9" / "inner.vxc", test::FixtureBytes());
  WriteFile(mail / "notes\xe9.txt", "not a report name");
  // The invalid byte appears at each level of the store: the module folder, the folder below it
  // and the symbol file. The store must be passed over at these names without ending the run.
  WriteFile(store / "\xe9.exe" / "x" / "\xe9.sym", "MODULE windows x86_64 0 \xe9.exe\n");
  WriteFile(store / "Main.exe" / "\xe9" / "Main.exe.sym", "MODULE windows x86_64 0 Main.exe\n");
  CliOutput out;
  ASSERT_EQ(Vx({"triage", "--symbols", store.string(), mail.string()}, &out), kExitOk) << out.err;
  // The two reports with such names are intact, but they count among the damaged ones because
  // their paths cannot be expressed. The byte in a folder's name is enough for that, as
  // "inner.vxc" shows.
  EXPECT_NE(out.out.find("3 reports: 1 in 1 group, 2 damaged or not reports"), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("/caf\uFFFD.vxc: the file name is not UTF-8"), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("/\uFFFDt\uFFFD/inner.vxc: the file name is not UTF-8"), std::string::npos) << out.out;
  // The text file has an invalid name too, but it does not look like a report, so it is left out
  // silently and not listed as a failure.
  EXPECT_EQ(out.out.find("notes"), std::string::npos) << out.out;
  out = CliOutput();
  EXPECT_EQ(Vx({"show", "--symbols", store.string(), (mail / "good.vxc").string()}, &out), kExitOk) << out.err;
}

// Calls CollectInputs directly, so names alone decide and the content "x" is never judged. Left
// out are "d.vxc.01" with two digits, "i.vxc.000x" with a letter, "k.vxc.0001.bak" with a further
// ending, "f.vxc.zip", the bare ".zip" and the text file. Case does not matter for the endings,
// but the sorting goes by byte, which puts "B.VXC" before "a.vxc".
TEST(Triage, AFolderGivesItsReportNamesAndItsBackupsInOrder) {
  Folder f;
  const char* const kNames[] = {"a.vxc",     "B.VXC",      "c.vxc.0001", "d.vxc.01",  "e.zip", "f.vxc.zip",
                                "g.txt",     "h.ZIP",      "i.vxc.000x", "j.Vxc.0002", ".zip",  "k.vxc.0001.bak",
                                "sub/l.vxc", "sub/m.zip.vxc"};
  for (const char* name : kNames) WriteFile(f.path() / name, "x");
  std::vector<std::u16string> files;
  std::vector<triage::TriageFailure> unreadable;
  CliOutput out;
  size_t missing = 0;
  CollectInputs({f.path().u16string()}, &files, &unreadable, &out, &missing);
  std::vector<std::string> names;
  for (const std::u16string& file : files) names.push_back(fs::path(file).lexically_relative(f.path()).string());
  // The last ".vxc" decides: only a name without one may be a .zip.
  EXPECT_EQ(names, (std::vector<std::string>{"B.VXC", "a.vxc", "c.vxc.0001", "e.zip", "h.ZIP", "j.Vxc.0002",
                                             "sub/l.vxc", "sub/m.zip.vxc"}));
  EXPECT_TRUE(unreadable.empty());
  EXPECT_EQ(missing, 0u);
}

// What a command lets escape ends the run with a message and an exit code, and
// the message is displayed as names are.
TEST(Run, AFaultThatEscapesACommandIsNamed) {
  // Lets an exception out of the file layer, with control characters in the path it carries. That
  // path becomes part of the message, so the message has to go through the same display step as
  // names from a report.
  class ThrowingFileSystem : public vx::test::FaultyFileSystem {
   public:
    ThrowingFileSystem() : FaultyFileSystem(NativeFileSystem(), UINT64_MAX) {}
    std::unique_ptr<FileReader> OpenRead(const std::u16string&, Share) override {
      throw fs::filesystem_error("cannot convert", fs::path("x\x1b]0;t\x07"), std::error_code());
    }
  } files;
  CliOutput out;
  // Calls RunVxReport directly, since Vx uses the native file layer. The exception must not reach
  // the caller; it ends in kExitDamaged and a line on err.
  EXPECT_EQ(RunVxReport({u"show", u"any.vxc"}, files, DecodeWindows1252, &out), kExitDamaged);
  EXPECT_NE(out.err.find("vxreport: stopped: "), std::string::npos) << out.err;
  EXPECT_NE(out.err.find("x?]0;t?"), std::string::npos) << out.err;
  EXPECT_EQ(out.err.find('\x1b'), std::string::npos) << out.err;
}

TEST(Triage, PageBesideTheOutputAndProgressOnlyThroughItsWriter) {
  Folder f;
  const std::string good = test::FixtureBytes();
  fs::create_directories(f.path() / "mail");
  for (int i = 0; i < 3; ++i) WriteFile(f.path() / "mail" / ("a" + std::to_string(i) + ".vxc"), good);
  WriteFile(f.path() / "mail" / "cut.vxc", good.substr(0, 5000));
  // The page lies in a folder beside the reports, which makes the expected links "../mail/...":
  // they are relative to the page's own folder and not to the working directory.
  const std::string page = (f.path() / "desk" / "page.html").string();
  fs::create_directories(f.path() / "desk");

  std::vector<std::string> progress;
  CliOutput out;
  out.progress = [&](const std::string& text) { progress.push_back(text); };
  ASSERT_EQ(Vx({"triage", "--html", page, (f.path() / "mail").string()}, &out), kExitOk) << out.err;
  EXPECT_NE(out.out.find("4 reports: 3 in 1 group, 1 damaged"), std::string::npos) << out.out;
  // Progress goes through the function and must not be added to err as well, which holds the text
  // for faults.
  EXPECT_EQ(out.err, "");
  const std::string html = ReadFile(page);
  EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(html.find("<a href=\"../mail/a2.vxc\">"), std::string::npos);
  EXPECT_NE(html.find("<a class=\"path\" href=\"../mail/cut.vxc\">"), std::string::npos);
  // The page is written under a temporary name first. The listing shows that no such file is left
  // once the page is in place.
  EXPECT_EQ(Tree(f.path() / "desk"), std::vector<std::string>{"page.html"});
  // At least three messages are needed for the checks that follow: the start at 0, the last count
  // and the final one that clears the line. It also keeps the index size() - 2 in range.
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress.front(), "\rreading 0 of 4 reports");
  EXPECT_EQ(progress[progress.size() - 2].rfind("\rreading 4 of 4 reports, ", 0), 0u) << progress[progress.size() - 2];
  EXPECT_EQ(progress.back().find_first_not_of("\r "), std::string::npos);  // the line is cleared at the end

  // A page that cannot be written: the table still comes, the fault is said, nothing is left behind.
  out = CliOutput();
  const std::string nowhere = (f.path() / "missing" / "page.html").string();
  EXPECT_EQ(Vx({"triage", "--html", nowhere, (f.path() / "mail").string()}, &out), kExitDamaged);
  // The fault names the ".vxpart" path, since that is the file the program tries to create. A
  // missing folder for the page is not created, unlike the target folder of extract.
  EXPECT_EQ(out.err, "vxreport: cannot write " + nowhere + ".vxpart\n");
  EXPECT_FALSE(fs::exists(f.path() / "missing"));
  EXPECT_EQ(Vx({"triage", (f.path() / "mail").string(), "--html"}, &out), kExitUsage);
}

// The first run's JSON output is saved and given to later runs as --since, so writer and reader of
// that format are tested together. On Monday there are two reports of one crash. Then a third is
// added, along with a division and an illegal instruction at Monday's address: one group has grown
// and two are new.
TEST(Triage, SinceAnEarlierRunMarksNewAndGrownGroups) {
  Folder f;
  const std::string good = test::FixtureBytes();
  const std::string dump = test::EntryData(good, "VXCrash.dmp");
  const std::string divide =
      test::WriterArchive({{u"VXCrash.dmp", test::WithException(dump, 0xC0000094, test::ExceptionField(dump, 24, 8) + 4)}});
  fs::create_directories(f.path() / "mail");
  for (int i = 0; i < 2; ++i) WriteFile(f.path() / "mail" / ("a" + std::to_string(i) + ".vxc"), good);
  CliOutput out;
  ASSERT_EQ(Vx({"triage", "--json", (f.path() / "mail").string()}, &out), kExitOk) << out.err;
  WriteFile(f.path() / "monday.json", out.out);

  WriteFile(f.path() / "mail" / "a2.vxc", good);
  WriteFile(f.path() / "mail" / "d0.vxc", divide);
  // Another code at Monday's address: the signature text is Monday's, the group is new.
  WriteFile(f.path() / "mail" / "i0.vxc",
            test::WriterArchive({{u"VXCrash.dmp", test::WithException(dump, 0xC000001D, test::ExceptionField(dump, 24, 8))}}));
  const std::string since = (f.path() / "monday.json").string();
  out = CliOutput();
  ASSERT_EQ(Vx({"triage", "--since", since, (f.path() / "mail").string()}, &out), kExitOk) << out.err;
  EXPECT_NE(out.out.find("compared with the earlier triage: 2 new, 1 grown\n"), std::string::npos) << out.out;
  // Groups are matched by exception code and signature together. The access violation is found
  // again with its earlier count of 2, while the illegal instruction, whose signature text is the
  // same, must not be taken for it.
  EXPECT_NE(out.out.find("    3  grown from 2  0xC0000005"), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("    1  new           0xC0000094"), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("    1  new           0xC000001D  EXCEPTION_ILLEGAL_INSTRUCTION  Main.exe+0x1562"),
            std::string::npos)
      << out.out;

  // The same run compared with itself: nothing is new.
  out = CliOutput();
  ASSERT_EQ(Vx({"triage", "--json", (f.path() / "mail").string()}, &out), kExitOk);
  WriteFile(f.path() / "tuesday.json", out.out);
  out = CliOutput();
  ASSERT_EQ(Vx({"triage", "--csv", "--since", (f.path() / "tuesday.json").string(), (f.path() / "mail").string()}, &out),
            kExitOk);
  // With --since the table gets "change" as its last column. The checks below rely on that: a
  // marked row would end in ",new" or ",grown" right before its line end.
  EXPECT_EQ(out.out.rfind("kind,count,exception_code,exception,signature,versions,first_dump,last_dump,path,reason,"
                          "change\r\ngroup,3,",
                          0),
            0u)
      << out.out;
  EXPECT_EQ(out.out.find(",new\r\n"), std::string::npos) << out.out;
  EXPECT_EQ(out.out.find(",grown\r\n"), std::string::npos) << out.out;

  // An earlier file that cannot be used stops the run before any reading, with its reason.
  WriteFile(f.path() / "notes.json", "{\"reports\": 3}");
  const struct {
    std::string file;
    std::string err;
  } faults[] = {
      {(f.path() / "missing.json").string(), ": cannot open\n"},
      {(f.path() / "notes.json").string(), ": not the JSON output of vxreport triage (no list of groups)\n"},
      {(f.path() / "mail" / "a0.vxc").string(), ": not JSON: not a JSON value at byte 0\n"},
  };
  for (const auto& c : faults) {
    out = CliOutput();
    EXPECT_EQ(Vx({"triage", "--since", c.file, (f.path() / "mail").string()}, &out), kExitDamaged) << c.file;
    EXPECT_EQ(out.err, "vxreport: " + c.file + c.err);
    // Empty output shows that the earlier file is read and checked before the reports; a faulty
    // one must not yield a table without its comparison.
    EXPECT_EQ(out.out, "");
  }
}

// A damaged attachment does not hide the crash beside it: the report is listed
// with its damage and counted in its dump's group, by every form of triage.
TEST(Triage, ADamagedAttachmentBesideAReadableDumpIsListedAndGrouped) {
  Folder f;
  const std::string dump = test::EntryData(test::FixtureBytes(), "VXCrash.dmp");
  test::RawEntry trace = test::Stored("Trace.log", "trace");
  // The damage is in the attachment for "b.vxc" and in the dump for "c.vxc", each beside an intact
  // entry. "a.vxc" is the whole report that "b.vxc" should be grouped with.
  trace.crc_delta = 1;
  test::RawEntry damaged_dump = test::Stored("VXCrash.dmp", dump);
  damaged_dump.crc_delta = 1;
  WriteFile(f.path() / "a.vxc", test::WriterArchive({{u"VXCrash.dmp", dump}}));
  WriteFile(f.path() / "b.vxc", test::RawArchive({test::Stored("VXCrash.dmp", dump), trace}));
  WriteFile(f.path() / "c.vxc", test::RawArchive({damaged_dump, test::Stored("Trace.log", "trace")}));
  const std::vector<std::u16string> files = {(f.path() / "a.vxc").u16string(), (f.path() / "b.vxc").u16string(),
                                             (f.path() / "c.vxc").u16string()};
  const triage::TriageResult r = triage::Triage(files, NativeFileSystem(), DecodeWindows1252);
  ASSERT_EQ(r.groups.size(), 1u);
  // "b.vxc" counts twice, here as a member of the group and below as a failure. Group counts and
  // failures can therefore add up to more than the number of files, here 2 + 2 for three.
  EXPECT_EQ(r.groups[0].count, 2u);
  ASSERT_EQ(r.failures.size(), 2u);
  EXPECT_EQ(r.failures[0].path, files[1]);
  EXPECT_NE(r.failures[0].reason.find("entry Trace.log: CRC-32"), std::string::npos) << r.failures[0].reason;
  // The reason has to say that the report was grouped all the same; otherwise the list would
  // suggest that it is absent from the counts.
  EXPECT_NE(r.failures[0].reason.find("grouped by its dump"), std::string::npos) << r.failures[0].reason;
  // A damaged dump leaves nothing to group by.
  EXPECT_EQ(r.failures[1].path, files[2]);
  EXPECT_NE(r.failures[1].reason.find("entry VXCrash.dmp: CRC-32"), std::string::npos) << r.failures[1].reason;
  EXPECT_EQ(r.failures[1].reason.find("grouped"), std::string::npos) << r.failures[1].reason;
}

// Reading on several threads changes nothing the desk sees: the same groups,
// members and examples in file order, the same failures in the same order, the
// same progress count, with and without a symbol store shared by the threads.
TEST(Triage, EveryThreadCountGivesWhatOneThreadGives) {
  Folder f;
  const std::string good = test::FixtureBytes();
  const std::string dump = test::EntryData(good, "VXCrash.dmp");
  const uint64_t address = test::ExceptionField(dump, 24, 8);
  const std::string divide = test::WriterArchive({{u"VXCrash.dmp", test::WithException(dump, 0xC0000094, address + 4)}});
  const std::string later = test::WriterArchive({{u"VXCrash.dmp", test::WithProductVersion(dump, 8, 3, 0, 1500)}});
  test::RawEntry trace = test::Stored("Trace.log", "trace");
  trace.crc_delta = 1;
  const std::string damaged = test::RawArchive({test::Stored("VXCrash.dmp", dump), trace});
  // Chosen below by (i * 5) % 4, which equals i % 4, so the four kinds follow each other in turn
  // and reports of one group are spread over the whole list of files.
  const std::string* kinds[] = {&good, &divide, &later, &damaged};
  std::vector<std::u16string> files;
  for (int i = 0; i < 23; ++i) {
    const fs::path p = f.path() / ("r" + std::to_string(100 + i) + ".vxc");
    // Cut are i = 3, 10 and 17, to 4300, 5000 and 5700 bytes. Of the i with remainder 3 by 4,
    // number 3 is among those, which leaves 7, 11, 15 and 19 with the damaged attachment. With the
    // two files never written this makes the 9 failures expected below.
    if (i % 7 == 3) WriteFile(p, good.substr(0, 4000 + 100 * i));  // cut: each its own reason
    else if (i % 11 != 5) WriteFile(p, *kinds[(i * 5) % 4]);       // i == 5, 16: never written, cannot open
    files.push_back(p.u16string());
  }
  // A symbol store that names every frame in the program, so the threads share its file.
  Minidump read;
  std::string error;
  ASSERT_TRUE(ReadMinidump(dump, &read, &error)) << error;
  const DumpModule& program = read.modules.at(0);
  const std::string name = ToUtf8(program.FileName());
  // The store's layout is module name, then an id made from time stamp and size, then the symbol
  // file. Its one FUNC line starts at 0 and covers the whole module, so any address in the program
  // gets the name "everything". The line takes plain hex digits, hence the first two characters of
  // HexText are cut off.
  WriteFile(f.path() / "symbols" / name / stackwalk::CodeId(program.time_stamp, program.size) / (name + ".sym"),
            "MODULE windows x86_64 0 " + name + "\nFUNC 0 " + HexText(program.size, 8).substr(2) + " 0 everything\n");

  // The JSON output gives just a few examples per group, so all members are added with their dump
  // times. A difference in the order of members would otherwise go unnoticed.
  const auto seen = [](const triage::TriageResult& r) {
    std::string s = triage::TriageJson(r);
    for (const triage::TriageGroup& g : r.groups) {
      for (const triage::TriageMember& m : g.members) s += ToUtf8(m.path) + " " + std::to_string(m.dump_time) + "\n";
    }
    return s;
  };
  for (const bool with_symbols : {false, true}) {
    SCOPED_TRACE(with_symbols);
    std::string one;
    // The count 1 must stay first: its result is stored in "one" and the runs with 2, 3 and 8
    // threads are compared with it.
    for (const size_t threads : {1, 2, 3, 8}) {
      SCOPED_TRACE(threads);
      // A new symbol object for each run, so that the threads of each run load the file themselves
      // and do not find it ready from the run before.
      StoreSymbols symbols({(f.path() / "symbols").u16string()});
      SignatureOptions options;
      if (with_symbols) options.symbols = &symbols;
      std::vector<std::string> lines;
      const triage::TriageResult r = triage::Triage(
          files, NativeFileSystem(), DecodeWindows1252, [&](const std::string& t) { lines.push_back(t); }, options,
          threads);
      EXPECT_EQ(r.reports, files.size());
      ASSERT_EQ(r.groups.size(), 2u);  // the access violation (in two versions) and the division
      EXPECT_EQ(r.failures.size(), 9u);  // 3 cut, 2 missing, 4 with a damaged attachment
      // Shows that the store is really used when it is given: without this check the comparison
      // could pass with symbols that no thread ever found.
      EXPECT_EQ(r.groups[0].signature.find("everything") != std::string::npos, with_symbols) << r.groups[0].signature;
      ASSERT_GE(lines.size(), 2u);
      EXPECT_NE(lines[lines.size() - 2].find("23 of 23"), std::string::npos) << lines[lines.size() - 2];
      if (threads == 1) one = seen(r);
      else EXPECT_EQ(seen(r), one);
      EXPECT_TRUE(symbols.problems().empty());
    }
  }
}

// Symbols that only note which threads asked them for a dump's unwinder.
class ThreadNotingSymbols final : public FrameSymbols {
 public:
  // The list is shared and not owned by one object, because the code under test may work with a
  // copy made by ForAnotherThread that is gone by the time the test looks.
  explicit ThreadNotingSymbols(std::shared_ptr<std::vector<std::thread::id>> asked) : asked_(std::move(asked)) {}
  bool Name(const DumpModule&, uint64_t, std::vector<SourceLine>*) override { return false; }
  // Noting the thread is all it does; the null result means that it offers no unwinder. The push
  // has no lock and relies on the threads not asking at the same time.
  const stackwalk::FrameUnwinder* Unwinder(const stackwalk::ModuleMap&, const std::vector<const DumpModule*>&) override {
    asked_->push_back(std::this_thread::get_id());  // one thread at a time in this test
    return nullptr;
  }
  bool FollowsCall(uint64_t) const override { return false; }
  bool HasFile(const DumpModule&) override { return false; }
  // The copy writes into the same list, so a request is seen whichever of the two objects received
  // it.
  std::unique_ptr<FrameSymbols> ForAnotherThread() override { return std::make_unique<ThreadNotingSymbols>(asked_); }

 private:
  std::shared_ptr<std::vector<std::thread::id>> asked_;
};

// The warmer reads the report it is given on a thread of its own, and only
// where the run reads on several; a report it cannot read, or none, is no fault.
TEST(Triage, TheSymbolWarmerReadsOneReportAsideWhereTheRunHasSeveralThreads) {
  Folder f;
  const fs::path good = f.path() / "good.vxc", cut = f.path() / "cut.vxc";
  WriteFile(good, test::FixtureBytes());
  WriteFile(cut, test::FixtureBytes().substr(0, 3000));
  // "read" says whether the symbols are expected to be asked. A thread count of 0 means one per
  // core, so that case depends on the machine: on a single core, or where the count is unknown and
  // given as 0, nothing is read aside.
  const struct {
    fs::path report;
    size_t threads;
    bool read;
  } cases[] = {{good, 2, true}, {good, 0, std::thread::hardware_concurrency() > 1}, {good, 1, false},
               {cut, 2, false}, {fs::path(), 2, false}, {f.path() / "missing.vxc", 2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report.string() + " " + std::to_string(c.threads));
    auto asked = std::make_shared<std::vector<std::thread::id>>();
    ThreadNotingSymbols symbols(asked);
    SignatureOptions options;
    options.symbols = &symbols;
    const std::u16string path = c.report.u16string();
    { SymbolWarmer warmer([path] { return path; }, NativeFileSystem(), DecodeWindows1252, options, c.threads); }
    // The warmer lives in a block of its own that has ended here. Its destructor has to wait for
    // the thread, or the list could still be changing while it is read. ASSERT is needed because
    // front() below must not be called on an empty list.
    ASSERT_EQ(asked->size(), c.read ? 1u : 0u);
    if (c.read) {
      EXPECT_NE(asked->front(), std::this_thread::get_id());
    }
  }
}

// VXREPORT_THREADS: a plain count or nothing.
TEST(Cli, ThreadsSettingTakesAPlainCountOnly) {
  // A value above 1024 is not lowered to the limit but dropped like any other unusable text, so
  // 1025 gives 0. The same holds for a number too long for size_t, which must not wrap around to
  // some valid count.
  const struct {
    std::u16string text;
    size_t threads;
  } cases[] = {{u"1", 1}, {u"2", 2}, {u"16", 16}, {u"1024", 1024}, {u"1025", 0}, {u"0", 0},
               {u"", 0},  {u"-2", 0}, {u"2x", 0}, {u" 2", 0}, {u"99999999999999999999999", 0}};
  for (const auto& c : cases) EXPECT_EQ(ThreadsSetting(c.text), c.threads) << ToUtf8(c.text);
}

}  // namespace
}  // namespace vx::report
