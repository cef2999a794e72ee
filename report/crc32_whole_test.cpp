#include "report/crc32_whole.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

namespace vx::report {
namespace {

uint32_t Zlib(uint32_t crc, const uint8_t* p, size_t n) { return static_cast<uint32_t>(crc32(crc, p, static_cast<uInt>(n))); }

// Lengths about the 256-byte folding step, the 512-byte start of the wide road
// and the 4 KiB where the whole-entry function takes it; offsets off the
// 64-byte line; a register carried in from earlier data.
TEST(Crc32Whole, GivesZlibsCrcForEveryLengthOffsetAndStartingRegister) {
  std::mt19937 random(7);
  std::vector<uint8_t> bytes((2u << 20) + 128);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  // Each road this processor has: libdeflate's, and the folds it can run.
  std::vector<CrcRoad> roads = {CrcRoad::kLibdeflate};
  if (Crc32BestRoad() >= CrcRoad::kAvx2) roads.push_back(CrcRoad::kAvx2);
  if (Crc32BestRoad() >= CrcRoad::kAvx512) roads.push_back(CrcRoad::kAvx512);
  if (roads.size() < 3) std::printf("this processor lacks VPCLMULQDQ with AVX2 or AVX-512: %zu road(s)\n", roads.size());
  for (size_t size : {0u, 1u, 255u, 256u, 511u, 512u, 513u, 767u, 768u, 4095u, 4096u, 4097u, 65535u, 100003u, 2u << 20}) {
    for (size_t offset : {0u, 1u, 63u}) {
      for (uint32_t start : {0u, 0x9E3779B9u}) {
        SCOPED_TRACE(testing::Message() << "size " << size << " offset " << offset << " start " << start);
        const uint8_t* p = bytes.data() + offset;
        const uint32_t expected = Zlib(start, p, size);
        EXPECT_EQ(Crc32Whole(start, p, size), expected);
        for (CrcRoad road : roads) EXPECT_EQ(Crc32On(road, start, p, size), expected) << static_cast<int>(road);
      }
    }
  }
}

// A stack overflow's dump: megabytes of zeros with a return address now and then.
TEST(Crc32Whole, MostlyZeroDumpAndDataInTwoPiecesGiveTheWholeCrc) {
  std::vector<uint8_t> dump(2u << 20);
  for (size_t i = 0; i < dump.size(); i += 176) dump[i] = static_cast<uint8_t>(i >> 3);
  const uint32_t whole = Zlib(0, dump.data(), dump.size());
  EXPECT_EQ(Crc32Whole(0, dump.data(), dump.size()), whole);
  const size_t cut = 1000003;
  EXPECT_EQ(Crc32Whole(Crc32Whole(0, dump.data(), cut), dump.data() + cut, dump.size() - cut), whole);
}

}  // namespace
}  // namespace vx::report
