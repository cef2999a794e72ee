// Mail read the way the desk needs it: hand-written MIME for each encoding
// road, the budgets that hold against hostile mail, the mbox split, and the
// commands over mail end to end.
#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "common/u16.h"
#include "mail/mail_inputs.h"
#include "mail/mail_reader.h"
#include "report/byte_source.h"
#include "report/cli.h"
#include "report/report_test_util.h"
#include "common/windows1252.h"

namespace vx::mail {
namespace {

namespace fs = std::filesystem;

// Encodes for a MIME body: lines of at most 76 characters, each ended by CRLF. 100 bytes give 136
// characters, so one line of 76 and one of 60. Empty input gives no line at all.
std::string Base64(const std::string& bytes, size_t line = 76) {
  char* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string text(encoded);
  // g_base64_encode hands over a buffer the caller must release with g_free; the text was copied
  // into a std::string first.
  g_free(encoded);
  std::string folded;
  for (size_t i = 0; i < text.size(); i += line) folded += text.substr(i, line) + "\r\n";
  return folded;
}

// One MIME part without its boundary line, which the caller puts in front. The first argument is
// the raw header parameter, so a case can pass either filename= or the RFC 2231 form filename*=.
// The part ends in a line end, so a boundary can follow it directly.
std::string Attachment(const std::string& disposition_name, const std::string& bytes) {
  return "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; " + disposition_name + "\r\n\r\n" + Base64(bytes);
}

// Builds a multipart/mixed mail around the boundary b1. Each line in headers must bring its own
// CRLF, and text_part its own part headers, blank line and body. More parts fit into attachment
// when the caller joins them with a "--b1" line, as the MailInputs test with two reports does.
std::string Mail(const std::string& headers, const std::string& text_part, const std::string& attachment) {
  // Sender, date and Message-ID are the same in every mail built here; the checks on facts rely on
  // these values.
  std::string m = "From: Ana Lima <ana@example.org>\r\nTo: desk@example.org\r\nDate: Wed, 16 Dec 2026 21:50:00 +0100\r\n"
                  "Message-ID: <r1@example.org>\r\nMIME-Version: 1.0\r\n" + headers +
                  "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\n" + text_part + "\r\n";
  // An empty attachment leaves a mail with the text part alone, not one with an empty second part.
  if (!attachment.empty()) m += "--b1\r\n" + attachment;
  return m + "--b1--\r\n";
}

TEST(ReadMail, EachEncodingRoadGivesTheFactsAndTheUsersWords) {
  const std::string archive = report::test::FixtureBytes();
  // Some literals are split right after a hex escape because the next letter is itself a hex
  // digit: written in one piece, "\x96ffnen" would take both f's into the escape. Expected
  // subjects and descriptions are UTF-8 whatever charset the mail used; file names are UTF-16.
  const struct {
    const char* what;
    std::string mail;
    std::u16string name;
    std::string subject;
    std::string description;
  } cases[] = {
      {"UTF-8 text in 8 bits",
       Mail("Subject: Crash\r\n", "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
            "Ich habe ein Bild eingef\xC3\xBCgt, w\xC3\xA4hrend die Datei gespeichert wurde.",
            Attachment("filename=\"Main.vxc\"", archive)),
       u"Main.vxc", "Crash", "Ich habe ein Bild eingef\xC3\xBCgt, w\xC3\xA4hrend die Datei gespeichert wurde."},
      {"ISO-8859-1 quoted-printable, RFC 2047 subject, RFC 2231 file name",
       Mail("Subject: =?ISO-8859-1?Q?Absturz_beim_=D6ffnen?=\r\n",
            "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
            "Beim =D6ffnen der Datei =\r\nst=FCrzte es ab.",
            Attachment("filename*=UTF-8''Gr%C3%BC%C3%9Fe.vxc", archive)),
       u"Gr\u00fc\u00dfe.vxc", "Absturz beim \xC3\x96" "ffnen", "Beim \xC3\x96" "ffnen der Datei st\xC3\xBCrzte es ab."},
      {"Windows-1252 text, the name in an RFC 2047 word",
       Mail("Subject: =?UTF-8?B?0J7RgtGH0ZHRgg==?=\r\n",
            "Content-Type: text/plain; charset=windows-1252\r\n\r\nIt said \x93" "cannot save\x94 \x96 then closed.",
            "Content-Type: application/octet-stream; name=\"=?UTF-8?Q?Main_=C3=A9.vxc?=\"\r\n"
            "Content-Transfer-Encoding: base64\r\n\r\n" + Base64(archive)),
       u"Main \u00e9.vxc", "\xD0\x9E\xD1\x82\xD1\x87\xD1\x91\xD1\x82",
       "It said \xE2\x80\x9C" "cannot save\xE2\x80\x9D \xE2\x80\x93 then closed."},
      {"HTML only, reduced to text",
       Mail("Subject: html\r\n", "Content-Type: text/html; charset=utf-8\r\n\r\n"
            "<html><head><title>x</title><style>p{}</style></head><body><p>It crashed &amp; closed.</p>"
            "<script>alert(1)</script><p>Twice&nbsp;today &lt;3</p></body></html>",
            Attachment("filename=\"Main.vxc\"", archive)),
       u"Main.vxc", "html", "It crashed & closed.\n\nTwice today <3"},
  };
  // The vector and the reason are new for each case, so no result of an earlier case can satisfy a
  // later check.
  for (const auto& c : cases) {
    std::vector<MailReport> reports;
    std::string reason;
    ASSERT_TRUE(ReadMail(c.mail, &reports, &reason)) << c.what << ": " << reason;
    // Fatal, unlike the checks below, because those index reports[0]. The count also shows that
    // the text part was not taken for a report.
    ASSERT_EQ(reports.size(), 1u) << c.what;
    EXPECT_EQ(reports[0].name, c.name) << c.what;
    EXPECT_EQ(reports[0].bytes, archive) << c.what;
    EXPECT_EQ(reports[0].facts->subject, c.subject) << c.what;
    EXPECT_EQ(reports[0].facts->description, c.description) << c.what;
    EXPECT_EQ(reports[0].facts->message_id, "r1@example.org") << c.what;
    // The header says 21:50 at +0100, which is 20:50 UTC; a reader that dropped the zone would
    // come out 3600 seconds too high.
    EXPECT_EQ(reports[0].facts->date, 1797454200) << c.what;  // 2026-12-16T20:50:00Z
    // Searches for the address only, so the check holds whether or not the display name stands
    // around it.
    EXPECT_NE(reports[0].facts->from.find("ana@example.org"), std::string::npos) << c.what;
  }
}

// The forwarded mail sits in the middle of the outer one, between its text and its own attachment.
// This shows that the facts switch to the inner mail and back again, and that reports come in the
// order of their parts.
TEST(ReadMail, AForwardedMailsReportCarriesItsOwnMailsFacts) {
  const std::string archive = report::test::FixtureBytes();
  const std::string inner = Mail("Subject: the user's mail\r\n",
                                 "Content-Type: text/plain\r\n\r\nIt froze, then it closed.",
                                 Attachment("filename=\"Main.vxc\"", archive));
  // The outer boundary has to differ from the b1 that Mail uses, or the inner mail's boundary
  // lines would end the outer mail's parts.
  const std::string outer =
      "From: colleague@example.org\r\nSubject: Fwd: the user's mail\r\nMessage-ID: <fwd@example.org>\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n--outer\r\n"
      "Content-Type: text/plain\r\n\r\nSee below.\r\n--outer\r\nContent-Type: message/rfc822\r\n\r\n" + inner +
      "\r\n--outer\r\n" + Attachment("filename=\"Second.vxc\"", archive) + "--outer--\r\n";
  std::vector<MailReport> reports;
  std::string reason;
  ASSERT_TRUE(ReadMail(outer, &reports, &reason)) << reason;
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].name, u"Main.vxc");
  EXPECT_EQ(reports[0].facts->subject, "the user's mail");
  EXPECT_EQ(reports[0].facts->description, "It froze, then it closed.");
  EXPECT_EQ(reports[0].bytes, archive);
  EXPECT_EQ(reports[1].name, u"Second.vxc");
  EXPECT_EQ(reports[1].facts->subject, "Fwd: the user's mail");
  // The outer description is its own text part alone; the forwarded mail's words do not run into
  // it.
  EXPECT_EQ(reports[1].facts->description, "See below.");
}

