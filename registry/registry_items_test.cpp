/*
 * Runs CollectRegistryItems against fakes: a configuration held in a map, a host that sizes files
 * of a memory file system, and an export function given by each test. The table test exports from
 * a MemoryRegistry, so path parsing, export and item building are checked together; the others use
 * small lambdas to force a failure, a long list or an empty file. Recorded reads and exports show
 * where a scan stopped.
 */
#include "registry/registry_items.h"

#include <gtest/gtest.h>

#include <map>

#include "common/u16.h"
#include "registry/export_writer.h"
#include "registry/memory_registry.h"
#include "registry/test_data.h"
#include "tests/util/memory_fs.h"

namespace vx {
namespace {

// RegistryToAdd entries by key name; records which keys were read.
class TableConfig : public ConfigSource {
 public:
  std::map<std::u16string, std::u16string> entries;
  std::vector<std::u16string> reads;
  std::u16string Read(std::u16string_view section, std::u16string_view key, std::u16string_view def) override {
    // Recorded before the lookup, so reads that find nothing are listed too.
    reads.emplace_back(key);
    if (section != u"RegistryToAdd") return std::u16string(def);
    auto it = entries.find(std::u16string(key));
    return it == entries.end() ? std::u16string(def) : it->second;
  }
};

// Sizes files of a memory file system; resource 2327 exists unless told otherwise.
class MemoryHost : public CollectHost {
 public:
  explicit MemoryHost(test::MemoryFileSystem& fs) : fs_(fs) {}
  bool FormatFileSizeText(const std::u16string& path, std::u16string* size_text) override {
    const auto* data = fs_.Get(path);
    // An empty file has no size here, which lets a test have an export that succeeds but yields no
    // item.
    if (!data || data->empty()) return false;
    *size_text = Ascii(std::to_string(SizeInKilobytes(data->size()))) + u" KB";
    return true;
  }
  bool FileExists(const std::u16string& path) override { return fs_.Exists(path); }
  std::u16string LoadDescription(int id) override { return id == 2327 && has_description ? u"Registry keys" : u""; }
  void ShowMessage(int) override {}
  void ReadErrorLogLines(const std::u16string&, std::u16string*) override {}
  bool has_description = true;

