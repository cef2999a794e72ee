// The store: stacks kept and named again, the same groups from the store as
// from the archives, ingests that add nothing twice, orphans removed, and the
// schema's version guarded.
#include <gtest/gtest.h>
#include <glib.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/u16.h"
#include "mail/mail_inputs.h"
#include "report/report.h"
#include "report/report_test_util.h"
#include "stackwalk/symbols.h"
#include "store/store.h"
#include "common/windows1252.h"

namespace vx::store {
namespace {

namespace fs = std::filesystem;
using report::test::Folder;
using report::test::WriteFile;

// Binary mode keeps the bytes as they lie on disk, so a result can be compared with an archive. A
// file that cannot be opened gives "", which makes such a comparison fail without an exception.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Runs one command line inside the test process, with the store wired in as the source for ingest
// and triage --store. Each call builds its own MailInputs and DeskStore, so two calls share
// nothing but what lies on disk: a second call sees the store as a new process would.
int Vx(const std::vector<std::string>& args, report::CliOutput* out, size_t threads = 0) {
  std::vector<std::u16string> wide;
  for (const std::string& a : args) wide.push_back(FromUtf8(a));
  // Declared before store and env because both keep a pointer to it; it has to outlive them.
  mail::MailInputs mail(NativeFileSystem());
  DeskStore store(&mail);
  report::CliEnvironment env;
  env.mail = &mail;
  env.store_source = &store;
  env.threads = threads;
  return report::RunVxReport(wide, NativeFileSystem(), DecodeWindows1252, out, env);
}

// Uses EXPECT, since ASSERT can only leave a function that returns void. After a failed read the
// caller still gets a Report, perhaps an empty one, and goes on with the test marked as failed.
report::Report Read(const std::string& bytes) {
  report::MemorySource source(bytes);
  report::Report r;
  std::string error;
  EXPECT_TRUE(report::ReadReport(source, DecodeWindows1252, &r, &error)) << error;
  return r;
}

// Follows a stack along the path a stored report takes: SignatureOf gives the signature and the
// raw stack, StackText writes the stack down, ParseStackText reads it back, and NameFrames with
// StackSignatureOf make a signature from the text alone. If key, text or frames differed, a report
// would move to another group once it was stored.
TEST(StackText, KeptFramesMakeTheSameSignatureAgain) {
  for (const char* name : {"access-violation.vxc", "divide.vxc", "stack-overflow.vxc"}) {
    const report::Report r = Read(report::test::FixtureBytes(name));
    report::Signature sig, again;
    report::CrashStack stack, named;
    uint32_t when = 0;
    std::string reason;
    ASSERT_TRUE(report::SignatureOf(r, &sig, &when, &reason, {}, &stack)) << reason;
    // Without frames the round trip would compare two signatures made from no stack and prove
    // nothing about the text.
    ASSERT_FALSE(stack.frames.empty()) << name;
    std::vector<stackwalk::Frame> frames;
    std::vector<report::DumpModule> modules;
    ASSERT_TRUE(ParseStackText(StackText(stack), &frames, &modules)) << name;
    // The stack text holds only modules and frames. The exception's address here and its code on
    // the next line come from outside it, which is why StoredReport has fields of its own for
    // both.
    report::NameFrames(frames, modules, r.dumps[0].dump.exception->address, nullptr, &named);
    report::StackSignatureOf(named, sig.code, {}, &again);
    EXPECT_EQ(again.key, sig.key) << name;
    EXPECT_EQ(again.text, sig.text) << name;
    EXPECT_EQ(again.frames, sig.frames) << name;
  }
}

TEST(StackText, DamagedTextIsRefused) {
  const char* const cases[] = {
      "f 1400 0",                 // no line end
      "f 1400 9\n",               // no such trust
      "f 14g0 0\n",               // not hex
      "x 1 2\n",                  // no such line
      "m 0 10 0 - 0\n",           // no path field
      "m 0 100000000 0 - 0 a\n",  // size past 32 bits
      "m 0 10 0 abc 0 a\n",       // a CodeView id of the wrong length
  };
  std::vector<stackwalk::Frame> frames;
  std::vector<report::DumpModule> modules;
  for (const char* text : cases) EXPECT_FALSE(ParseStackText(text, &frames, &modules)) << text;
  // A valid text, to show that the parser does not simply refuse everything. The path's %25
  // becomes '%' and %0A a line feed, so a path may hold a line break without splitting its line in
  // the store.
  ASSERT_TRUE(ParseStackText("m 140000000 2000 5f000001 00112233445566778899aabbccddeeff 2 C:\\a%25b%0A.exe\n"
                             "f 140001562 0\nf 140001000 3\n",
                             &frames, &modules));
  // The vectors are the same ones the refused texts were parsed into, so the exact counts also
  // show that nothing of those is left in them.
  ASSERT_EQ(modules.size(), 1u);
  EXPECT_EQ(modules[0].path, u"C:\\a%b\n.exe");
  EXPECT_EQ(modules[0].code_view->age, 2u);
  // The id's 32 hex digits fill 16 bytes in the order written: the first pair, 00, is guid[0] and
  // the last, ff, is guid[15].
  EXPECT_EQ(modules[0].code_view->guid[15], 0xFF);
  ASSERT_EQ(frames.size(), 2u);
  // The second frame's trust is written as 3, the number of kScan. The numbers are part of the
  // stored format, so renumbering FrameTrust would change the meaning of stacks already stored.
  EXPECT_EQ(frames[1].trust, stackwalk::FrameTrust::kScan);
}

// The groups of a triage --json: count and signature, in order.
std::vector<std::pair<int, std::string>> Groups(const std::string& json) {
  std::vector<std::pair<int, std::string>> groups;
  // The key with its brace, quotes, colon and space is 10 characters long, so the number starts at
  // at + 10, and stoi stops at the comma or whatever follows it. The next search starts one
  // character on, or it would find the same group again.
  for (size_t at = json.find("{\"count\": "); at != std::string::npos; at = json.find("{\"count\": ", at + 1)) {
    // The 14 is the length of the key with its opening quote, so sig points at the signature's
    // first character. The text is then taken up to the next quote.
    const size_t sig = json.find("\"signature\": \"", at) + 14;
    groups.emplace_back(std::stoi(json.substr(at + 10)), json.substr(sig, json.find('"', sig) - sig));
  }
  return groups;
}

// Archives are read on several threads (here one and three) but stored in the files' order: the same
// counts, the same report kept once when its bytes come twice, the same groups.
TEST(Store, TriageFromTheStoreGroupsAsTriageOfTheArchivesAndIngestAddsNothingTwice) {
  for (const size_t threads : {1, 3}) {
    SCOPED_TRACE(threads);
    Folder f;
    const std::string av = report::test::FixtureBytes();
    WriteFile(f.path() / "in" / "access-violation.vxc", av);
    WriteFile(f.path() / "in" / "again" / "access-violation.vxc", av);  // the same bytes: one report
    WriteFile(f.path() / "in" / "divide.vxc", report::test::FixtureBytes("divide.vxc"));
    WriteFile(f.path() / "in" / "stack-overflow.vxc", report::test::FixtureBytes("stack-overflow.vxc"));
    // Half an archive lacks the directory that a ZIP file keeps at its end. It is still stored,
    // with the reason it cannot be read, and belongs to no group.
    WriteFile(f.path() / "in" / "cut.vxc", av.substr(0, av.size() / 2));
    const std::string store = (f.path() / "store").string();
    const std::string in = (f.path() / "in").string();

    report::CliOutput out;
    ASSERT_EQ(Vx({"ingest", "--store", store, in}, &out, threads), report::kExitOk) << out.err;
    // Of the five files, the two copies of the access violation have the same SHA-256. That leaves
    // four different archives, the cut one among them, and one input that is already stored.
    EXPECT_EQ(out.out, "5 inputs: 4 new reports stored, 1 already stored, 0 mails without a readable report, 0 unreadable\n");
    out = report::CliOutput();
    ASSERT_EQ(Vx({"ingest", "--store", store, in}, &out, threads), report::kExitOk) << out.err;
    // The cut archive counts as already stored too: a report is known by its bytes, whether or not
    // its dump reads.
    EXPECT_EQ(out.out, "5 inputs: 0 new reports stored, 5 already stored, 0 mails without a readable report, 0 unreadable\n");

    // Each stored archive lies under its SHA-256 with its bytes.
    const std::string sha = Sha256Hex(av);
    EXPECT_EQ(sha.size(), 64u);
    // The folder's name is the first two digits of the hash, while the file's name repeats all 64.
    EXPECT_TRUE(fs::is_regular_file(f.path() / "store" / "archives" / sha.substr(0, 2) / (sha + ".vxc")));

    report::CliOutput stored, files;
    ASSERT_EQ(Vx({"triage", "--json", "--store", store}, &stored), report::kExitOk) << stored.err;
    fs::remove(f.path() / "in" / "again" / "access-violation.vxc");  // triage of files counts each file
    ASSERT_EQ(Vx({"triage", "--json", in}, &files), report::kExitOk) << files.err;
    EXPECT_EQ(Groups(stored.out), Groups(files.out)) << stored.out << files.out;
    // Three archives read and each makes its own group; the cut one shows up only with its reason,
    // checked on the next line.
    EXPECT_EQ(Groups(stored.out).size(), 3u);
    EXPECT_NE(stored.out.find("\"reason\": \"not a ZIP archive"), std::string::npos) << stored.out;
    EXPECT_EQ(stored.out.find("descriptions"), std::string::npos) << "no mail, no descriptions";
  }
}

// A mail with the given text and .vxc attachments, each base64.
std::string MailWith(int n, const std::vector<std::pair<std::string, std::string>>& attachments) {
  // The minute is 10 + n, so a higher n is a newer mail: n = 25 is sent at 21:35. This holds up to
  // n = 49, and a test that depends on dates must stay within it. The number is also in the
  // subject, the Message-ID and the text, so that output can be traced to its mail.
  std::string mail = "From: user" + std::to_string(n) + "@example.org\r\nSubject: crash " + std::to_string(n) +
                     "\r\nMessage-ID: <m" + std::to_string(n) + "@x>\r\nDate: Wed, 16 Dec 2026 21:" +
                     std::to_string(10 + n) + ":00 +0000\r\nMIME-Version: 1.0\r\n"
                     "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                     "Content-Type: text/plain\r\n\r\nMail " + std::to_string(n) + " says what happened.\r\n";
  for (const auto& [name, bytes] : attachments) {
    // The result is a string ending in NUL that the caller must free with g_free. It has no line
    // breaks, and as '-' is not a base64 digit, no attachment can contain the boundary.
    char* b64 = g_base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    // The name is written without quotes, so it must be free of spaces and of characters with a
    // meaning in a header.
    mail += "--b\r\nContent-Type: application/octet-stream; name=" + name +
            "\r\nContent-Transfer-Encoding: base64\r\n\r\n" + b64 + "\r\n";
    g_free(b64);
  }
  return mail + "--b--\r\n";
}

// Mails are read on several threads (here one and three) but stored in their order: the same
// output, rows, attachment names and descriptions as one thread gives.
TEST(Store, MailsReadOnSeveralThreadsAreStoredAsOneThreadStoresThem) {
  Folder f;
  const std::string av = report::test::FixtureBytes(), dz = report::test::FixtureBytes("divide.vxc");
  const std::string so = report::test::FixtureBytes("stack-overflow.vxc");
  // Past 256 KiB of a mail or file, archives are written by the thread that read
  // them; before it, by the store's thread.
  const auto with_noise = [&](size_t size, uint32_t seed) {
    // The noise depends on size and seed alone, so every run makes the same archives. Each seed
    // shifts the sequence by one byte, which is enough to give the archives different hashes
    // although they all hold the same dump.
    std::string noise(size, '\0');
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>(((i + seed) * 2654435761u) >> 13);
    return report::test::RawArchive({report::test::Stored("VXCrash.dmp", report::test::EntryData(av, "VXCrash.dmp")),
                                     report::test::Stored("Screenshot.bin", noise)});
  };
  // 300 KiB of noise takes this single archive past the 256 KiB mark.
  const std::string big = with_noise(300u << 10, 0);
  // Each of these carries 100 KiB of noise, 300 KiB between them, so it takes the mail as a whole,
  // not the noise of one attachment, to pass the mark.
  const std::vector<std::string> parts = {with_noise(100u << 10, 1), with_noise(100u << 10, 2),
                                          with_noise(100u << 10, 3)};
  const std::vector<std::vector<std::pair<std::string, std::string>>> mails = {
      {{"Main.vxc", av}},
      {{"Main.vxc", dz}, {"Main.vxc", so}},  // one name twice: "Main.vxc (2)"
      {},                                     // no report
      {{"Main.vxc", av.substr(0, av.size() / 2)}},
      {{"Main.vxc", av}},  // the first mail's report again
      {{"Other.vxc", so}},
      {{"Big.vxc", big}},
      {{"A.vxc", parts[0]}, {"B.vxc", parts[1]}, {"C.vxc", parts[2]}},
  };
  for (int round = 0; round < 3; ++round) {  // more mails than threads, and windows that wrap
    for (size_t i = 0; i < mails.size(); ++i) {
      // The numbers run 0 to 7, 10 to 17 and 20 to 27, so the file names go from m100 to m127.
      // With three digits throughout, their order by name is also their order by number.
      const int n = round * 10 + static_cast<int>(i);
      WriteFile(f.path() / "box" / "cur" / ("m" + std::to_string(100 + n) + ":2,S"), MailWith(n, mails[i]));
    }
  }
  // The new and tmp folders stay empty; with cur they make box a complete Maildir.
  fs::create_directories(f.path() / "box" / "new");
  fs::create_directories(f.path() / "box" / "tmp");
  std::vector<std::string> outputs, triages, links;
  for (const size_t threads : {1, 3}) {
    SCOPED_TRACE(threads);
    // Each thread count gets a fresh store. In a shared one the second run would find everything
    // already stored and could not be compared with the first.
    const fs::path store = f.path() / ("store" + std::to_string(threads));
    report::CliOutput out;
    ASSERT_EQ(Vx({"ingest", "--store", store.string(), (f.path() / "box").string()}, &out, threads),
              report::kExitOk) << out.err;
    outputs.push_back(out.out);
    out = report::CliOutput();
    ASSERT_EQ(Vx({"triage", "--json", "--store", store.string()}, &out), report::kExitOk) << out.err;
    std::string triage = out.out;  // the store's own folder named alike
    // Each round searches from the start again, and the loop ends because "STORE" does not contain
    // the path. Without this step the two outputs would differ by store1 and store3 alone.
    for (size_t at; (at = triage.find(store.string())) != std::string::npos;) triage.replace(at, store.string().size(), "STORE");
    triages.push_back(triage);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((store / "store.sqlite").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* q = nullptr;
    // Ordering by rowid puts the order in which reports were inserted into the comparison, not
    // just which reports are there. The attachment name settles the order among a report's several
    // mails.
    sqlite3_prepare_v2(db, "SELECT r.rowid, r.sha256, l.attachment FROM report_mails l JOIN reports r ON r.sha256 = "
                           "l.sha256 ORDER BY r.rowid, l.attachment", -1, &q, nullptr);
    std::string rows;
    while (sqlite3_step(q) == SQLITE_ROW) {
      for (int c = 0; c < 3; ++c) rows += reinterpret_cast<const char*>(sqlite3_column_text(q, c)) + std::string(" ");
      rows += "\n";
    }
    sqlite3_finalize(q);
    sqlite3_close(db);
    links.push_back(rows);
    // The archives with noise are compared byte for byte, because their size decides which thread
    // writes them.
    for (const std::string& archive : {big, parts[0], parts[1], parts[2]}) {
      const std::string sha = Sha256Hex(archive);
      EXPECT_EQ(ReadFile(store / "archives" / sha.substr(0, 2) / (sha + ".vxc")), archive);
    }
  }
  // A round has 10 attachments and one mail without any, which counts as an input itself: 11
  // inputs, 33 in three rounds. The 30 attachments are copies of 8 different archives (av, dz, so,
  // the cut one, Big and the three parts), so 22 are already stored.
  EXPECT_EQ(outputs[0],
            "33 inputs: 8 new reports stored, 22 already stored, 3 mails without a readable report, 0 unreadable\n");
  EXPECT_EQ(outputs[1], outputs[0]);
  EXPECT_EQ(triages[1], triages[0]);
  EXPECT_EQ(links[1], links[0]);
  EXPECT_NE(links[0].find(" Main.vxc (2) "), std::string::npos) << links[0];
  // The stack overflow comes in mails 1, 5, 11, 15, 21 and 25. Mail 25 is the newest of them, so
  // its text has to be among the descriptions.
  EXPECT_NE(triages[0].find("Mail 25 says what happened."), std::string::npos) << triages[0];
}

// The archive with a comment of its own: other bytes, the same report.
std::string WithComment(std::string zip, const std::string& comment) {
  // A ZIP end record without a comment is exactly 22 bytes and closes the file. The check on the
  // next line fails if a fixture does not end that way.
  const size_t end = zip.size() - 22;  // the fixtures' end record has no comment
  EXPECT_EQ(zip.compare(end, 4, "PK\x05\x06"), 0);
  // The record's last two bytes are the comment's length, low byte first: "r1299" has 5
  // characters, written as 05 00. The length has to match what is appended, and it cannot exceed
  // 65535.
  zip[end + 20] = static_cast<char>(comment.size() & 0xFF);
  zip[end + 21] = static_cast<char>(comment.size() >> 8);
  return zip + comment;
}

// A reading thread asks whether a report is stored well before the store's thread
// takes it; a batch of this run that commits in between may hold the same report
// (from a mail far back). It still counts once, as on one thread.
TEST(Store, AReportAskedForBeforeItsFirstCopyCommittedIsStoredOnce) {
  Folder f;
  const std::string av = report::test::FixtureBytes();
  constexpr int kMails = 1300, kBack = 520;  // the first batch commits while copies of its reports are read
  for (int n = 0; n < kMails; ++n) {
    std::vector<std::pair<std::string, std::string>> attached = {{"Main.vxc", WithComment(av, "r" + std::to_string(n))}};
    // From mail 520 on, each mail also brings the bytes of the report 520 mails back: mail 520
    // repeats r0 and mail 1299 repeats r779. Both archives must come from the same comment text,
    // or they would be different reports.
    if (n >= kBack) attached.push_back({"Again.vxc", WithComment(av, "r" + std::to_string(n - kBack))});
    WriteFile(f.path() / "box" / "cur" / ("m" + std::to_string(10000 + n) + ":2,S"), MailWith(n, attached));
  }
  fs::create_directories(f.path() / "box" / "new");
  fs::create_directories(f.path() / "box" / "tmp");
  for (const size_t threads : {1, 2}) {
    SCOPED_TRACE(threads);
    report::CliOutput out;
    ASSERT_EQ(Vx({"ingest", "--store", (f.path() / ("store" + std::to_string(threads))).string(),
                  (f.path() / "box").string()}, &out, threads), report::kExitOk) << out.err;
    // 1300 reports of their own and 780 repeats (1300 - 520) make 2080 inputs. A repeat counted as
    // new would shift one from the second number to the first.
    EXPECT_EQ(out.out, "2080 inputs: 1300 new reports stored, 780 already stored, 0 mails without a readable report, "
                       "0 unreadable\n");
  }
}

TEST(Store, MailFactsAreKeptAndTheSameMailIngestedAgainAddsNothing) {
  Folder f;
  const std::string av = report::test::FixtureBytes();
  char* b64 = g_base64_encode(reinterpret_cast<const unsigned char*>(av.data()), av.size());
  const std::string mail = std::string("From: a@example.org\r\nSubject: s\r\nMessage-ID: <m1@x>\r\n"
                                       "Date: Wed, 16 Dec 2026 21:50:00 +0000\r\nMIME-Version: 1.0\r\n"
                                       "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                                       "Content-Type: text/plain\r\n\r\nIt <froze>.\r\n--b\r\n"
                                       "Content-Type: application/octet-stream; name=Main.vxc\r\n"
                                       "Content-Transfer-Encoding: base64\r\n\r\n") + b64 + "\r\n--b--\r\n";
  g_free(b64);
  WriteFile(f.path() / "1.eml", mail);
  WriteFile(f.path() / "2.eml", "Subject: nothing\r\n\r\nno file\r\n");
  const std::string store = (f.path() / "store").string();
  // The second run gets the same two mails; the row counts at the end of the test show whether it
  // added anything.
  for (int run = 0; run < 2; ++run) {
    report::CliOutput out;
    ASSERT_EQ(Vx({"ingest", "--store", store, (f.path() / "1.eml").string(), (f.path() / "2.eml").string()}, &out),
              report::kExitOk) << out.err;
  }
  report::CliOutput out;
  ASSERT_EQ(Vx({"triage", "--json", "--store", store}, &out), report::kExitOk) << out.err;
  // The text is matched with its angle brackets as they stand, and the date is in UTC.
  EXPECT_NE(out.out.find("\"descriptions\": [{\"date\": \"2026-12-16T21:50:00Z\", \"text\": \"It <froze>.\""),
            std::string::npos) << out.out;
  // The sender's address is in the mail but must not appear in what triage prints.
  EXPECT_EQ(out.out.find("a@example.org"), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("\"reason\": \"no report attached"), std::string::npos) << out.out;
  // Searching backwards from position 0 can only match at the very start, so this tests how the
  // output begins. The 2 is the stored report plus the mail that had none.
  EXPECT_EQ(out.out.rfind("{\"reports\": 2,", 0), 0u) << out.out;

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((f.path() / "store" / "store.sqlite").c_str(), &db), SQLITE_OK);
  // One row in each table after two runs: the first mail gives a report, a mail and the link
  // between them, the second only a failure. Doubled rows in any one of them would show here.
  for (const char* table : {"reports", "mails", "report_mails", "mail_failures"}) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, (std::string("SELECT count(*) FROM ") + table).c_str(), -1, &s, nullptr);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(s, 0), 1) << table;
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
}

