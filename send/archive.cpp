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

namespace {

std::u16string BackupName(const std::u16string& path, unsigned n) { return path + u"." + ZeroPadded(n, 4); }

// The first backup name no file holds, or empty when all 9999 are taken.
std::u16string FreeBackupName(FileSystem& fs, const std::u16string& path) {
  for (unsigned n = 1; n <= 9999; ++n) {
    std::u16string candidate = BackupName(path, n);
    if (!fs.Exists(candidate)) return candidate;
  }
  return std::u16string();
}

}  // namespace

int BackupArchive(FileSystem& fs, const std::u16string& path) {
  if (!fs.Exists(path)) return 1;
  const std::u16string candidate = FreeBackupName(fs, path);
  if (candidate.empty()) return 0;
  if (fs.CopyNoOverwrite(path, candidate)) return 1;
  // A copy cut short by a full disk is no backup; the name was free before.
  fs.Remove(candidate);
  return 0;
}

std::u16string ArchiveEntryName(std::u16string_view item_path) {
  const size_t slash = item_path.rfind(u'\\');
  if (slash != std::u16string_view::npos && slash > 0) return std::u16string(item_path.substr(slash + 1));
  return std::u16string(item_path);
}

std::u16string ArchiveBuildName(const std::u16string& archive_path) { return archive_path + u".tmp"; }

namespace {

// Builds under the temporary name and puts the complete archive in place.
int BuildAndReplace(FileSystem& fs, AnsiCodePage& code_page, const ReportItemList& items,
                    const std::u16string& path, int* wanted, ZipOptions options) {
  const bool backed_up = BackupArchive(fs, path) != 0;
  int qualifying = 0;
  for (size_t i = 0; i < items.Count(); ++i) {
    if (items.At(i).included && fs.Exists(items.At(i).path)) ++qualifying;
  }
  if (wanted) *wanted = qualifying;
  if (qualifying == 0) return 0;

  // The new archive is built beside the old one and replaces it only when it is
  // complete, so a failed build never costs the older report.
  const std::u16string building = ArchiveBuildName(path);
  ZipWriter zip(fs, code_page, options);
  if (!zip.Create(building)) return 0;
  for (size_t i = 0; i < items.Count(); ++i) {
    const ReportItem& item = items.At(i);
    if (!item.included || !fs.Exists(item.path)) continue;
    if (zip.Add(ArchiveEntryName(item.path), item.path) == kZipWriteFailed) break;
  }
  const bool closed = zip.Close();
  const int count = static_cast<int>(zip.entry_count());
  if (!closed || count == 0) {
    fs.Remove(building);
    return 0;
  }
  // When the backup copy failed (no room for a second copy), the older archive
  // is kept by renaming it to the backup name instead, which needs no room.
  if (!backed_up && fs.Exists(path)) {
    const std::u16string backup = FreeBackupName(fs, path);
    if (!backup.empty()) fs.Move(path, backup, false);
  }
  if (!fs.Move(building, path, true)) {
    fs.Remove(building);
    return 0;
  }
  return count;
}

}  // namespace

int BuildReportArchive(FileSystem& fs, AnsiCodePage& code_page, const std::u16string& log_folder,
                       const std::u16string& program_name, const ReportItemList& items,
                       std::u16string* archive_path, int* wanted, ZipOptions options) {
  *archive_path = ArchivePathFor(log_folder, program_name);
  if (wanted) *wanted = 0;
  // Running out of memory anywhere in the build is a failed build: the writer
  // has closed its file by the time the exception arrives here.
  try {
    return BuildAndReplace(fs, code_page, items, *archive_path, wanted, options);
  } catch (const std::exception&) {
    fs.Remove(ArchiveBuildName(*archive_path));
    return 0;
  }
}

}  // namespace vx
