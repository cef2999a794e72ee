#include "common/part_file.h"

#include "common/u16.h"

namespace vx {
namespace {

constexpr int kPartNameTries = 100;  // temporary names tried beside one target

}  // namespace

std::unique_ptr<FileWriter> CreatePartFile(FileSystem& files, const std::u16string& target, std::u16string* part) {
  // Created anew, never opened through a link or over a file that appeared
  // since the name was looked at; leftovers of earlier runs are passed by.
  std::unique_ptr<FileWriter> writer;
  for (int n = 1; !writer && n <= kPartNameTries; ++n) {
    *part = target + (n == 1 ? u"" : u"." + Ascii(std::to_string(n))) + u".vxpart";
    writer = files.CreateNew(*part, Share::None);
  }
  if (!writer) *part = target + u".vxpart";  // the name to tell of: the others are only its stand-ins
  return writer;
}

}  // namespace vx