TEST(Store, SymbolsNameTheStoredFramesOfReportsIngestedBeforeThem) {
  Folder f;
  const std::string av = report::test::FixtureBytes();
  WriteFile(f.path() / "in" / "r.vxc", av);
  const std::string store = (f.path() / "store").string();
  report::CliOutput out;
  ASSERT_EQ(Vx({"ingest", "--store", store, (f.path() / "in").string()}, &out), report::kExitOk) << out.err;
  // The program's symbol file arrives later: Main.exe's function at the faulting offset 0x1562.
  const report::Report read = Read(av);
  const report::DumpModule& main = read.dumps[0].dump.modules[0];
  // The file is looked up by module name and by an id made of the module's time stamp and size, so
  // both are taken from the dump itself. FUNC's numbers are hexadecimal: 0x1500 with length 0x100
  // covers 0x1500 to 0x15FF, and the fault at 0x1562 lies inside.
  WriteFile(f.path() / "sym" / "Main.exe" / stackwalk::CodeId(main.time_stamp, main.size) / "Main.exe.sym",
            "MODULE windows x86_64 000000000000000000000000000000000 Main.exe\n"
            "FUNC 1500 100 0 write_record(Record*)\n");
  out = report::CliOutput();
  ASSERT_EQ(Vx({"triage", "--csv", "--store", store, "--symbols", (f.path() / "sym").string()}, &out), report::kExitOk)
      << out.err;
  // The commas on both sides make this match a whole CSV field: the function's name appears
  // without its parameter list.
  EXPECT_NE(out.out.find(",Main.exe!write_record,"), std::string::npos) << out.out;
  out = report::CliOutput();
  // Without the symbols the same store gives module and offset again. Naming frames for one triage
  // leaves the stored stack as it was.
  ASSERT_EQ(Vx({"triage", "--csv", "--store", store}, &out), report::kExitOk) << out.err;
  EXPECT_NE(out.out.find(",Main.exe+0x1562,"), std::string::npos) << out.out;
}

