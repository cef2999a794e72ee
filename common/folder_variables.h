// The environment variables through which the sender's host library takes the
// product's folders: the crash helper sets them for the sender it starts, so that
// the sender works in the folders the crashed program configured.
#pragma once

namespace vx {

inline constexpr char16_t kProgramFolderVariable[] = u"VX_PROGRAM_FOLDER";    // the INI's FilesToAdd, the program
inline constexpr char16_t kLogFolderVariable[] = u"VX_LOG_FOLDER";            // report files and the archive
inline constexpr char16_t kSettingsFolderVariable[] = u"VX_SETTINGS_FOLDER";  // the INI's RegistryToAdd

}  // namespace vx
