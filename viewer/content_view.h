// Window-independent logic of the item content view: the read limit, the text
// test, the hex dump, the decision between text and dump, and the key filter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/file_io.h"
#include "common/windows1252.h"

namespace vx {

// At most this many bytes of a file are read and shown.
inline constexpr uint32_t kContentReadLimit = 65536;
// Zero bytes kept after the bytes read: they end the text, fill the last dump
// line and the text test's sample when the file is short.
inline constexpr uint32_t kContentReadPadding = 32;
// The text test looks at this many bytes and allows this limit (4 non-text bytes pass).
inline constexpr uint32_t kContentSampleLength = 100;
inline constexpr int kContentNonTextLimit = 5;

// True when the first length bytes (at most 10000) hold fewer than limit bytes
// outside lowest..highest and 0x09..0x0D. Bytes and bounds compare as signed
// 8-bit values, so 0x80..0xFF lie below any positive bound. False for no
// bytes, a length or limit of 0, or lowest not below highest.
bool IsTextBuffer(const uint8_t* bytes, uint32_t length, int limit, uint8_t lowest, uint8_t highest);

// Hex dump of the first count bytes: floor(count / 16) + 1 lines of
// "0x%08x: ", four little-endian "%08x " groups and 16 characters, each line
// ended by "\r\n", then one more "\r\n". Positions at or past count show as
// zero bytes (they are the zero padding of the read buffer), so nothing past
// count is read.
std::u16string HexDumpText(const uint8_t* bytes, size_t count);

// Bytes to read of a file of the given full (64-bit) size: the smaller of the
// size and the read limit.
uint32_t ContentReadSize(uint64_t file_size);

// What the view shows for one item.
struct ItemContent {
  std::u16string text;
  // A dump is shown with the caret put at its start and scrolled into view.
  bool hex_dump = false;
};

// The text to show for the count bytes read from the start of a file: the text
// up to its first zero byte, decoded, when the 100-byte sample (zero bytes
// after the content included) passes the text test; else the hex dump.
ItemContent ContentFromBytes(const uint8_t* bytes, size_t count, const AnsiDecoder& decode);

// Reads the first bytes of the file at path (shared for reading and writing)
// and builds what the view shows. False, with out untouched, when the file is
// missing, cannot be opened, is empty, its size cannot be read, or the read
// fails or gives no bytes.
bool LoadItemContent(FileSystem& files, const std::u16string& path, const AnsiDecoder& decode, ItemContent* out);

// Whether the content view swallows a key press (WM_KEYDOWN) with this virtual
// key: it lets navigation, function and modifier keys and Ctrl+C through and
// drops every key that would type, delete or paste.
bool ContentViewSwallowsKey(unsigned virtual_key, bool control_down);

}  // namespace vx
