#include "send/archive.h"

#include "common/u16.h"

namespace vx {

std::u16string ArchivePathFor(std::u16string_view log_folder, std::u16string_view program_name) {
  std::u16string path(log_folder);
  path += program_name;
  const size_t dot = path.rfind(u'.');
  if (dot != std::u16string::npos && dot > 0) path.resize(dot);
  return path + u".vxc";
}

int BackupArchive(FileSystem& fs, const std::u16string& path) {
  if (!fs.Exists(path)) return 1;
  for (unsigned n = 1; n <= 9999; ++n) {
    const std::u16string candidate = path + u"." + ZeroPadded(n, 4);
    if (!fs.Exists(candidate)) return fs.CopyNoOverwrite(path, candidate) ? 1 : 0;
  }
  return 0;
}

std::u16string ArchiveEntryName(std::u16string_view item_path) {
  const size_t slash = item_path.rfind(u'\\');
  if (slash != std::u16string_view::npos && slash > 0) return std::u16string(item_path.substr(slash + 1));
  return std::u16string(item_path);
}

int BuildReportArchive(FileSystem& fs, AnsiCodePage& code_page, const std::u16string& log_folder,
                       const std::u16string& program_name, const ReportItemList& items,
                       std::u16string* archive_path, ZipOptions options) {
  *archive_path = ArchivePathFor(log_folder, program_name);
  BackupArchive(fs, *archive_path);
  int count = 0;
  ZipWriter zip(fs, code_page, options);
  bool open = false;
  for (size_t i = 0; i < items.Count(); ++i) {
    const ReportItem& item = items.At(i);
    if (!item.included || !fs.Exists(item.path)) continue;
    if (!open) {
      if (!zip.Create(*archive_path)) return count;
      open = true;
    }
    const int result = zip.Add(ArchiveEntryName(item.path), item.path);
    if (result == kZipOk) ++count;
    if (result == kZipWriteFailed) break;
  }
  if (!open) return count;
  if (!zip.Close()) {
    // A half-written archive would claim files it does not hold.
    fs.Remove(*archive_path);
    return 0;
  }
  return count;
}

}  // namespace vx
