/*
 * Turns the shared block into a HelperSettings value or names the first rule it breaks. Header,
 * bitness, handles and dump kind are tested on the block itself; the texts are copied first and
 * their content rules run on the copies. The tests stop at the first failure, so their order
 * decides which SettingsFault the caller gets.
 */
#include "capture/helper_settings.h"

#include "capture/vxcapture.h"

namespace vx::capture {
namespace {

// The text of a fixed field up to its zero; false when the field holds none.
template <size_t N>
bool ReadText(const char16_t (&field)[N], std::u16string* text) {
  for (size_t i = 0; i < N; ++i) {
    if (field[i] == u'\0') {
      text->assign(field, i);
      return true;
    }
  }
  // All N characters were used without a zero: with N = 4, "abc" and its zero pass, "abcd" is
  // refused, and *text stays as it was.
  return false;
}

}  // namespace

std::optional<HelperSettings> ReadSettings(const Block& block, uint32_t pointer_size, SettingsFault* fault) {
  auto refuse = [fault](SettingsFault why) {
    *fault = why;
    return std::nullopt;
  };
  *fault = SettingsFault::kNone;
  // Goes first because the other fields can be trusted to lie where this struct puts them only
  // when both sides share one layout.
  if (block.magic != kBlockMagic || block.version != kBlockVersion || block.block_size != sizeof(Block)) {
    return refuse(SettingsFault::kHeader);
  }
  if (block.pointer_size != pointer_size) return refuse(SettingsFault::kPointerSize);
  if (!block.process_handle || !block.crash_event || !block.done_event) return refuse(SettingsFault::kHandles);
  if (block.dump_kind > VX_CAPTURE_DUMP_FULL) return refuse(SettingsFault::kDumpKind);

  HelperSettings s;
  s.process_handle = block.process_handle;
  s.crash_event = block.crash_event;
  s.done_event = block.done_event;
  s.dump_kind = block.dump_kind;
  s.silent = block.silent != 0;
  s.ignore_failure_exit = block.ignore_failure_exit != 0;
  if (!ReadText(block.log_folder, &s.log_folder) || !ReadText(block.sender_folder, &s.sender_folder) ||
      !ReadText(block.program_name, &s.program_name) || !ReadText(block.product_version, &s.product_version) ||
      !ReadText(block.extra_file_name, &s.extra_file_name)) {
    return refuse(SettingsFault::kText);
  }
  if (!IsFullFolder(s.log_folder.data(), s.log_folder.size())) return refuse(SettingsFault::kLogFolder);
  if (!IsFullFolder(s.sender_folder.data(), s.sender_folder.size())) return refuse(SettingsFault::kSenderFolder);
  if (!IsBareFileName(s.program_name.data(), s.program_name.size())) return refuse(SettingsFault::kProgramName);
  if (!IsOneLineText(s.product_version.data(), s.product_version.size())) {
    return refuse(SettingsFault::kProductVersion);
  }
  // Empty means no extra file and must skip the name rule, which refuses empty names; the second
  // test keeps the file from taking a name the report itself uses.
  if (!s.extra_file_name.empty() && (!IsBareFileName(s.extra_file_name.data(), s.extra_file_name.size()) ||
                                     IsReportFileName(s.extra_file_name.data(), s.extra_file_name.size()))) {
    return refuse(SettingsFault::kExtraFileName);
  }
  return s;
}

}  // namespace vx::capture