// Finding no report counts as success with an empty list. It is left to the caller to treat that
// as a failure, as MailInputs does in its own test.
TEST(ReadMail, AMailWithoutAReportReadsEmptyAndOtherAttachmentsAreNoReports) {
  std::vector<MailReport> reports;
  std::string reason;
  ASSERT_TRUE(ReadMail(Mail("Subject: hi\r\n", "Content-Type: text/plain\r\n\r\nNo file, sorry.",
                            Attachment("filename=\"screenshot.png\"", "png")),
                       &reports, &reason))
      << reason;
  EXPECT_TRUE(reports.empty());
}

// Each mail is built to go past one limit while staying within the others, so the expected reason
// can come from that limit alone.
TEST(ReadMail, BudgetsRefuseHostileMailWithAReason) {
  // 1,001 multiparts in all, each opened inside the one before it and none of them closed. That is
  // about ten times the container limit, but far below the limit on parts.
  std::string deep = "Content-Type: multipart/mixed; boundary=b0\r\n\r\n";
  for (int i = 1; i <= 1000; ++i) {
    deep += "--b" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=b" + std::to_string(i) +
            "\r\n\r\n";
  }
  std::string wide = "Content-Type: multipart/mixed; boundary=w\r\n\r\n";
  // 10,000 small text parts side by side in a single multipart: twice the limit on parts with just
  // one container.
  for (int i = 0; i < 10000; ++i) wide += "--w\r\nContent-Type: text/plain\r\n\r\nx\r\n";
  wide += "--w--\r\n";
  std::string many_reports = "Content-Type: multipart/mixed; boundary=w\r\n\r\n";
  // One more than the 64 allowed. The contents need not be a real archive, since the file name
  // decides what counts as a report.
  for (int i = 0; i < 65; ++i) many_reports += "--w\r\n" + Attachment("filename=r.vxc", "PK") ;
  many_reports += "--w--\r\n";
  const struct {
    const char* what;
    std::string mail;
    const char* reason;
  } cases[] = {
      {"100 MB", "Subject: big\r\n\r\n" + std::string(100u << 20, 'a'), "larger than 64 MiB"},
      {"nested 1,000 deep", deep, "nests more than 100 multipart or message parts"},
      {"10,000 parts", wide, "more than 5000 parts"},
      {"65 reports", many_reports, "more than 64 report attachments"},
  };
  for (const auto& c : cases) {
    std::vector<MailReport> reports;
    std::string reason;
    EXPECT_FALSE(ReadMail(c.mail, &reports, &reason)) << c.what;
    // Looks for a part of the sentence, because a reason may carry more than the limit, such as
    // the mail's actual size.
    EXPECT_NE(reason.find(c.reason), std::string::npos) << c.what << ": " << reason;
    // Even the mail with 65 reports must give none: the 64 within the limit are not handed out
    // when the mail as a whole is refused.
    EXPECT_TRUE(reports.empty()) << c.what;
  }
}

