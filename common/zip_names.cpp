/*
 * Rebuilds an archive entry name segment by segment, leaving a relative path with forward slashes.
 */
#include "common/zip_names.h"

namespace vx {
namespace {

bool IsDriveSegment(std::u16string_view s) {
  return s.size() == 2 && s[1] == u':' && ((s[0] >= u'A' && s[0] <= u'Z') || (s[0] >= u'a' && s[0] <= u'z'));
}

}  // namespace

std::u16string ZipSafeEntryName(std::u16string_view name) {
  std::u16string out;
  size_t start = 0;
  bool first = true;
  while (start <= name.size()) {
    size_t end = start;
    while (end < name.size() && name[end] != u'\\' && name[end] != u'/') ++end;
    // ".." is dropped, not resolved: "C:\a\..\b" loses "C:" and ".." and comes out as "a/b", with
    // "a" kept.
    const std::u16string_view segment = name.substr(start, end - start);
    const bool drop =
        segment.empty() || segment == u"." || segment == u".." || (first && IsDriveSegment(segment));
    if (!drop) {
      if (!out.empty()) out += u'/';
      out += segment;
    }
    first = false;
    start = end + 1;
  }
  return out;
}

}  // namespace vx