 private:
  // This must be the file system the export writes into, or no file is found to size. It has to
  // outlive the host.
  test::MemoryFileSystem& fs_;
};

constexpr char16_t kLog[] = u"C:\\Logs\\";

struct Expected {
  std::u16string path;
  std::u16string description;
};

struct ItemsCase {
  const char* what;
  std::map<std::u16string, std::u16string> entries;
  // When this is false the default export is still tried, as the second row's exported column
  // shows, but gives no item.
  bool default_key_exists;
  std::vector<Expected> items;
  std::vector<std::u16string> exported;  // key paths handed to the export, in order
  bool earlier_file_left;                // Registry001.txt of an earlier run still there afterwards
};

TEST(CollectRegistryItems, ScanRules) {
  const std::u16string def = kDefaultRegistryKey;
  // Two rows show the difference between stopping and skipping. An entry without a description
  // ends the scan, so Registry002 is not exported and the default follows. An entry whose key is
  // missing is tried and skipped, so Registry002 still becomes an item and no default is needed.
  const ItemsCase cases[] = {
      {"no entries: default key", {}, true, {{u"C:\\Logs\\VXRegistryKeys.txt", u"Registry keys"}}, {def}, true},
      {"no entries and no default key: nothing", {}, false, {}, {def}, true},
      {"one working entry: no default",
       {{u"Registry001", u"HKCU\\Software\\Example,Example settings"}},
       true,
       {{u"C:\\Logs\\Registry001.txt", u"Example settings"}},
       {u"HKCU\\Software\\Example"}, true},
      {"third field ignored, leading blank kept",
       {{u"Registry001", u"HKCU\\Software\\Example, First,extra"}},
       true,
       {{u"C:\\Logs\\Registry001.txt", u" First"}},
       {u"HKCU\\Software\\Example"}, true},
      {"gap ends the scan",
       {{u"Registry001", u"HKCU\\Software\\Example,One"}, {u"Registry003", u"HKCU\\Software\\Example,Three"}},
       true,
       {{u"C:\\Logs\\Registry001.txt", u"One"}},
       {u"HKCU\\Software\\Example"}, true},
      {"missing description stops the scan, default follows",
       {{u"Registry001", u"HKCU\\Software\\Example"}, {u"Registry002", u"HKCU\\Software\\Example,Two"}},
       true,
       {{u"C:\\Logs\\VXRegistryKeys.txt", u"Registry keys"}},
       {def}, true},
      {"only separators stop the scan", {{u"Registry001", u",,\r\n"}}, true,
       {{u"C:\\Logs\\VXRegistryKeys.txt", u"Registry keys"}}, {def}, true},
      {"missing key skipped, later entry read",
       {{u"Registry001", u"HKCU\\Software\\Missing,Settings"}, {u"Registry002", u"HKCU\\Software\\Example,Two"}},
       true,
       {{u"C:\\Logs\\Registry002.txt", u"Two"}},
       {u"HKCU\\Software\\Missing", u"HKCU\\Software\\Example"}, false},
      {"bad key path skipped, then default",
       {{u"Registry001", u"hkcu\\Software\\Example,Lower case"}},
       true,
       {{u"C:\\Logs\\VXRegistryKeys.txt", u"Registry keys"}},
       {u"hkcu\\Software\\Example", def}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryRegistry registry;
    registry.CreateKey(RegistryRoot::kCurrentUser, u"Software\\Example").Add(u"v", kRegSz, test::U16Bytes(u"x"));
    // The key is created without values; its export still has to give an item.
    if (c.default_key_exists) registry.CreateKey(RegistryRoot::kCurrentUser, u"Software\\Corvane Technologies\\Corvane");
    test::MemoryFileSystem fs;
    fs.Put(u"C:\\Logs\\Registry001.txt", std::string("from an earlier run"));
    MemoryHost host(fs);
    TableConfig config;
    config.entries = c.entries;
    std::vector<std::u16string> exported;
    ReportItemList items;
    CollectRegistryItems(config, kLog, host,
                         [&](const std::u16string& key_path, const std::u16string& file) {
                           // Recorded before the export runs, so key paths that fail are listed as
                           // well.
                           exported.push_back(key_path);
                           return ExportRegistryKeyPath(registry, fs, key_path, file);
                         },
                         items);
    EXPECT_EQ(exported, c.exported);
    ASSERT_EQ(items.Count(), c.items.size());
    for (size_t i = 0; i < items.Count(); ++i) {
      EXPECT_EQ(items.At(i).path, c.items[i].path);
      EXPECT_EQ(items.At(i).description, c.items[i].description);
      EXPECT_EQ(items.At(i).type_text, u"Text Document");
      EXPECT_EQ(items.At(i).size_text, u"1 KB");
      EXPECT_EQ(items.At(i).included, 1);
      EXPECT_TRUE(fs.Exists(items.At(i).path));
    }
    // Only the row with a missing key expects the file to be gone: its path parses, but the export
    // to Registry001.txt fails and the old file does not survive. A path that does not parse
    // leaves the old file alone, as the last row shows.
    EXPECT_EQ(fs.Exists(u"C:\\Logs\\Registry001.txt"), c.earlier_file_left);
    // Failed exports must close their keys as well, so this holds for every row.
    EXPECT_EQ(registry.open_keys(), 0u);
  }
}

TEST(CollectRegistryItems, ReadsStopAtTheFirstGap) {
  test::MemoryFileSystem fs;
  MemoryHost host(fs);
  TableConfig config;
  config.entries = {{u"Registry001", u"HKCU\\A,a"}, {u"Registry003", u"HKCU\\C,c"}};
  ReportItemList items;
  CollectRegistryItems(config, kLog, host, [](const std::u16string&, const std::u16string&) { return false; }, items);
  // The failed export of Registry001 does not end the scan: Registry002 is still read, and its
  // absence stops the reading before Registry003.
  EXPECT_EQ(config.reads, (std::vector<std::u16string>{u"Registry001", u"Registry002"}));
  // The default export fails too, so the list stays empty.
  EXPECT_EQ(items.Count(), 0u);
}

TEST(CollectRegistryItems, Registry1000FollowsRegistry999) {
  test::MemoryFileSystem fs;
  MemoryHost host(fs);
  TableConfig config;
  // The number is padded to three digits and grows past them: 999 gives Registry999 and 1000 gives
  // Registry1000.
  for (int n = 1; n <= 1000; ++n) config.entries[NumberedKey(u"Registry", n)] = u"HKCU\\K,d" + Ascii(std::to_string(n));
  ReportItemList items;
  CollectRegistryItems(config, kLog, host,
                       [&](const std::u16string&, const std::u16string& file) {
                         fs.Put(file, std::string("REGEDIT4\r\n"));
                         return true;
                       },
                       items);
  ASSERT_EQ(items.Count(), 1000u);
  EXPECT_EQ(items.At(998).path, u"C:\\Logs\\Registry999.txt");
  EXPECT_EQ(items.At(999).path, u"C:\\Logs\\Registry1000.txt");
  EXPECT_EQ(items.At(999).description, u"d1000");
  // The last read is the one that finds no entry and ends the scan.
  EXPECT_EQ(config.reads.back(), u"Registry1001");
}

TEST(CollectRegistryItems, ExportWithoutSizeGivesNoItemAndDefaultWithoutResourceHasNoDescription) {
  test::MemoryFileSystem fs;
  MemoryHost host(fs);
  host.has_description = false;
  TableConfig config;
  config.entries = {{u"Registry001", u"HKCU\\K,Empty file"}};
  ReportItemList items;
  CollectRegistryItems(config, kLog, host,
                       [&](const std::u16string&, const std::u16string& file) {
                         // The numbered export reports success but leaves an empty file.
                         fs.Put(file, std::string(file == u"C:\\Logs\\Registry001.txt" ? "" : "REGEDIT4\r\n"));
                         return true;
                       },
                       items);
  // The numbered file is empty, so MemoryHost refuses to size it and nothing is counted; the
  // default export then gives the only item. Without the description resource that item is still
  // added, with an empty text.
  ASSERT_EQ(items.Count(), 1u);
  EXPECT_EQ(items.At(0).path, u"C:\\Logs\\VXRegistryKeys.txt");
  EXPECT_EQ(items.At(0).description, u"");
}

}  // namespace
}  // namespace vx
