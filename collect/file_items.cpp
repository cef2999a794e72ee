/*
 * Turns configured file entries into report items and, when none of them yields one, offers the
 * error log and crash dump of the log folder instead. The collector reaches the disk through its
 * host, while the reading, splitting and size functions here work on a FileSystem that a host can
 * pass in. Being able to produce a size text decides whether a file is listed, so missing,
 * unopenable and empty files all drop out by the same test.
 */
#include "collect/file_items.h"

#include <vector>

#include "common/u16.h"
#include "host/resource_ids.h"

namespace vx {
namespace {

constexpr size_t kErrorLogLineUnits = 1039;  // a 1040-character read buffer

std::u16string TrimTrailingWhiteSpace(std::u16string text) {
  while (!text.empty() && (text.back() == u' ' || text.back() == u'\t' || text.back() == u'\r' || text.back() == u'\n'))
    text.pop_back();
  return text;
}

}  // namespace

void SplitErrorLogLines(const uint8_t* data, size_t size, std::u16string lines[2]) {
  // An odd last byte is dropped: 5 bytes give 2 units.
  const size_t units = size / 2;
  size_t pos = 0;
  for (int line = 0; line < 2; ++line) {
    std::u16string text;
    // The limit counts the line feed too: 1038 letters and a line feed fill one line exactly, but
    // 1039 letters leave their line feed to the second pass, which then yields an empty line.
    while (pos < units && text.size() < kErrorLogLineUnits) {
      const char16_t c = static_cast<char16_t>(data[2 * pos] | (data[2 * pos + 1] << 8));
      ++pos;
      text += c;
      if (c == u'\n') break;
    }
    // Assigned even when no units are left, so a short log clears old text.
    lines[line] = TrimTrailingWhiteSpace(std::move(text));
  }
}

void ReadErrorLogLines(FileSystem& fs, const std::u16string& path, std::u16string lines[2]) {
  auto reader = fs.OpenRead(path, Share::None);
  if (!reader) return;
  // Two lines of at most 1039 units each is all that is ever used.
  std::vector<uint8_t> data(2 * kErrorLogLineUnits * 2);
  size_t filled = 0;
  // A read may deliver less than asked; go on until 4156 bytes are held or the file ends.
  while (filled < data.size()) {
    size_t got = 0;
    // Leaving before the split keeps the caller's lines untouched, even after a partly successful
    // read.
    if (!reader->Read(data.data() + filled, data.size() - filled, &got)) return;
    if (got == 0) break;
    filled += got;
  }
  SplitErrorLogLines(data.data(), filled, lines);
}

std::u16string GroupDigits(const std::u16string& digits, const std::u16string& separator) {
  std::u16string out;
  const size_t n = digits.size();
  for (size_t i = 0; i < n; ++i) {
    // With "1234567" separators go in before i = 1 and i = 4, where 6 and 3 digits remain. The
    // test for i > 0 keeps "123" from starting with one.
    if (i > 0 && (n - i) % 3 == 0) out += separator;
    out += digits[i];
  }
  return out;
}

bool FormatFileSizeText(FileSystem& fs, const std::u16string& path, const std::u16string& unit_text,
                        const std::function<std::u16string(const std::u16string&)>& format_number,
                        std::u16string* size_text) {
  size_text->clear();
  if (!fs.Exists(path)) return false;
  // Shared access lets a file be measured while another process is still writing it.
  auto reader = fs.OpenRead(path, Share::ReadWrite);
  if (!reader) return false;
  uint64_t size = 0;
  // The full 64-bit size: a dump of 4 GiB or more is neither empty nor shown as a few bytes.
  if (!reader->Size(&size) || size == 0) return false;
  *size_text = format_number(Ascii(std::to_string(SizeInKilobytes(size)))) + unit_text;
  return true;
}

void CollectFileItems(ConfigSource& config, const std::u16string& program_folder, const std::u16string& log_folder,
                      const PathJoiner& join, CollectHost& host, ReportItemList& items,
                      std::u16string error_log_lines[2]) {
  int count = 0;
  ReadNumberedSection(config, u"FilesToAdd", u"File", 3, [&](int, const std::vector<std::u16string>& fields) {
    const std::u16string path = ResolveConfiguredPath(fields[0], program_folder, log_folder, join);
    std::u16string size_text;
    if (!host.FormatFileSizeText(path, &size_text)) return;
    items.Append(ReportItem{path, fields[1], size_text, fields[2], 1});
    // Matches the name anywhere in the path, so a renamed copy such as "VXErrorLog.txt.bak"
    // counts. With several matches, the last one that can be read supplies the lines.
    if (path.find(kErrorLogName) != std::u16string::npos) host.ReadErrorLogLines(path, error_log_lines);
    ++count;
  });
  // Counts the items added here, as the list may already hold others.
  if (count > 0) return;

  host.ShowMessage(IDS_NO_CONFIGURED_FILE);
  // No separator is inserted, so log_folder must end in one.
  const std::u16string error_log = log_folder + kErrorLogName;
  if (host.FileExists(error_log)) {
    // Read before the size is checked: an empty log still resets the lines but gets no item.
    host.ReadErrorLogLines(error_log, error_log_lines);
    std::u16string size_text;
    if (host.FormatFileSizeText(error_log, &size_text))
      items.Append(ReportItem{error_log, host.LoadDescription(IDS_ERRORLOG_DESCRIPTION), size_text, kTextDocumentType, 1});
  }
  const std::u16string dump = log_folder + kCrashDumpName;
  std::u16string size_text;
  if (host.FileExists(dump) && host.FormatFileSizeText(dump, &size_text))
    items.Append(ReportItem{dump, kCrashDumpDescription, size_text, kCrashDumpType, 1});
}

}  // namespace vx