TEST(HtmlToText, KeepsTheWordsOnly) {
  // The rows fix the less obvious rules. Entities are decoded once, so "&amp;amp;" becomes "&amp;"
  // and not "&". An unknown entity stays as written, and the number 0 becomes U+FFFD. Empty blocks
  // in a row add no more than one blank line, and a tag that never closes is dropped together with
  // the blank before it.
  const struct {
    const char* html;
    const char* text;
  } cases[] = {
      {"<p>one</p><p>two</p>", "one\n\ntwo"},
      {"a<br>b<BR/>c", "a\nb\nc"},
      {"<SCRIPT type=x>evil()</script>kept", "kept"},
      {"x<!-- <p>hidden</p> -->y", "xy"},
      {"&lt;b&gt; &amp;amp; &#233; &#x1F600; &bogus; &#0;", "<b> &amp; \xC3\xA9 \xF0\x9F\x98\x80 &bogus; \xEF\xBF\xBD"},
      {"  spaced \t\n  out  ", "spaced out"},
      {"<div>a</div>\n\n<div></div><div></div><div>b</div>", "a\n\nb"},
      {"unclosed <b", "unclosed"},
  };
  for (const auto& c : cases) EXPECT_EQ(HtmlToText(c.html), c.text) << c.html;
}

TEST(IsReportAttachment, NamesAndBackups) {
  EXPECT_TRUE(IsReportAttachment(u"Main.vxc"));
  EXPECT_TRUE(IsReportAttachment(u"MAIN.VXC"));
  EXPECT_TRUE(IsReportAttachment(u"Main.vxc.0003"));
  // The suffix alone is refused: a report needs a name in front of it.
  EXPECT_FALSE(IsReportAttachment(u".vxc"));
  // After .vxc only a backup number may follow, so a further extension makes it another kind of
  // file.
  EXPECT_FALSE(IsReportAttachment(u"Main.vxc.txt"));
  EXPECT_FALSE(IsReportAttachment(u"Main.zip"));
  EXPECT_FALSE(IsReportAttachment(u""));
}

