// The export over the real registry while another program changes it, and over a
// deep tree: what a report made on a live system meets.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "common/file_io.h"
#include "common/u16.h"
#include "registry/export_writer.h"
#include "registry/registry_win.h"

namespace vx {
namespace {

// The process id in the key and file names keeps test processes that run at the same time apart.
// Tests within one process reuse the names, so TearDown has to remove both.
class ScratchKey : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = L"Software\\VXChange-" + std::to_wstring(::GetCurrentProcessId());
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_,
                                nullptr),
              ERROR_SUCCESS);
    wchar_t temp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, temp);
    file_ = as_u16(std::wstring(temp) + L"vxchange-" + std::to_wstring(::GetCurrentProcessId()) + L".txt");
  }
  void TearDown() override {
    ::RegCloseKey(key_);
    ::RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());
    ::DeleteFileW(as_wcstr(file_));
  }
  // REG_SZ data is measured in bytes with its terminator: "b" is stored as (1 + 1) * 2 = 4 bytes.
  // A failed ASSERT here leaves only this helper; the calling test goes on, marked as failed.
  void SetString(HKEY key, const wchar_t* name, const std::wstring& text) {
    ASSERT_EQ(::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                               static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
  // A file that can't be opened gives an empty string, which then fails the callers' searches for
  // expected text.
  std::string ReadFile() {
    auto reader = NativeFileSystem().OpenRead(file_, Share::ReadWrite);
    std::string bytes;
    if (!reader) return bytes;
    char chunk[4096];
    size_t got = 0;
    while (reader->Read(chunk, sizeof(chunk), &got) && got > 0) bytes.append(chunk, got);
    return bytes;
  }
  // The path uses the short root name, while the exported text is expected to spell out
  // HKEY_CURRENT_USER.
  std::u16string KeyPath() const { return u"HKCU\\" + as_u16(path_); }

  std::wstring path_;
  HKEY key_ = nullptr;
  std::u16string file_;
};

// Forwards to the real registry; right after the first query it lets "another
// program" grow one value past the sizes that query reported.
class ChangingRegistry : public Win32Registry {
 public:
  // The handle is borrowed from the fixture, which closes it in TearDown.
  explicit ChangingRegistry(HKEY key) : key_(key) {}
  // The base class answers first, so info holds the sizes from before the change. "Grows" then
  // goes from 12 bytes ("short" and its terminator) to 802. The flag limits this to the first
  // query.
  bool QueryKeyInfo(RegistryKey key, RegistryKeyInfo* info) override {
    const bool ok = Win32Registry::QueryKeyInfo(key, info);
    if (!changed_) {
      changed_ = true;
      const std::wstring longer(400, L'g');
      ::RegSetValueExW(key_, L"Grows", 0, REG_SZ, reinterpret_cast<const BYTE*>(longer.c_str()),
                       static_cast<DWORD>((longer.size() + 1) * sizeof(wchar_t)));
    }
    return ok;
  }

 private:
  HKEY key_;
  bool changed_ = false;
};

// Values written before and after the growing one show that the export skips just that value,
// carries on and still returns true.
TEST_F(ScratchKey, ValueThatGrowsAfterTheQueryIsSkippedAndTheRestExported) {
  SetString(key_, L"Before", L"b");
  SetString(key_, L"Grows", L"short");
  SetString(key_, L"After", L"a");
  ChangingRegistry registry(key_);
  ASSERT_TRUE(ExportRegistryKeyPath(registry, NativeFileSystem(), KeyPath(), file_));
  const std::string text = ReadFile();
  EXPECT_NE(text.find("\"Before\"=\"b\"\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"After\"=\"a\"\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("\"Grows\""), std::string::npos) << text;
}

TEST_F(ScratchKey, DeepTreeIsWrittenDepthFirst) {
  constexpr int kDepth = 40;
  std::wstring sub;
  for (int level = 1; level <= kDepth; ++level) {
    // The path grows by one part per level: L1, then L1\L2, then L1\L2\L3. It is always opened
    // from key_, so no parent handle has to stay open.
    sub += (sub.empty() ? L"" : L"\\") + std::wstring(L"L") + std::to_wstring(level);
    HKEY key = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(key_, sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    SetString(key, L"level", std::to_wstring(level));
    ::RegCloseKey(key);
  }
  ASSERT_TRUE(ExportRegistryKeyPathToFile(KeyPath(), file_));
  const std::string text = ReadFile();
  // The closing bracket is left off so that a level can append its own part; the block adds the
  // bracket.
  std::string expected_key = "[HKEY_CURRENT_USER\\" + ToUtf8(as_u16(path_));
  size_t pos = 0;
  for (int level = 1; level <= kDepth; ++level) {
    expected_key += "\\L" + std::to_string(level);
    const std::string block = "\r\n" + expected_key + "]\r\n\"level\"=\"" + std::to_string(level) + "\"\r\n";
    // Searching from the end of the previous block makes the order count: a child written before
    // its parent would not be found. The last check, pos against the size, rules out any text
    // after the deepest key.
    const size_t at = text.find(block, pos);
    ASSERT_NE(at, std::string::npos) << "level " << level;
    pos = at + block.size();
  }
  EXPECT_EQ(pos, text.size());
}

}  // namespace
}  // namespace vx