// The "without_symbols" and "missing_symbols" members of a triage --json.
std::string SymbolFacts(const std::string& json) {
  // Cuts from the first key to the first ']' after it, which closes the list of missing files. ""
  // means the key is not there at all.
  const size_t at = json.find("\"without_symbols\": ");
  return at == std::string::npos ? "" : json.substr(at, json.find(']', at) + 1 - at);
}

TEST(Store, ModulesWithoutSymbolFilesAreNamedFromTheStoreAsFromTheArchives) {
  Folder f;
  const std::string av = report::test::FixtureBytes();
  WriteFile(f.path() / "in" / "r.vxc", av);
  const std::string store = (f.path() / "store").string(), in = (f.path() / "in").string();
  const std::string sym = (f.path() / "sym").string();
  // An empty folder turns symbols on while every lookup in it fails.
  fs::create_directories(sym);
  report::CliOutput out;
  ASSERT_EQ(Vx({"ingest", "--store", store, in}, &out), report::kExitOk) << out.err;
  out = report::CliOutput();
  ASSERT_EQ(Vx({"triage", "--json", "--symbols", sym, in}, &out), report::kExitOk) << out.err;
  const std::string from_files = SymbolFacts(out.out);
  out = report::CliOutput();
  ASSERT_EQ(Vx({"triage", "--json", "--store", store, "--symbols", sym}, &out), report::kExitOk) << out.err;
  const report::Report read = Read(av);
  const report::DumpModule& main = read.dumps[0].dump.modules[0];
  const std::string id = stackwalk::CodeId(main.time_stamp, main.size);
  // Checked against the literal text first. Comparing only the two outputs would also pass if the
  // members were missing from both.
  EXPECT_EQ(from_files, "\"without_symbols\": 1, \"missing_symbols\": [\"Main.exe " + id + "\"]") << out.out;
  EXPECT_EQ(SymbolFacts(out.out), from_files) << out.out;
  // Once the symbol file is there, the stored report has none missing.
  WriteFile(f.path() / "sym" / "Main.exe" / id / "Main.exe.sym",
            "MODULE windows x86_64 000000000000000000000000000000000 Main.exe\n"
            "FUNC 1500 100 0 write_record(Record*)\n");
  out = report::CliOutput();
  ASSERT_EQ(Vx({"triage", "--json", "--store", store, "--symbols", sym}, &out), report::kExitOk) << out.err;
  // No ingest ran in between: which files are missing is worked out at each triage, not kept with
  // the report.
  EXPECT_EQ(SymbolFacts(out.out), "\"without_symbols\": 0, \"missing_symbols\": []") << out.out;
}