TEST(MboxMails, SplitsAtFromLinesAlsoAcrossTheReadingPieces) {
  // The second separator straddles the first 1 MiB piece's end.
  const std::string first = "From a@x Wed Dec 16 21:00:00 2026\nSubject: 1\n\n>From quoted\nbody\n";
  std::string filler(1u << 20, 'f');
  const size_t straddle = (1u << 20) - first.size() - 3;
  // The first mail and the filler now take 1 MiB less 3 bytes. The newline added after them is the
  // third byte from the end, so "Fr" of the second separator closes the first piece and "om b@x"
  // opens the next.
  filler.resize(straddle);
  const std::string second = "From b@x Wed Dec 16 21:01:00 2026\nSubject: 2\n\ntwo\n";
  const std::string third = "From c@x Wed Dec 16 21:02:00 2026\nSubject: 3\n\nthree\n";
  const std::string mbox = first + filler + "\n" + second + third;
  report::MemorySource source(mbox);
  const std::vector<MailPlace> mails = MboxMails(source, u"box");
  ASSERT_EQ(mails.size(), 3u);
  const auto text = [&](const MailPlace& p) { return mbox.substr(p.offset, p.length); };
  // A place starts after its separator line and runs up to the next one. The quoted ">From"
  // neither splits the mail nor loses its mark, and the separator after the filler counts although
  // no blank line stands before it.
  EXPECT_EQ(text(mails[0]), "Subject: 1\n\n>From quoted\nbody\n" + filler + "\n");
  EXPECT_EQ(text(mails[1]), "Subject: 2\n\ntwo\n");
  EXPECT_EQ(text(mails[2]), "Subject: 3\n\nthree\n");
  // Mails are numbered from 1; this number appears in names such as box.mbox#2.
  EXPECT_EQ(mails[2].number, 3u);
}

