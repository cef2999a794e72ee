// The Win32 reader over scratch keys below HKCU\Software\VXTest-<pid>: what it reads is what
// RegSetValueExW stored, and the export of the real tree equals the export of the same tree
// held in memory.
#include "registry/registry_win.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/scoped_win.h"
#include "common/u16.h"
#include "registry/export_writer.h"
#include "registry/memory_registry.h"
#include "registry/regedit4_test_reader.h"
#include "registry/test_data.h"
#include "tests/util/memory_fs.h"

namespace vx {
namespace {

using test::Counting;
using test::U16Bytes;

// One value, written alike to the real registry and to the mirror. The type is a plain number so
// that types without a name, such as 0x12345, can be stored too.
struct ValueSpec {
  std::u16string name;
  uint32_t type;
  std::vector<uint8_t> data;
};

// One key with its values; a path of several levels such as Alpha\Inner is joined to the scratch
// path by Build.
struct KeySpec {
  std::u16string path;  // below the scratch key; empty for the scratch key itself
  std::vector<ValueSpec> values;
};

// Values and subkeys listed in the order of their names without regard to case, so that the
// order of creation and the sorted order that Wine enumerates in are the same.
std::vector<KeySpec> SampleTree() {
  // The list value is built with an explicit length of 8 units, since a plain literal would end at
  // its first NUL. U16Bytes adds one more NUL unit, which gives the double NUL that closes a
  // multi-string: 18 bytes in all.
  return {
      {u"",
       {
           {u"", kRegSz, U16Bytes(u"default text")},
           {u"Big", kRegQword, {1, 2, 3, 4, 5, 6, 7, 8}},
           {u"Blob0", kRegBinary, {}},
           {u"Blob17", kRegBinary, Counting(17)},
           {u"Blob5000", kRegBinary, Counting(5000)},
           {u"Controls", kRegSz, U16Bytes(u"tab\there\r\nnul")},
           {u"Count", kRegDword, {42, 0, 0, 0}},
           {u"Empty", kRegSz, U16Bytes(u"")},
           {u"Expand", kRegExpandSz, U16Bytes(u"%SystemRoot%\\x")},
           {u"List", kRegMultiSz, U16Bytes(std::u16string_view(u"one\0two\0", 8))},
           {u"None", kRegNone, {0xde, 0xad}},
           {u"Odd type", 0x12345, {1}},
           {u"Path", kRegSz, U16Bytes(u"C:\\Program Files\\\"Example\"")},
           {u"quote\"name", kRegSz, U16Bytes(u"\u00e9\u4e2d\U0001F600\u0085")},
           {u"\u00e9t\u00e9", kRegDword, {1, 0, 0, 0}},
       }},
      {u"Alpha", {{u"a", kRegSz, U16Bytes(u"x")}}},
      {u"Alpha\\Inner", {{u"deep", kRegBinary, Counting(33)}}},
      {u"Beta", {}},
  };
}

// Each test works on a scratch key of its own process and on a tree in memory at the same path.
// Build fills both, so a test can compare what the two readers deliver.
class RegistryWinTest : public ::testing::Test {
 protected:
  // Clears what an earlier process with the same id may have left. The result is ignored because
  // the key is normally absent.
  void SetUp() override {
    scratch_ = u"Software\\VXTest-" + Ascii(std::to_string(::GetCurrentProcessId()));
    ::RegDeleteTreeW(HKEY_CURRENT_USER, as_wcstr(scratch_));
  }
  void TearDown() override {
    // Succeeds only when the scratch key exists, so every test has to call Build, even if with an
    // empty key.
    EXPECT_EQ(::RegDeleteTreeW(HKEY_CURRENT_USER, as_wcstr(scratch_)), ERROR_SUCCESS);
    // The result is not checked, since a test may have ended with the file already gone.
    if (!file_.empty()) ::DeleteFileW(as_wcstr(file_));
  }