// With mail read, a name that is not UTF-8 (a report, an .eml file, a Maildir
// entry) is still listed as unreadable and the run goes on, in triage and ingest.
TEST(Store, NamesThatAreNotUtf8AreListedByTriageAndIngestAlike) {
  Folder f;
  const fs::path in = f.path() / "in";
  WriteFile(in / "good.vxc", report::test::FixtureBytes());
  // The byte E9 followed by '.' is not valid UTF-8. Creating such names needs a file system that
  // takes file names as plain bytes, as Linux does.
  WriteFile(in / "caf\xe9.vxc", report::test::FixtureBytes());
  WriteFile(in / "a\xe9.eml", "Subject: x\r\n\r\nx");
  WriteFile(in / "box" / "cur" / "m\xe9", "Subject: x\r\n\r\nx");
  fs::create_directories(in / "box" / "new");
  report::CliOutput out;
  ASSERT_EQ(Vx({"triage", in.string()}, &out), report::kExitOk) << out.err;
  // The four are the good report, the badly named report, the .eml and the Maildir entry; each of
  // the last three is counted as damaged.
  EXPECT_NE(out.out.find("4 reports: 1 in 1 group, 3 damaged or not reports"), std::string::npos) << out.out;
  // The bad byte is printed as the replacement character U+FFFD, so the output itself remains
  // valid UTF-8.
  for (const char* name : {"/caf\uFFFD.vxc: ", "/a\uFFFD.eml: ", "/cur/m\uFFFD: "}) {
    EXPECT_NE(out.out.find(name + std::string(triage::kNameNotUtf8)), std::string::npos) << name << out.out;
  }
  out = report::CliOutput();
  // Unlike triage, ingest reports unreadable names through its exit code and on the error stream,
  // but it still stores the good one.
  EXPECT_EQ(Vx({"ingest", "--store", (f.path() / "store").string(), in.string()}, &out), report::kExitDamaged);
  EXPECT_NE(out.out.find("4 inputs: 1 new reports stored"), std::string::npos) << out.out;
  EXPECT_NE(out.err.find("/caf\uFFFD.vxc: " + std::string(triage::kNameNotUtf8)), std::string::npos) << out.err;
  EXPECT_NE(out.err.find("/a\uFFFD.eml: " + std::string(triage::kNameNotUtf8)), std::string::npos) << out.err;
}