// Ingest reads each report once, one mail at a time: the same reports as Expand
// lists and its file layer reads, named as in their mail, with the same failures.
TEST(MailInputs, ForEachReportGivesWhatExpandListsOneMailAtATime) {
  report::test::Folder f;
  // The two archives differ in content because both attachments get the same file name; equal
  // bytes would hide a mix-up between them.
  const std::string first = report::test::FixtureBytes(), second = first + "other bytes";
  const std::string two = Mail("Subject: two\r\n", "Content-Type: text/plain\r\n\r\nx",
                               Attachment("filename=\"Main.vxc\"", first) + "--b1\r\n" +
                                   Attachment("filename=\"Main.vxc\"", second));
  const std::string none = Mail("Subject: none\r\n", "Content-Type: text/plain\r\n\r\ny", "");
  report::test::WriteFile(f.path() / "box.mbox", "From a@x Wed Dec 16 21:00:00 2026\n" + two +
                                                     "From b@x Wed Dec 16 21:00:00 2026\n" + none);
  report::test::WriteFile(f.path() / "r.vxc", first);
  const std::u16string box = (f.path() / "box.mbox").u16string(), archive = (f.path() / "r.vxc").u16string();

  MailInputs streamed(NativeFileSystem());
  std::vector<std::u16string> operands{box, archive};
  std::vector<triage::TriageFailure> failures;
  const std::vector<MailPlace> mails = streamed.TakeMail(&operands, &failures);
  // TakeMail takes the mail operands out of the list and leaves the archives for the caller.
  EXPECT_EQ(operands, std::vector<std::u16string>{archive});
  // The mail without a report is listed as well, since its parts are looked at only in
  // ForEachReport.
  ASSERT_EQ(mails.size(), 2u);
  std::vector<std::pair<std::u16string, std::string>> read;
  streamed.ForEachReport(
      mails,
      [&](const std::u16string& name, MailReport&& r) {
        EXPECT_EQ(r.facts->subject, "two");
        read.emplace_back(name, std::move(r.bytes));
      },
      &failures);
  // The second attachment of the same name in one mail gets " (2)" added, so that names stay
  // distinct within the mail.
  EXPECT_EQ(read, (std::vector<std::pair<std::u16string, std::string>>{{u"Main.vxc", first},
                                                                        {u"Main.vxc (2)", second}}));
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].path, box + u"#2");
  EXPECT_EQ(failures[0].reason, "no report attached to the mail (a .vxc file)");

  MailInputs expanded(NativeFileSystem());
  std::vector<std::u16string> again{box, archive}, names;
  std::vector<triage::TriageFailure> expand_failures;
  expanded.Expand(&again, &names, &expand_failures);
  // Expand also removes the mailbox from the operands, but returns its reports in a list of their
  // own rather than among the archives.
  EXPECT_EQ(again, operands);
  ASSERT_EQ(names, (std::vector<std::u16string>{box + u"#1#Main.vxc", box + u"#1#Main.vxc (2)"}));
  for (size_t i = 0; i < names.size(); ++i) {
    // The expanded names are no paths on disk. They open through the file layer that Files()
    // gives, and must yield the same bytes the callback received above.
    std::unique_ptr<report::FileSource> source = report::FileSource::Open(expanded.Files(), names[i]);
    ASSERT_TRUE(source);
    std::string bytes(static_cast<size_t>(source->size()), '\0');
    ASSERT_TRUE(source->ReadAt(0, bytes.data(), bytes.size()));
    EXPECT_EQ(bytes, read[i].second);
  }
  ASSERT_EQ(expand_failures.size(), 1u);
  EXPECT_EQ(expand_failures[0].path, failures[0].path);
}