  // Writes the tree below the scratch key and mirrors it into memory at the same path.
  void Build(const std::vector<KeySpec>& tree) {
    for (const auto& key : tree) {
      const std::u16string path = key.path.empty() ? scratch_ : scratch_ + u"\\" + key.path;
      ScopedRegKey hkey;
      // Creates missing parent levels as well and opens a key that already exists, so the list may
      // name a key and its children in turn.
      ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, as_wcstr(path), 0, nullptr, 0, KEY_WRITE, nullptr,
                                  hkey.receive(), nullptr),
                ERROR_SUCCESS);
      // The mirror uses the full path with the scratch key in it, so that the key names in both
      // exports agree.
      auto& mirror = memory_.CreateKey(RegistryRoot::kCurrentUser, path);
      for (const auto& v : key.values) {
        ASSERT_EQ(::RegSetValueExW(hkey.get(), as_wcstr(v.name), 0, v.type, v.data.data(),
                                   static_cast<DWORD>(v.data.size())),
                  ERROR_SUCCESS);
        mirror.Add(v.name, v.type, v.data);
      }
    }
  }

  // Only chooses the name and does not create the file. The name is kept in file_ for TearDown to
  // delete, and it is the same at each call within one process.
  std::u16string TempFile() {
    wchar_t folder[MAX_PATH];
    const DWORD n = ::GetTempPathW(static_cast<DWORD>(std::size(folder)), folder);
    EXPECT_GT(n, 0u);
    // GetTempPathW returns the length without the terminator and a path ending in a backslash, so
    // the file name is appended directly.
    file_ = as_u16(std::wstring_view(folder, n)) + u"vx-regexport-" + Ascii(std::to_string(::GetCurrentProcessId())) +
            u".txt";
    return file_;
  }

  static std::string ReadFile(const std::u16string& path) {
    ScopedFile f(::CreateFileW(as_wcstr(path), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    // A marker instead of an empty string, so that a missing file does not compare equal to an
    // empty export.
    if (!f) return "<missing>";
    std::string out;
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(f.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) out.append(buffer, got);
    return out;
  }

  std::u16string scratch_;
  std::u16string file_;
  MemoryRegistry memory_;
};

TEST_F(RegistryWinTest, ReaderReturnsWhatWasStored) {
  const auto tree = SampleTree();
  Build(tree);
  Win32Registry registry;
  RegistryKey key = kNoRegistryKey;
  ASSERT_TRUE(registry.OpenKey(PredefinedRegistryKey(RegistryRoot::kCurrentUser), scratch_, &key));
  // Closes the key also when a failed ASSERT leaves the test early.
  ScopedRegistryKey owner(registry, key);
  RegistryKeyInfo info;
  ASSERT_TRUE(registry.QueryKeyInfo(key, &info));
  const auto& values = tree[0].values;
  EXPECT_EQ(info.value_count, values.size());
  // Only direct children count: Alpha and Beta, but not Alpha\Inner.
  EXPECT_EQ(info.subkey_count, 2u);
  EXPECT_EQ(info.max_subkey_name, 5u);  // "Alpha"
  EXPECT_EQ(info.max_value_name, 10u);  // "quote\"name"
  EXPECT_EQ(info.max_value_data, 5000u);
  // The reported lengths leave out the terminator, so the longest name of 10 characters needs a
  // buffer of 11.
  std::vector<char16_t> name(info.max_value_name + 1);
  std::vector<uint8_t> data(info.max_value_data + 1);
  for (uint32_t i = 0; i < info.value_count; ++i) {
    // EnumValue replaces the capacities with the actual sizes, so they are set again for each
    // index. Otherwise a short value would leave too little room for the next one.
    uint32_t name_length = static_cast<uint32_t>(name.size());
    uint32_t type = 0;
    uint32_t size = static_cast<uint32_t>(data.size());
    ASSERT_TRUE(registry.EnumValue(key, i, name.data(), &name_length, &type, data.data(), &size)) << i;
    const ValueSpec* expected = nullptr;
    const std::u16string got_name(name.data(), name_length);
    // Values are looked up by name, so the test does not depend on the order in which the registry
    // lists them.
    for (const auto& v : values) {
      if (v.name == got_name) expected = &v;
    }
    ASSERT_NE(expected, nullptr) << ToUtf8(got_name);
    EXPECT_EQ(type, expected->type) << ToUtf8(got_name);
    EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + size), expected->data) << ToUtf8(got_name);
  }
  // A name buffer one character short of the longest name fails that index instead of cutting it.
  uint32_t short_length = 5;  // "Alpha" needs 6 with its terminator
  EXPECT_FALSE(registry.EnumKey(key, 0, name.data(), &short_length));
  uint32_t length = static_cast<uint32_t>(name.size());
  // The same index with the full capacity of 11 succeeds, which shows that only the short buffer
  // made the call before it fail.
  ASSERT_TRUE(registry.EnumKey(key, 0, name.data(), &length));
  EXPECT_EQ(std::u16string(name.data(), length), u"Alpha");
}