TEST(Store, TheNextIngestRemovesFilesNoRowNames) {
  Folder f;
  WriteFile(f.path() / "in" / "r.vxc", report::test::FixtureBytes());
  const std::string store = (f.path() / "store").string();
  report::CliOutput out;
  ASSERT_EQ(Vx({"ingest", "--store", store, (f.path() / "in").string()}, &out), report::kExitOk) << out.err;
  // One file has the form of a finished archive with a hash that no row holds, the other the form
  // of a write that was never renamed. The first lies in ab although its hash begins with aa, and
  // it has to go all the same.
  const fs::path orphan = f.path() / "store" / "archives" / "ab" / (std::string(64, 'a') + ".vxc");
  const fs::path part = f.path() / "store" / "archives" / "cd" / (std::string(64, 'c') + ".vxc.77.0.part");
  WriteFile(orphan, "left by a killed ingest");
  WriteFile(part, "half");
  out = report::CliOutput();
  ASSERT_EQ(Vx({"ingest", "--store", store, (f.path() / "in").string()}, &out), report::kExitOk) << out.err;
  EXPECT_NE(out.out.find("; 2 files of unfinished ingests removed"), std::string::npos) << out.out;
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_FALSE(fs::exists(part));
  const std::string sha = Sha256Hex(report::test::FixtureBytes());
  // The archive that does have a row must survive the clean-up.
  EXPECT_TRUE(fs::exists(f.path() / "store" / "archives" / sha.substr(0, 2) / (sha + ".vxc")));
}

