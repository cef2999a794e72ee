// The report archive: its name beside the crashed program's name in the log
// folder, numbered backups of an older archive, and the build that packs the
// included report files.
#pragma once

#include <string>
#include <string_view>

#include "collect/report_item.h"
#include "common/file_io.h"
#include "send/zip_code_page.h"
#include "send/zip_writer.h"

namespace vx {

// Log folder and program name joined as they are, cut at the last '.' when it
// is not the first character, then ".vxc": C:\Logs\ + Main.exe -> C:\Logs\Main.vxc.
std::u16string ArchivePathFor(std::u16string_view log_folder, std::u16string_view program_name);

// Copies an existing file to the first free name path.0001 .. path.9999 (never
// overwriting). 1 when there is no file; else 1 if the copy succeeded, 0 if it
// failed (leaving no partial copy) or every name is taken.
int BackupArchive(FileSystem& fs, const std::u16string& path);

// The entry name of an item: the text after its last '\' when that '\' is not
// the first character, else the whole path.
std::u16string ArchiveEntryName(std::u16string_view item_path);

// The name under which the archive is built before it replaces the old one.
std::u16string ArchiveBuildName(const std::u16string& archive_path);

// Backs up and rebuilds the archive of the included items whose files exist,
// sets *archive_path and *wanted (how many items qualified), and returns how
// many files the archive holds: exactly its entries. The archive is built
// under ArchiveBuildName and replaces an older one only when it is complete
// and holds at least one file; otherwise 0 is returned and the older archive
// stays. An entry that does not fit is left out and the build goes on.
int BuildReportArchive(FileSystem& fs, AnsiCodePage& code_page, const std::u16string& log_folder,
                       const std::u16string& program_name, const ReportItemList& items,
                       std::u16string* archive_path, int* wanted = nullptr, ZipOptions options = {});

}  // namespace vx
