/*
 * Turns a stream of bounded numbers into a registry tree: each decision, from counts to single
 * bytes, is a call of choose. FillRandomTree adds the values of a key, then creates subkeys and
 * calls itself on them with one level less, so max_depth ends the recursion. The helpers for names
 * and strings draw units from kUnits and replace those that would not read back unchanged.
 */
#include "registry/random_tree.h"

#include "registry/export_writer.h"
#include "registry/printable.h"

namespace vx::test {
namespace {

// Units from every class the writer treats differently.
constexpr char16_t kUnits[] = {
    u'a',    u'Z',    u'0',    u'7',    u'f',    u' ',    u'"',    u'\\',   u'[',    u']',    u'\t',   u'\r',
    u'\n',   0x0000,  0x001F,  0x007F,  0x0085,  0x009F,  0x00A0,  0x00AD,  0x00E9,  0x0100,  0x0378,  0x4E2D,
    0x2028,  0xD83D,  0xDE00,  0xDC00,  0xE000,  0xFEFF,  0xFFFD,  0xFFFF,
};

bool IsLowerHexDigit(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'); }

std::u16string Name(const Chooser& choose, size_t max_length) {
  std::u16string name;
  const size_t n = choose(static_cast<uint32_t>(max_length + 1));
  for (size_t i = 0; i < n; ++i) {
    char16_t c = kUnits[choose(static_cast<uint32_t>(std::size(kUnits)))];
    // Replacing a unit instead of drawing again keeps the cost at one choice per unit, so a stream
    // that repeats the same answer still ends.
    if (c == u'\\' || c == u'\r' || c == u'\n' || c == 0) c = u'_';
    if (c >= 0xD800 && c <= 0xDFFF) c = 0x00E9;
    name += c;
  }
  return name;
}

std::vector<uint8_t> StringValue(const Chooser& choose) {
  std::vector<uint8_t> data;
  const size_t n = choose(12);
  bool after_escape = false;
  for (size_t i = 0; i < n; ++i) {
    char16_t c = kUnits[choose(static_cast<uint32_t>(std::size(kUnits)))];
    // The letter g is the first one past the hexadecimal digits, so it ends the digit run of the
    // escape before it.
    if (after_escape && IsLowerHexDigit(c)) c = u'g';
    after_escape = !IsPrintableUnit(c);
    data.push_back(static_cast<uint8_t>(c & 0xFF));
    data.push_back(static_cast<uint8_t>(c >> 8));
  }
  switch (choose(4)) {
    case 0:  // stored without a terminator
      break;
    case 1:  // odd length
      data.push_back(static_cast<uint8_t>(choose(256)));
      break;
    default:
      data.insert(data.end(), {0, 0});
      break;
  }
  return data;
}

std::vector<uint8_t> Bytes(const Chooser& choose, size_t n) {
  std::vector<uint8_t> data(n);
  for (auto& b : data) b = static_cast<uint8_t>(choose(256));
  return data;
}

void AddValue(const Chooser& choose, MemoryRegistry::Key& key) {
  std::u16string name = Name(choose, 6);
  switch (choose(8)) {
    case 0:
    case 1:
      key.Add(std::move(name), kRegSz, StringValue(choose));
      return;
    case 2:
      key.Add(std::move(name), kRegDword, Bytes(choose, choose(3) == 0 ? choose(7) : 4));
      return;
    case 3:
      // Lengths run from 0 to 51, which takes in 17, 33 and 49, where the last byte falls on a
      // line break of the list.
      key.Add(std::move(name), kRegBinary, Bytes(choose, choose(52)));
      return;
    case 4:
      key.Add(std::move(name), kRegExpandSz, StringValue(choose));
      return;
    case 5:
      key.Add(std::move(name), kRegMultiSz, StringValue(choose));
      return;
    case 6:
      key.Add(std::move(name), kRegQword, Bytes(choose, 8));
      return;
    default: {
      // These leave out the types that have their own prefix in the file. 0xFFFFFFFF needs all
      // eight digits the test reader accepts.
      constexpr uint32_t kOddTypes[] = {0, 5, 6, 8, 9, 10, 0x12345, 0xFFFFFFFF};
      key.Add(std::move(name), kOddTypes[choose(std::size(kOddTypes))], Bytes(choose, choose(40)));
      return;
    }
  }
}

}  // namespace

void FillRandomTree(const Chooser& choose, MemoryRegistry::Key& top, int max_depth, int max_children) {
  const uint32_t values = choose(static_cast<uint32_t>(max_children + 1));
  for (uint32_t i = 0; i < values; ++i) AddValue(choose, top);
  if (max_depth <= 0) return;
  const uint32_t subkeys = choose(static_cast<uint32_t>(max_children + 1));
  for (uint32_t i = 0; i < subkeys; ++i) {
    // Subkey names are never empty: prefix one letter.
    const std::u16string name = u'k' + Name(choose, 4);
    // A name drawn twice returns the existing key, which is then filled further.
    FillRandomTree(choose, top.Subkey(name), max_depth - 1, max_children);
  }
}

}  // namespace vx::test
