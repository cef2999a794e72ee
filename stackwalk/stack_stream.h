// The crashing thread's walked stack as a minidump user stream of ours, so a
// reader gets the helper's frames (found with the live process's unwind data)
// without walking again. Readers that do not know the type skip it.
//
// Layout (all fields little-endian, no padding):
//   offset  size  field
//        0     4  magic       0x4B535856 ("VXSK" in the file)
//        4     4  version     1
//        8     4  thread_id   the walked thread's id
//       12     4  count       number of frame records (at most kMaxStreamFrames)
//       16     4  record_size bytes per frame record (24 in version 1)
//       20     -  frame records, count * record_size bytes:
//                   0  8  pc     frame 0: faulting instruction; later: return address
//                   8  8  sp     rsp (esp) in that frame
//                  16  1  trust  0 context, 1 unwind data, 2 symbol CFI, 3 scan,
//                               4 frame pointer (x86 EBP chain)
//                  17  7  reserved, zero
// A later version may grow record_size or append data after the records; a
// reader takes the first 24 bytes of each record and ignores what follows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "stackwalk/stackwalk.h"

namespace vx::stackwalk {

// A user stream type above LastReservedStream (0xFFFF): "VX" and 1.
constexpr uint32_t kStackStreamType = 0x56580001;
constexpr uint32_t kStackStreamMagic = 0x4B535856;
constexpr uint32_t kStackStreamVersion = 1;
constexpr uint32_t kStackStreamHeaderSize = 20;
constexpr uint32_t kStackStreamRecordSize = 24;
// Bounds what a reader takes from a stream; the writer never writes more.
constexpr uint32_t kMaxStreamFrames = 1024;

struct StackStream {
  uint32_t thread_id = 0;
  std::vector<Frame> frames;
};

// The stream's bytes; frames beyond kMaxStreamFrames are left out.
std::string EncodeStackStream(const StackStream& stream);
// Reads a stream; false with a one-line reason when the bytes are not one.
bool DecodeStackStream(std::string_view bytes, StackStream* stream, std::string* error);

}  // namespace vx::stackwalk
