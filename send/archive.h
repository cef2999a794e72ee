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
// failed or every name is taken.
int BackupArchive(FileSystem& fs, const std::u16string& path);

// The entry name of an item: the text after its last '\' when that '\' is not
// the first character, else the whole path.
std::u16string ArchiveEntryName(std::u16string_view item_path);

// Backs up and rebuilds the archive of the included items whose files exist,
// sets *archive_path, and returns how many files it holds. The archive is
// created only when an item qualifies. When the archive itself cannot be
// written completely it is removed and 0 returned, so a count never claims
// files the archive does not hold.
int BuildReportArchive(FileSystem& fs, AnsiCodePage& code_page, const std::u16string& log_folder,
                       const std::u16string& program_name, const ReportItemList& items,
                       std::u16string* archive_path, ZipOptions options = {});

}  // namespace vx
