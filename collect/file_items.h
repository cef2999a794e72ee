// The file items of a report: configured files, or the product's error log and
// crash dump, with the first two lines of the error log.
#pragma once

#include <functional>
#include <string>

#include "collect/config.h"
#include "collect/report_item.h"
#include "common/file_io.h"

namespace vx {

// Reads the FilesToAdd entries and appends their items; falls back to the error log
// and crash dump of the log folder (after message 2325) when none yields an item.
// error_log_lines[0..1] receive the error log's first two lines.
void CollectFileItems(ConfigSource& config, const std::u16string& program_folder, const std::u16string& log_folder,
                      const PathJoiner& join, CollectHost& host, ReportItemList& items,
                      std::u16string error_log_lines[2]);

// The first two lines of an error log read as UTF-16LE code units, each at most 1039
// units up to and including its line feed, trailing blanks/tabs/CR/LF removed. A
// first line longer than 1039 units continues as the second. Opened without sharing;
// when the file cannot be opened or read the lines keep what they held.
void ReadErrorLogLines(FileSystem& fs, const std::u16string& path, std::u16string lines[2]);

// Same rules over bytes already read.
void SplitErrorLogLines(const uint8_t* data, size_t size, std::u16string lines[2]);

// The size text of a file: kilobytes through format_number, then the unit text.
// False (and an empty text) when the file is missing, cannot be opened or is empty.
bool FormatFileSizeText(FileSystem& fs, const std::u16string& path, const std::u16string& unit_text,
                        const std::function<std::u16string(const std::u16string&)>& format_number,
                        std::u16string* size_text);

// Digits grouped by three with the given separator ("1258" -> "1,258").
std::u16string GroupDigits(const std::u16string& digits, const std::u16string& separator);

}  // namespace vx