// A Maildir's files are sized when read, not when listed: the size that holds
// is the one the file has then, and a file too large for the budget is listed
// with its reason like a mail that is too large in an mbox. Dot files, folders
// and links to nothing are no mails.
TEST(MailInputs, AMaildirsMailsAreSizedWhenRead) {
  report::test::Folder f;
  // Neither 1.a:2,S nor 2.b ends in a mail suffix, so it is the cur, new and tmp folders that mark
  // this operand as mail.
  for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(f.path() / "box" / sub);
  const std::string mail = Mail("Subject: one\r\n", "Content-Type: text/plain\r\n\r\nx",
                                Attachment("filename=\"Main.vxc\"", report::test::FixtureBytes()));
  // Sixteen bytes at the time of listing. If the mail were read with that size, it would be cut
  // off before its attachment.
  report::test::WriteFile(f.path() / "box" / "cur" / "1.a:2,S", "Subject: short\r\n");
  report::test::WriteFile(f.path() / "box" / "new" / "2.b", "");
  // One byte past the limit, 67108864 + 1, which is the size the reason must state.
  fs::resize_file(f.path() / "box" / "new" / "2.b", (64u << 20) + 1);  // sparse: no 64 MiB written
  report::test::WriteFile(f.path() / "box" / "cur" / ".index", "Subject: not a mail\r\n");
  fs::create_directories(f.path() / "box" / "cur" / "folder");
  fs::create_symlink("missing", f.path() / "box" / "new" / "3.c");

  MailInputs inputs(NativeFileSystem());
  std::vector<std::u16string> operands{(f.path() / "box").u16string()};
  std::vector<triage::TriageFailure> failures;
  const std::vector<MailPlace> mails = inputs.TakeMail(&operands, &failures);
  // Just 1.a:2,S and 2.b count. The oversized file is still listed here and fails only when it is
  // read.
  ASSERT_EQ(mails.size(), 2u);
  // This must stand between TakeMail and ForEachReport, as the test is about a file that changes
  // between the two calls.
  report::test::WriteFile(f.path() / "box" / "cur" / "1.a:2,S", mail);  // grew after the listing
  std::vector<std::string> read;
  inputs.ForEachReport(mails, [&](const std::u16string&, MailReport&& r) { read.push_back(r.bytes); }, &failures);
  EXPECT_EQ(read, std::vector<std::string>{report::test::FixtureBytes()});
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].reason, "the mail of 67108865 bytes is larger than 64 MiB");
}

// In a plain folder, mail is found by its name's suffix in any case, below it
// too; the folder stays an operand for its archives.
TEST(MailInputs, AFoldersMailIsFoundByItsSuffixInAnyCase) {
  report::test::Folder f;
  const std::string mail = Mail("Subject: one\r\n", "Content-Type: text/plain\r\n\r\nx", "");
  report::test::WriteFile(f.path() / "in" / "a.EML", mail);
  report::test::WriteFile(f.path() / "in" / "sub" / "b.Mbox", "From a@x Wed Dec 16 21:00:00 2026\n" + mail);
  report::test::WriteFile(f.path() / "in" / "c.vxc", report::test::FixtureBytes());
  report::test::WriteFile(f.path() / "in" / "eml", mail);  // a name that only is the suffix's word
  MailInputs inputs(NativeFileSystem());
  std::vector<std::u16string> operands{(f.path() / "in").u16string()};
  std::vector<triage::TriageFailure> failures;
  const std::vector<MailPlace> mails = inputs.TakeMail(&operands, &failures);
  ASSERT_EQ(mails.size(), 2u);
  // The order is checked too: the mail directly in the folder comes before the one in its
  // subfolder.
  EXPECT_EQ(mails[0].file, (f.path() / "in" / "a.EML").u16string());
  EXPECT_EQ(mails[1].file, (f.path() / "in" / "sub" / "b.Mbox").u16string());
  EXPECT_EQ(operands, std::vector<std::u16string>{(f.path() / "in").u16string()});
  // Neither mail has a report, yet nothing has failed so far, because TakeMail only lists and that
  // failure arises on reading.
  EXPECT_TRUE(failures.empty());
}

// Runs one command in this process with UTF-8 arguments and returns its exit code. Each call has a
// MailInputs of its own, which lives until the command returns because the environment only points
// to it.
int Vx(const std::vector<std::string>& args, report::CliOutput* out) {
  std::vector<std::u16string> wide;
  for (const std::string& a : args) wide.push_back(FromUtf8(a));
  MailInputs mail(NativeFileSystem());
  report::CliEnvironment env;
  env.mail = &mail;
  return report::RunVxReport(wide, NativeFileSystem(), DecodeWindows1252, out, env);
}

