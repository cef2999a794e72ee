// Stand-ins for the product's closed libraries (qmshr20, vxlib, ViRarev) with
// the exact calls the sender makes. Settings of the stand-in (environment):
//   VX_PROGRAM_FOLDER   overrides special folder 4 (default: the sender's folder)
//   VX_LOG_FOLDER       overrides special folder 62 (default: %LOCALAPPDATA%\Corvane\Logs\)
//   VX_SETTINGS_FOLDER  overrides special folder 11 (default: %APPDATA%\Corvane\)
#pragma once

#include <windows.h>

#include <string>

// qmshr20
// Full path of the product's resource library ("VXCrashReportRes.dll" beside the sender).
const wchar_t* GetResourceDllPath();
// Registers the window classes the resource library's dialog templates use.
BOOL RegisterDialogWindowClasses(HMODULE resource_module);
// A string resource of the resource library; the text stays valid for at least
// the next seven calls (a ring of buffers). Never null: a missing resource gives "".
const wchar_t* GetStringResource(UINT id);
// Modal message box, owned by owner when it is not null (which is disabled meanwhile).
int GlobalMessageBox(HWND owner, const wchar_t* text, const wchar_t* caption, UINT type);
// Writes the product version (a build setting) into the buffer.
void VXGetFullProductVersion(wchar_t* buffer, int size);

// A wide string that callers copy at once.
using CVXString = std::wstring;

namespace vxlib {
// The folder and the name joined with one path separator between them.
CVXString VLAppendFilename(const wchar_t* folder, const wchar_t* name, const wchar_t* reserved);
}  // namespace vxlib

enum SpecialFolder { kProgramFolder = 4, kSettingsFolder = 11, kLogFolder = 62 };
enum SpecialFolderOption { kFolderDefault = 0 };

class CVxEnvironment {
 public:
  // Full path of a special folder; folder 62 ends with a separator and is created if missing.
  static CVXString GetFolderPath(SpecialFolder folder, SpecialFolderOption option);
  // Appends one record to "VXCrashReport.log" in the log folder and to the debugger output.
  static void Log(int record, const char* timestamp, const char* source, int line, const char* function);
};
