// Every export of a random tree reads back, with the tests' own reader, as the tree it came from.
#include <gtest/gtest.h>

#include <random>

#include "registry/export_writer.h"
#include "registry/random_tree.h"
#include "registry/regedit4_test_reader.h"
#include "tests/util/memory_fs.h"

namespace vx {
namespace {

TEST(ExportRoundTrip, RandomTreesReadBackAsTheyWere) {
  // Fixed seeds make a failure repeatable, and the trace names the seed that caused it.
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    // Returns a number from 0 to bound - 1. The bound must be at least 1, because 0 - 1 wraps to
    // the largest uint32_t.
    test::Chooser choose = [&rng](uint32_t bound) { return std::uniform_int_distribution<uint32_t>(0, bound - 1)(rng); };
    MemoryRegistry registry;
    auto& top = registry.CreateKey(RegistryRoot::kUsers, u"S-1\\Random");
    test::FillRandomTree(choose, top, 3, 4);
    test::MemoryFileSystem fs;
    ASSERT_TRUE(ExportRegistryKeyPath(registry, fs, u"HKU\\S-1\\Random", u"r.txt"));
    std::vector<test::ExportedKey> keys;
    std::string error;
    ASSERT_TRUE(test::ReadRegedit4(fs.GetString(u"r.txt"), &keys, &error)) << error;
    // The export was asked for with the short root HKU, while the key names in it carry the full
    // HKEY_USERS.
    const auto expected = test::ExpectedExport(top, u"HKEY_USERS\\S-1\\Random");
    ASSERT_EQ(keys, expected) << test::Describe(keys) << "---\n" << test::Describe(expected);
    // Each key the export opened must have been closed again.
    EXPECT_EQ(registry.open_keys(), 0u);
  }
}

}  // namespace
}  // namespace vx