TEST(MailCommands, ShowPrintsTheMailsFactsSafelyAndTheSenderOnlyWhenAsked) {
  report::test::Folder f;
  // Holds two escape sequences that a terminal would obey and U+202E, which reverses the display
  // order of the text after it.
  const std::string hostile = "It \x1B[31mcrashed\x1B[0m \xE2\x80\xAEgnp.exe";
  report::test::WriteFile(f.path() / "r.eml",
                          Mail("Subject: =?UTF-8?Q?bad_=1B]0;title=07?=\r\n",
                               "Content-Type: text/plain; charset=utf-8\r\n\r\n" + hostile + "\r\nsecond line",
                               Attachment("filename=\"Main.vxc\"", report::test::FixtureBytes())));
  report::CliOutput out;
  ASSERT_EQ(Vx({"show", (f.path() / "r.eml").string()}, &out), report::kExitOk) << out.err;
  // The encoded word decodes to a title-setting sequence between ESC and BEL. Each control
  // character becomes one question mark, and the printable rest stays readable.
  EXPECT_NE(out.out.find("Subject:     bad ?]0;title?\n"), std::string::npos) << out.out;
  // U+202E takes three bytes in UTF-8 but gives a single question mark, so replacement goes by
  // character. Each description line is indented by four spaces.
  EXPECT_NE(out.out.find("    It ?[31mcrashed?[0m ?gnp.exe\n    second line\n"), std::string::npos) << out.out;
  EXPECT_EQ(out.out.find("ana@example.org"), std::string::npos);
  EXPECT_NE(out.out.find("Signature:"), std::string::npos);
  report::CliOutput with;
  ASSERT_EQ(Vx({"show", "--show-senders", (f.path() / "r.eml").string()}, &with), report::kExitOk) << with.err;
  EXPECT_NE(with.out.find("ana@example.org"), std::string::npos);
}

TEST(MailCommands, HelpSaysWhetherTheBuildReadsMail) {
  report::CliOutput with, without;
  EXPECT_EQ(Vx({"--help"}, &with), report::kExitOk);
  EXPECT_NE(with.out.find("vxreport ingest [--store STORE]"), std::string::npos) << with.out;
  EXPECT_EQ(with.out.find("reads no mail"), std::string::npos) << with.out;
  // Called without an environment, so no mail reader is set; that alone switches the help text.
  EXPECT_EQ(report::RunVxReport({u"--help"}, NativeFileSystem(), DecodeWindows1252, &without), report::kExitOk);
  EXPECT_NE(without.out.find("This build of vxreport reads no mail and has no store"), std::string::npos)
      << without.out;
}

// Both mails carry an attachment of the same name. The mail's number in the folder name keeps the
// second report from landing on the first.
TEST(MailCommands, ExtractWritesEachMailsReportIntoAFolderOfItsOwn) {
  report::test::Folder f;
  const std::string archive = report::test::FixtureBytes();
  const std::string mail = Mail("Subject: a\r\n", "Content-Type: text/plain\r\n\r\nx",
                                Attachment("filename=\"Main.vxc\"", archive));
  report::test::WriteFile(f.path() / "box.mbox", "From a@x Wed Dec 16 21:00:00 2026\n" + mail +
                                                     "From b@x Wed Dec 16 21:00:00 2026\n" + mail);
  report::CliOutput out;
  ASSERT_EQ(Vx({"extract", (f.path() / "box.mbox").string(), (f.path() / "out").string()}, &out), report::kExitOk)
      << out.err;
  for (const char* dir : {"box.mbox#1#Main.vxc", "box.mbox#2#Main.vxc"}) {
    EXPECT_TRUE(fs::is_regular_file(f.path() / "out" / dir / "VXCrash.dmp")) << dir << "\n" << out.out;
  }
}

}  // namespace
}  // namespace vx::mail