// A report whose archive file cannot be written is said, with the exit code of
// damage, and counted neither stored nor already stored, its mail's link left
// out with it; the reports beside it are stored, and the next ingest, the cause
// gone, stores it and its link.
TEST(Store, AReportWhoseFileCannotBeWrittenIsNotStoredAndTheNextIngestStoresIt) {
  Folder f;
  const std::string dz = report::test::FixtureBytes("divide.vxc"), sha = Sha256Hex(dz);
  WriteFile(f.path() / "in" / "a.vxc", report::test::FixtureBytes());
  WriteFile(f.path() / "in" / "d.vxc", dz);
  WriteFile(f.path() / "box" / "cur" / "m1:2,S", MailWith(1, {{"Main.vxc", dz}}));
  fs::create_directories(f.path() / "box" / "new");
  const std::vector<std::string> inputs = {(f.path() / "in").string(), (f.path() / "box").string()};
  for (const size_t threads : {1, 2}) {
    SCOPED_TRACE(threads);
    const fs::path store = f.path() / ("store" + std::to_string(threads));
    const fs::path blocked = store / "archives" / sha.substr(0, 2) / (sha + ".vxc");
    // Renaming a file onto a folder fails whoever runs the test, whereas taking away write
    // permission would not stop root.
    fs::create_directories(blocked);  // a folder where the file goes: it cannot be put in place
    std::vector<std::string> args = {"ingest", "--store", store.string()};
    args.insert(args.end(), inputs.begin(), inputs.end());
    report::CliOutput out;
    EXPECT_EQ(Vx(args, &out, threads), report::kExitDamaged);
    // The three inputs are a.vxc, d.vxc and the mail. Only a.vxc is stored; both copies of the
    // blocked report are left out of every count but the inputs.
    EXPECT_EQ(out.out, "3 inputs: 1 new reports stored, 0 already stored, 0 mails without a readable report, 0 unreadable\n");
    EXPECT_NE(out.err.find("cannot write " + blocked.string()), std::string::npos) << out.err;
    // The folder is empty, so this removes it and leaves the path free for the archive.
    fs::remove(blocked);
    out = report::CliOutput();
    EXPECT_EQ(Vx(args, &out, threads), report::kExitOk) << out.err;
    // One copy of the blocked report is now new. Its second copy and a.vxc are the two already
    // stored.
    EXPECT_EQ(out.out, "3 inputs: 1 new reports stored, 2 already stored, 0 mails without a readable report, 0 unreadable\n");
    EXPECT_EQ(ReadFile(blocked), dz);
    out = report::CliOutput();
    ASSERT_EQ(Vx({"triage", "--json", "--store", store.string()}, &out), report::kExitOk) << out.err;
    // The mail's text can only come through the link that the first run left out, so this shows
    // that the second run stored it.
    EXPECT_NE(out.out.find("Mail 1 says what happened."), std::string::npos) << out.out;
  }
}

