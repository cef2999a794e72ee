#include "common/program_name.h"

#include "capture/capture_block.h"

namespace vx {

std::u16string_view ProgramFileName(std::u16string_view argument) {
  const size_t separator = argument.find_last_of(u"\\/:");
  return separator == std::u16string_view::npos ? argument : argument.substr(separator + 1);
}

// The crash capture's install and helper apply the same rule to the name they pass.
bool IsUsableProgramName(std::u16string_view name) { return capture::IsBareFileName(name.data(), name.size()); }

}  // namespace vx
