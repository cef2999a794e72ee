// Reading of the report configuration file ("VXCrashReport.ini"): field lists,
// numbered sections and path rules, over a source that behaves like
// GetPrivateProfileStringW so the rules run without Windows too.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vx {

inline constexpr char16_t kConfigFileName[] = u"VXCrashReport.ini";
inline constexpr char16_t kLogFolderMacro[] = u"$(LOGFOLDER)\\";
// Every read uses a buffer of 1990 characters including the terminator.
inline constexpr size_t kConfigReadBuffer = 1990;
inline constexpr int kFirstEntryNumber = 1;
inline constexpr int kLastEntryNumber = 10000;

class ConfigSource {
 public:
  virtual ~ConfigSource() = default;
  // The value of key in section, as GetPrivateProfileStringW delivers it into a
  // 1990-character buffer (cut to 1989 characters); the default when the key is
  // missing; empty when the read fails.
  virtual std::u16string Read(std::u16string_view section, std::u16string_view key,
                              std::u16string_view default_value) = 0;
};

// Joins a folder and a file name into one path (the host library's VLAppendFilename).
using PathJoiner = std::function<std::u16string(const std::u16string& folder, const std::u16string& name)>;

// Default joiner: one backslash between folder and name, none doubled.
std::u16string JoinFolderAndName(const std::u16string& folder, const std::u16string& name);

// Splits a value as wcstok_s does with the separators ",\r\n": runs of separators
// count as one, leading and trailing ones are skipped, fields are not trimmed.
std::vector<std::u16string> SplitConfigFields(std::u16string_view value);

// "File%03d" / "Registry%03d".
std::u16string NumberedKey(std::u16string_view prefix, int number);

// Reads prefix001, prefix002, ... up to prefix10000 of section and hands each entry with
// at least min_fields fields to on_entry. Stops at the first empty or incomplete entry.
void ReadNumberedSection(ConfigSource& source, std::u16string_view section, std::u16string_view key_prefix,
                         size_t min_fields,
                         const std::function<void(int number, const std::vector<std::u16string>& fields)>& on_entry);

// Email Address: a non-empty value replaces the current address, an empty one keeps it.
std::u16string ReadMailAddress(ConfigSource& source, const std::u16string& current_address);

// Log SubFolder value (empty when not configured).
std::u16string ReadLogSubFolder(ConfigSource& source);

// Field 1 of a FilesToAdd entry into a full path: a bare name (no backslash) is joined to
// the program folder; otherwise every exact "$(LOGFOLDER)\" becomes the log folder text.
std::u16string ResolveConfiguredPath(const std::u16string& field, const std::u16string& program_folder,
                                     const std::u16string& log_folder, const PathJoiner& join);

// Default recipient: "SMTP:" and the build's support mailbox.
std::u16string DefaultMailAddress();

}  // namespace vx
