/*
 * Turns raw configuration values into field lists, addresses and paths. For numbered sections it
 * builds a key, reads it through the source, splits the value and passes the fields to a callback.
 * No state is kept between calls, and a missing key shows only through the default text given to
 * Read.
 */
#include "collect/config.h"

#include "common/u16.h"
#include "vx_build_config.h"

namespace vx {

std::u16string JoinFolderAndName(const std::u16string& folder, const std::u16string& name) {
  if (folder.empty()) return name;
  std::u16string path = folder;
  // A slash also counts at the folder's end, but only a backslash at the name's start. When both
  // sides bring a separator one is dropped, when neither does one is added.
  const bool folder_ends = path.back() == u'\\' || path.back() == u'/';
  const bool name_starts = !name.empty() && name.front() == u'\\';
  if (folder_ends && name_starts) {
    path.pop_back();
  } else if (!folder_ends && !name_starts) {
    path += u'\\';
  }
  return path + name;
}

std::vector<std::u16string> SplitConfigFields(std::u16string_view value) {
  std::vector<std::u16string> fields;
  auto is_sep = [](char16_t c) { return c == u',' || c == u'\r' || c == u'\n'; };
  size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && is_sep(value[i])) ++i;
    const size_t start = i;
    while (i < value.size() && !is_sep(value[i])) ++i;
    // After trailing separators i equals start, so no empty field is added.
    if (i > start) fields.emplace_back(value.substr(start, i - start));
  }
  return fields;
}

std::u16string NumberedKey(std::u16string_view prefix, int number) {
  return std::u16string(prefix) + ZeroPadded(static_cast<unsigned>(number), 3);
}

void ReadNumberedSection(ConfigSource& source, std::u16string_view section, std::u16string_view key_prefix,
                         size_t min_fields,
                         const std::function<void(int number, const std::vector<std::u16string>& fields)>& on_entry) {
  for (int n = kFirstEntryNumber; n <= kLastEntryNumber; ++n) {
    // The empty default makes a missing key look like an empty value, and both end the loop:
    // without File003, File004 is not read.
    const std::u16string value = source.Read(section, NumberedKey(key_prefix, n), u"");
    if (value.empty()) return;
    const auto fields = SplitConfigFields(value);
    if (fields.size() < min_fields) return;
    on_entry(n, fields);
  }
}

std::u16string DefaultMailAddress() { return u"SMTP:" + FromUtf8(VX_SUPPORT_ADDRESS); }

std::u16string ReadMailAddress(ConfigSource& source, const std::u16string& current_address) {
  // A missing key yields the default address; current_address survives only when the result is
  // empty.
  std::u16string value = source.Read(u"Email", u"Address", DefaultMailAddress());
  return value.empty() ? current_address : value;
}

std::u16string ReadLogSubFolder(ConfigSource& source) { return source.Read(u"Log", u"SubFolder", u""); }

std::u16string ResolveConfiguredPath(const std::u16string& field, const std::u16string& program_folder,
                                     const std::u16string& log_folder, const PathJoiner& join) {
  if (field.find(u'\\') == std::u16string::npos) return join(program_folder, field);
  // The macro includes its backslash, so log_folder must end with one of its own.
  const std::u16string macro(kLogFolderMacro);
  std::u16string path;
  size_t pos = 0;
  for (;;) {
    const size_t hit = field.find(macro, pos);
    if (hit == std::u16string::npos) break;
    path.append(field, pos, hit - pos);
    path += log_folder;
    // The search goes on in field, behind the macro, so inserted folder text is not searched
    // again. For "$(LOGFOLDER)\Trace.log" the hit is 0, pos becomes 13 and "Trace.log" is left for
    // the tail.
    pos = hit + macro.size();
  }
  path.append(field, pos, std::u16string::npos);
  return path;
}

}  // namespace vx
