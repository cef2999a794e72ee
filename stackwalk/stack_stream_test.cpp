// The stack stream's bytes: a round trip, the documented layout, and damaged streams refused.
#include <gtest/gtest.h>

#include "stackwalk/stack_stream.h"

namespace vx::stackwalk {
namespace {

StackStream Sample() {
  StackStream s;
  s.thread_id = 0x1234;
  s.frames = {{0x140001234, 0x7ff000, FrameTrust::kContext},
              {0x7ffa00001000, 0x7ff040, FrameTrust::kUnwindData},
              {0x140002000, 0x7ff100, FrameTrust::kSymbolCfi},
              {0x140003000, 0x7ff200, FrameTrust::kScan}};
  return s;
}

// ASSERT_EQ leaves only this helper, which is enough to keep the loop from indexing past a shorter
// b.frames; the calling test runs on.
void ExpectSame(const StackStream& a, const StackStream& b) {
  EXPECT_EQ(a.thread_id, b.thread_id);
  ASSERT_EQ(a.frames.size(), b.frames.size());
  for (size_t i = 0; i < a.frames.size(); ++i) {
    EXPECT_EQ(a.frames[i].pc, b.frames[i].pc) << i;
    EXPECT_EQ(a.frames[i].sp, b.frames[i].sp) << i;
    EXPECT_EQ(a.frames[i].trust, b.frames[i].trust) << i;
  }
}

TEST(StackStreamTest, RoundTripAndLayout) {
  const std::string bytes = EncodeStackStream(Sample());
  // Four frames make 20 + 96 = 116 bytes.
  ASSERT_EQ(bytes.size(), 20u + 4 * 24);
  EXPECT_EQ(bytes.substr(0, 4), "VXSK");
  EXPECT_EQ(bytes[4], 1);                       // version
  EXPECT_EQ(bytes.substr(8, 2), "\x34\x12");    // thread id, little-endian
  EXPECT_EQ(bytes[12], 4);                      // count
  EXPECT_EQ(bytes[16], 24);                     // record size
  // The length is passed because the literal holds a zero byte, where a plain C string would end.
  // 0x140001234 is stored as 34 12 00 40 01, then zeros.
  EXPECT_EQ(bytes.substr(20, 5), std::string("\x34\x12\x00\x40\x01", 5));  // first pc
  EXPECT_EQ(bytes[20 + 24 + 16], 1);            // second frame's trust
  StackStream back;
  std::string error;
  ASSERT_TRUE(DecodeStackStream(bytes, &back, &error)) << error;
  ExpectSame(Sample(), back);

  // With no frames the stream is the bare 20-byte header, and a count of 0 needs no bytes after
  // it.
  StackStream empty;
  ASSERT_TRUE(DecodeStackStream(EncodeStackStream(StackStream()), &empty, &error)) << error;
  EXPECT_TRUE(empty.frames.empty());
}

// Encodes 1034 frames. The count field must hold the clipped 1024 as well, since the decoder
// refuses a larger one.
TEST(StackStreamTest, EncodesAtMostTheFrameBound) {
  StackStream big;
  big.frames.resize(kMaxStreamFrames + 10);
  StackStream back;
  std::string error;
  ASSERT_TRUE(DecodeStackStream(EncodeStackStream(big), &back, &error)) << error;
  EXPECT_EQ(back.frames.size(), kMaxStreamFrames);
}

TEST(StackStreamTest, LaterVersionsWithLongerRecordsAndTrailingData) {
  const StackStream s = Sample();
  std::string bytes = EncodeStackStream(s);
  // Rebuild as version 2 with 32-byte records and a trailer.
  std::string v2 = bytes.substr(0, 20);
  v2[4] = 2;
  v2[16] = 32;
  // Each 24-byte record gets eight filler bytes. A reader that stepped by 24 instead of 32 would
  // take the filler as the second frame's pc.
  for (size_t i = 0; i < s.frames.size(); ++i) v2 += bytes.substr(20 + i * 24, 24) + std::string(8, 'x');
  v2 += "trailer";
  StackStream back;
  std::string error;
  ASSERT_TRUE(DecodeStackStream(v2, &back, &error)) << error;
  ExpectSame(s, back);
}

TEST(StackStreamTest, RefusesDamagedStreams) {
  const std::string good = EncodeStackStream(Sample());
  // Overwrites bytes in place and keeps the length, so each patched case damages one field of an
  // otherwise valid stream.
  auto with = [&](size_t at, std::string patch) {
    std::string b = good;
    b.replace(at, patch.size(), patch);
    return b;
  };
  // The values sit next to the limits where they can: 0x401 is 1025 frames, one past the bound; 5
  // records need 120 bytes where 96 follow the header; 0x17 is 23, one byte short of a record;
  // trust 5 follows the frame pointer's 4.
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"header cut", good.substr(0, 19)},
      {"last record cut", good.substr(0, good.size() - 1)},
      {"wrong magic", with(0, "VXSJ")},
      {"version 0", with(4, std::string(4, '\0'))},
      {"count past the bound", with(12, std::string("\x01\x04\x00\x00", 4))},
      {"huge count", with(12, "\xFF\xFF\xFF\xFF")},
      {"count past the end", with(12, std::string("\x05\x00\x00\x00", 4))},
      {"record too short", with(16, std::string("\x17\x00\x00\x00", 4))},
      {"huge record size", with(16, "\xFF\xFF\xFF\xFF")},
      {"unknown trust", with(20 + 16, "\x05")},
  };
  for (const Case& c : cases) {
    // Filled beforehand, so a refusal that had cleared the output or stored only part of the
    // frames would show in the comparison below.
    StackStream out = Sample();
    std::string error;
    EXPECT_FALSE(DecodeStackStream(c.bytes, &out, &error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
    ExpectSame(Sample(), out);  // left untouched
  }
}

}  // namespace
}  // namespace vx::stackwalk
