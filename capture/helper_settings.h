// The crash helper's own copy of the settings that install wrote into the shared
// block. The helper takes it once, when it greets the program, and uses only the
// copy from then on: by the time of a crash a wild write in the program may have
// changed any byte of the block.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "capture/capture_block.h"

namespace vx::capture {

struct HelperSettings {
  uint64_t process_handle = 0;  // handles as the program's numbers (inherited at the same values)
  uint64_t crash_event = 0;
  uint64_t done_event = 0;
  uint32_t dump_kind = 0;  // VxCaptureDumpKind
  bool silent = false;
  bool ignore_failure_exit = false;
  std::u16string log_folder;     // full path, trailing backslash
  std::u16string sender_folder;  // full path, trailing backslash
  std::u16string program_name;
  std::u16string product_version;  // may be empty
  std::u16string extra_file_name;  // empty: no extra file
};

// Why a block was refused; the helper ends with 10 + this number instead of greeting.
enum class SettingsFault {
  kNone = 0,
  kHeader = 1,       // magic, version or size of another build
  kPointerSize = 2,  // a program of the other bitness
  kHandles = 3,
  kDumpKind = 4,
  kText = 5,  // a text field without its terminating zero
  kLogFolder = 6,
  kSenderFolder = 7,
  kProgramName = 8,
  kProductVersion = 9,
  kExtraFileName = 10,
};

// Copies the settings out of the block and checks each one against the rules
// install applied. pointer_size is the helper's own sizeof(void*).
std::optional<HelperSettings> ReadSettings(const Block& block, uint32_t pointer_size, SettingsFault* fault);

}  // namespace vx::capture