// A store of the first version (made here by taking version 2's additions away)
// is upgraded in place by the next ingest: its reports stay, the IMAP marks and
// the failed mails' key arrive, and the version says so.
TEST(Store, AnOlderStoreIsUpgradedInPlace) {
  Folder f;
  WriteFile(f.path() / "in" / "r.vxc", report::test::FixtureBytes());
  const std::string store = (f.path() / "store").string();
  report::CliOutput out;
  ASSERT_EQ(Vx({"ingest", "--store", store, (f.path() / "in").string()}, &out), report::kExitOk) << out.err;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((f.path() / "store" / "store.sqlite").c_str(), &db), SQLITE_OK);
  // The statements run in order and stop at the first that fails, so the version is set back only
  // after the rest has worked. The index goes before the column because SQLite refuses to drop a
  // column that an index uses.
  ASSERT_EQ(sqlite3_exec(db,
                         "DROP TABLE imap_mailboxes; DROP INDEX mail_failures_by_bytes;"
                         "ALTER TABLE mail_failures DROP COLUMN mail_sha256; PRAGMA user_version=1",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
  // A mail without a report makes the ingest write a row to the table that has just been upgraded.
  WriteFile(f.path() / "in2" / "a.eml", "Subject: no report\r\nMessage-ID: <a@x>\r\n\r\nhello\r\n");
  out = report::CliOutput();
  EXPECT_EQ(Vx({"ingest", "--store", store, (f.path() / "in").string(), (f.path() / "in2").string()}, &out),
            report::kExitOk)
      << out.err;
  EXPECT_NE(out.out.find("0 new reports stored, 1 already stored, 1 mails without a readable report"),
            std::string::npos)
      << out.out;
  ASSERT_EQ(sqlite3_open((f.path() / "store" / "store.sqlite").c_str(), &db), SQLITE_OK);
  // Gives the first column of the first row, or -1 when the query cannot run. A missing table or
  // column therefore never looks like a count of 0.
  const auto number = [&](const char* sql) {
    sqlite3_stmt* s = nullptr;
    int64_t n = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
      n = sqlite3_column_int64(s, 0);
    }
    sqlite3_finalize(s);
    return n;
  };
  EXPECT_EQ(number("PRAGMA user_version"), kSchemaVersion);
  EXPECT_EQ(number("SELECT count(*) FROM reports"), 1);
  // 0 means that the table exists again and is empty.
  EXPECT_EQ(number("SELECT count(*) FROM imap_mailboxes"), 0);
  // The failure came from an .eml file, and the key is for IMAP mails only, so the column is there
  // but null.
  EXPECT_EQ(number("SELECT count(*) FROM mail_failures WHERE mail_sha256 IS NULL"), 1);
  sqlite3_close(db);
}

TEST(Store, ANewerSchemaIsRefusedAndAMissingStoreSaid) {
  Folder f;
  const std::u16string folder = (f.path() / "store").u16string();
  std::string error;
  // The returned store is destroyed at the end of this statement, so each Open starts with the one
  // before it closed.
  ASSERT_NE(Store::Open(folder, true, &error), nullptr) << error;
  ASSERT_NE(Store::Open(folder, false, &error), nullptr) << error;  // this version opens what it made
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((f.path() / "store" / "store.sqlite").c_str(), &db), SQLITE_OK);
  // 7 stands for a later layout and only has to be greater than kSchemaVersion.
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version=7", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  // Asking to create does not help: an existing newer store is refused, not made anew.
  EXPECT_EQ(Store::Open(folder, true, &error), nullptr);
  EXPECT_NE(error.find("schema version is 7, newer than this vxreport's (" + std::to_string(kSchemaVersion) + "): use a newer vxreport"),
            std::string::npos)
      << error;
  report::CliOutput out;
  EXPECT_EQ(Vx({"triage", "--store", (f.path() / "none").string()}, &out), report::kExitDamaged);
  EXPECT_NE(out.err.find("no store here"), std::string::npos) << out.err;
}

}  // namespace
}  // namespace vx::store
