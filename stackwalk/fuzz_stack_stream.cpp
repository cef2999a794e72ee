// libFuzzer target: the stack stream decoder over arbitrary bytes; what it
// accepts encodes back to a stream that decodes to the same frames.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "stackwalk/stack_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vx::stackwalk;
  StackStream stream;
  std::string error;
  if (!DecodeStackStream(std::string_view(reinterpret_cast<const char*>(data), size), &stream, &error)) {
    if (error.empty()) __builtin_trap();
    return 0;
  }
  if (stream.frames.size() > kMaxStreamFrames) __builtin_trap();
  StackStream again;
  if (!DecodeStackStream(EncodeStackStream(stream), &again, &error)) __builtin_trap();
  if (again.thread_id != stream.thread_id || again.frames.size() != stream.frames.size()) __builtin_trap();
  for (size_t i = 0; i < stream.frames.size(); ++i) {
    if (again.frames[i].pc != stream.frames[i].pc || again.frames[i].sp != stream.frames[i].sp ||
        again.frames[i].trust != stream.frames[i].trust) {
      __builtin_trap();
    }
  }
  return 0;
}