TEST_F(RegistryWinTest, ExportOfTheRealTreeEqualsTheExportOfItsMirror) {
  Build(SampleTree());
  const std::u16string file = TempFile();
  // Both spellings of the root have to lead to the same key. The second round writes over the file
  // of the first.
  for (const std::u16string prefix : {u"HKCU\\", u"HKEY_CURRENT_USER\\"}) {
    ASSERT_TRUE(ExportRegistryKeyPathToFile(prefix + scratch_, file));
    test::MemoryFileSystem mem;
    ASSERT_TRUE(ExportRegistryKeyPath(memory_, mem, prefix + scratch_, u"mirror.txt"));
    const std::string real = ReadFile(file);
    const std::string mirror = mem.GetString(u"mirror.txt");
    EXPECT_EQ(real.size(), mirror.size());
    // Both iterators reach their ends only when the texts are equal. Otherwise the first one gives
    // the offset of the difference, and up to 60 bytes from there are printed.
    const auto diff = std::mismatch(real.begin(), real.end(), mirror.begin(), mirror.end());
    EXPECT_TRUE(diff.first == real.end() && diff.second == mirror.end())
        << "first difference at byte " << (diff.first - real.begin()) << ": "
        << real.substr(static_cast<size_t>(diff.first - real.begin()), 60);
    std::vector<test::ExportedKey> keys;
    std::string error;
    // Two equal exports could share one mistake, so the text is also parsed by the tests' own
    // reader.
    ASSERT_TRUE(test::ReadRegedit4(real, &keys, &error)) << error;
    // The scratch key, Alpha, Alpha\Inner and Beta.
    EXPECT_EQ(keys.size(), 4u);
  }
}

TEST_F(RegistryWinTest, MissingKeyRemovesTheFileOfThatName) {
  Build({{u"", {}}});
  const std::u16string file = TempFile();
  // A successful export comes first so that the file exists. Its absence after the next call then
  // proves that the failed export removed it.
  ASSERT_TRUE(ExportRegistryKeyPathToFile(u"HKCU\\" + scratch_, file));
  EXPECT_EQ(::GetFileAttributesW(as_wcstr(file)) != INVALID_FILE_ATTRIBUTES, true);
  EXPECT_FALSE(ExportRegistryKeyPathToFile(u"HKCU\\" + scratch_ + u"\\Missing", file));
  EXPECT_EQ(::GetFileAttributesW(as_wcstr(file)), INVALID_FILE_ATTRIBUTES);
  // A root without a key below it is refused. The file is already gone here, so the check that
  // follows shows that none is created.
  EXPECT_FALSE(ExportRegistryKeyPathToFile(u"HKCU", file));
  EXPECT_EQ(::GetFileAttributesW(as_wcstr(file)), INVALID_FILE_ATTRIBUTES);
}

TEST_F(RegistryWinTest, TrailingBackslashOpensTheSameKeyAsInMemory) {
  Build({{u"", {{u"v", kRegDword, {7, 0, 0, 0}}}}, {u"Sub", {}}});
  const std::u16string file = TempFile();
  const std::u16string key_path = u"HKCU\\" + scratch_ + u"\\";
  // The test does not settle whether a trailing backslash is accepted, only that both readers give
  // the same answer and, on success, the same bytes.
  const bool real_ok = ExportRegistryKeyPathToFile(key_path, file);
  test::MemoryFileSystem mem;
  ASSERT_EQ(real_ok, ExportRegistryKeyPath(memory_, mem, key_path, u"mirror.txt"));
  if (real_ok) {
    EXPECT_EQ(ReadFile(file), mem.GetString(u"mirror.txt"));
  }
}

}  // namespace
}  // namespace vx
