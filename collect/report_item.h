// Report items: one file of the report each, in an ordered, append-only list
// owned by the main dialog.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vx {

struct ReportItem {
  std::u16string path;         // full path of the file
  std::u16string description;  // what the file is, for the user
  std::u16string size_text;    // see FormatFileSizeText
  std::u16string type_text;    // the file's kind, for the user
  int included = 1;            // 1: packed into the archive; 0: excluded by the user
};

// Items keep their addresses for the list's lifetime (the details dialog points at them).
class ReportItemList {
 public:
  size_t Count() const { return items_.size(); }
  ReportItem& At(size_t index) { return *items_.at(index); }
  const ReportItem& At(size_t index) const { return *items_.at(index); }
  void Append(ReportItem item) { items_.push_back(std::make_unique<ReportItem>(std::move(item))); }

 private:
  std::vector<std::unique_ptr<ReportItem>> items_;
};

// Fixed texts of the collectors.
inline constexpr char16_t kErrorLogName[] = u"VXErrorLog.txt";
inline constexpr char16_t kCrashDumpName[] = u"VXCrash.dmp";
inline constexpr char16_t kTextDocumentType[] = u"Text Document";
inline constexpr char16_t kCrashDumpDescription[] = u"Crash Dump";
inline constexpr char16_t kCrashDumpType[] = u"DMP File";

// Kilobytes shown for a file of this many bytes: (size + 512) / 1024, at least 1.
uint64_t SizeInKilobytes(uint64_t size);

// What the collectors need from the platform, so their rules run over a test double.
class CollectHost {
 public:
  virtual ~CollectHost() = default;
  // FormatFileSizeText: true with the size text when the file exists, opens and is not empty.
  virtual bool FormatFileSizeText(const std::u16string& path, std::u16string* size_text) = 0;
  virtual bool FileExists(const std::u16string& path) = 0;
  // A description from a string resource, without a trailing NUL; empty when it cannot be loaded.
  virtual std::u16string LoadDescription(int resource_id) = 0;
  // The modal message of a string resource with an OK button (2325).
  virtual void ShowMessage(int resource_id) = 0;
  // Reads the first two lines of the error log into lines[0], lines[1]; on any failure
  // the lines keep what they held.
  virtual void ReadErrorLogLines(const std::u16string& path, std::u16string lines[2]) = 0;
};

}  // namespace vx
