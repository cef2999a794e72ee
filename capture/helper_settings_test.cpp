/*
 * Checks ReadSettings from both sides: a block filled as install would fill it is accepted and
 * copied field by field, and the same block with one thing spoiled is refused with the matching
 * fault. Both tests start from InstalledBlock and edit its texts through Put, so a refusal can be
 * traced to the single change a case makes.
 */
#include "capture/helper_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>

#include "capture/vxcapture.h"
#include "common/u16.h"

namespace vx::capture {
namespace {

// Overwrites a text field and ends it with a zero. What an earlier, longer text left behind that
// zero stays in the field, which does no harm because ReadText stops at the first zero.
template <size_t N>
void Put(char16_t (&field)[N], std::u16string_view text) {
  // Strictly less, to leave room for the zero. A failed ASSERT returns from Put alone, so the
  // field keeps its old text and the calling test runs on, already marked as failed.
  ASSERT_LT(text.size(), N);
  text.copy(field, text.size());
  field[text.size()] = u'\0';
}

// A block as install writes it for a 64-bit program.
std::unique_ptr<Block> InstalledBlock() {
  auto block = std::make_unique<Block>();
  block->magic = kBlockMagic;
  block->version = kBlockVersion;
  block->block_size = sizeof(Block);
  // Matches the 8 that the tests pass as pointer_size, so the result does not depend on the
  // bitness the tests are built for.
  block->pointer_size = 8;
  block->dump_kind = VX_CAPTURE_DUMP_WITH_DATA;
  block->silent = 1;
  // ReadSettings only compares handles with zero and never uses them, so made-up numbers do; they
  // differ from each other so that a mix-up between the fields would show.
  block->process_handle = 0x1c;
  block->crash_event = 0x20;
  block->done_event = 0x24;
  Put(block->log_folder, u"C:\\Users\\Zo\u00eb\\AppData\\Local\\Corvane\\Logs\\");
  Put(block->sender_folder, u"\\\\?\\C:\\Program Files\\Corvane\\");
  Put(block->program_name, u"Main.exe");
  Put(block->product_version, u"4.2.0.17");
  Put(block->extra_file_name, u"Trace.log");
  return block;
}

TEST(ReadSettings, CopiesWhatInstallWrote) {
  auto block = InstalledBlock();
  // Starts at a value other than kNone, so the check below proves that ReadSettings resets it on
  // success.
  SettingsFault fault = SettingsFault::kHeader;
  std::optional<HelperSettings> s = ReadSettings(*block, 8, &fault);
  // ASSERT rather than EXPECT, because the lines below dereference the optional.
  ASSERT_TRUE(s);
  EXPECT_EQ(fault, SettingsFault::kNone);
  EXPECT_EQ(s->log_folder, u"C:\\Users\\Zo\u00eb\\AppData\\Local\\Corvane\\Logs\\");
  EXPECT_EQ(s->sender_folder, u"\\\\?\\C:\\Program Files\\Corvane\\");
  EXPECT_EQ(s->program_name, u"Main.exe");
  EXPECT_EQ(s->product_version, u"4.2.0.17");
  EXPECT_EQ(s->extra_file_name, u"Trace.log");
  EXPECT_EQ(s->dump_kind, uint32_t{VX_CAPTURE_DUMP_WITH_DATA});
  EXPECT_TRUE(s->silent);
  EXPECT_EQ(s->process_handle, 0x1cu);
  EXPECT_EQ(s->crash_event, 0x20u);
  EXPECT_EQ(s->done_event, 0x24u);

  // The copy is the helper's own: later writes into the block do not reach it.
  Put(block->log_folder, u"C:\\Windows\\");
  Put(block->program_name, u"Other.exe");
  EXPECT_EQ(s->log_folder, u"C:\\Users\\Zo\u00eb\\AppData\\Local\\Corvane\\Logs\\");
  EXPECT_EQ(s->program_name, u"Main.exe");
}

// Each case spoils one field of an otherwise accepted block. The two unterminated texts expect
// kText and not the fault of their own field, since ReadSettings reads all the texts before it
// judges the content of any.
TEST(ReadSettings, RefusesWhatInstallCannotHaveWritten) {
  const struct Case {
    const char* what;
    // A plain function pointer is enough, as the lambdas in the table capture nothing.
    void (*change)(Block&);
    SettingsFault fault;
  } cases[] = {
      {"magic", [](Block& b) { b.magic = 0; }, SettingsFault::kHeader},
      {"older version", [](Block& b) { b.version = kBlockVersion - 1; }, SettingsFault::kHeader},
      {"size", [](Block& b) { b.block_size -= 8; }, SettingsFault::kHeader},
      {"32-bit program for a 64-bit helper", [](Block& b) { b.pointer_size = 4; }, SettingsFault::kPointerSize},
      {"no process", [](Block& b) { b.process_handle = 0; }, SettingsFault::kHandles},
      {"no done event", [](Block& b) { b.done_event = 0; }, SettingsFault::kHandles},
      {"dump kind", [](Block& b) { b.dump_kind = 3; }, SettingsFault::kDumpKind},
      {"log folder without its zero",
       [](Block& b) { std::fill(std::begin(b.log_folder), std::end(b.log_folder), u'a'); }, SettingsFault::kText},
      {"extra name without its zero",
       [](Block& b) { std::fill(std::begin(b.extra_file_name), std::end(b.extra_file_name), u'a'); },
       SettingsFault::kText},
      {"relative log folder", [](Block& b) { Put(b.log_folder, u"relogs\\"); }, SettingsFault::kLogFolder},
      {"log folder without backslash", [](Block& b) { Put(b.log_folder, u"C:\\Logs"); }, SettingsFault::kLogFolder},
      {"drive-relative log folder", [](Block& b) { Put(b.log_folder, u"C:Logs\\"); }, SettingsFault::kLogFolder},
      {"log folder with a wildcard", [](Block& b) { Put(b.log_folder, u"C:\\Lo*\\"); }, SettingsFault::kLogFolder},
      {"log folder with a second colon", [](Block& b) { Put(b.log_folder, u"C:\\a:b\\"); }, SettingsFault::kLogFolder},
      {"log folder with a line break", [](Block& b) { Put(b.log_folder, u"C:\\a\nb\\"); }, SettingsFault::kLogFolder},
      {"empty sender folder", [](Block& b) { Put(b.sender_folder, u""); }, SettingsFault::kSenderFolder},
      {"relative sender folder", [](Block& b) { Put(b.sender_folder, u"bin\\"); }, SettingsFault::kSenderFolder},
      {"empty program", [](Block& b) { Put(b.program_name, u""); }, SettingsFault::kProgramName},
      {"program with a folder", [](Block& b) { Put(b.program_name, u"..\\Main.exe"); }, SettingsFault::kProgramName},
      {"program with a quote", [](Block& b) { Put(b.program_name, u"a\" /x"); }, SettingsFault::kProgramName},
      {"device as program", [](Block& b) { Put(b.program_name, u"CON .exe"); }, SettingsFault::kProgramName},
      {"program of blanks", [](Block& b) { Put(b.program_name, u" . "); }, SettingsFault::kProgramName},
      {"version with a line break", [](Block& b) { Put(b.product_version, u"1.0\r\nBcc: x"); },
       SettingsFault::kProductVersion},
      {"extra file in a folder", [](Block& b) { Put(b.extra_file_name, u"..\\x.txt"); },
       SettingsFault::kExtraFileName},
      {"extra file named as the log", [](Block& b) { Put(b.extra_file_name, u"vxerrorlog.TXT"); },
       SettingsFault::kExtraFileName},
      {"extra file named as the dump", [](Block& b) { Put(b.extra_file_name, u"VXCrash.dmp"); },
       SettingsFault::kExtraFileName},
  };
  for (const Case& c : cases) {
    // A fresh block for each case, so that no change carries over into the next one.
    auto block = InstalledBlock();
    c.change(*block);
    // Starts at kNone, which no case expects, so a refusal that forgot to set the fault would fail
    // below.
    SettingsFault fault = SettingsFault::kNone;
    EXPECT_FALSE(ReadSettings(*block, 8, &fault)) << c.what;
    // EXPECT lets the remaining cases run after a failure, and c.what tells which one failed.
    EXPECT_EQ(fault, c.fault) << c.what;
  }
}

}  // namespace
}  // namespace vx::capture
