/*
 * Turns a walked stack into a flat byte string and back. Integers are written and read byte by
 * byte with shifts, so the result does not depend on the host's byte order. The encoder writes a
 * header and then fixed-size records; the decoder checks the header against the byte count before
 * it touches a record. Both spell out the field offsets on their own, so a layout change has to be
 * made in both.
 */
#include "stackwalk/stack_stream.h"

#include <algorithm>

namespace vx::stackwalk {

namespace {

void PutU32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void PutU64(std::string* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// Does no bounds check: the caller must know that offset + size lies within bytes. The cast to
// uint8_t keeps bytes of 0x80 and up from sign-extending into the higher bits.
uint64_t GetLittle(std::string_view bytes, size_t offset, size_t size) {
  uint64_t v = 0;
  for (size_t i = size; i-- > 0;) v = (v << 8) | static_cast<uint8_t>(bytes[offset + i]);
  return v;
}

}  // namespace

std::string EncodeStackStream(const StackStream& stream) {
  const size_t count = std::min<size_t>(stream.frames.size(), kMaxStreamFrames);
  std::string out;
  out.reserve(kStackStreamHeaderSize + count * kStackStreamRecordSize);
  PutU32(&out, kStackStreamMagic);
  PutU32(&out, kStackStreamVersion);
  PutU32(&out, stream.thread_id);
  PutU32(&out, static_cast<uint32_t>(count));
  PutU32(&out, kStackStreamRecordSize);
  for (size_t i = 0; i < count; ++i) {
    const Frame& f = stream.frames[i];
    PutU64(&out, f.pc);
    PutU64(&out, f.sp);
    out.push_back(static_cast<char>(f.trust));
    // Fills the record to kStackStreamRecordSize: 8 + 8 + 1 + 7 = 24.
    out.append(7, '\0');
  }
  return out;
}

bool DecodeStackStream(std::string_view bytes, StackStream* stream, std::string* error) {
  auto fail = [error](const char* why) {
    if (error) *error = why;
    return false;
  };
  if (bytes.size() < kStackStreamHeaderSize) return fail("stack stream shorter than its header");
  if (GetLittle(bytes, 0, 4) != kStackStreamMagic) return fail("stack stream has a wrong magic");
  const uint64_t version = GetLittle(bytes, 4, 4);
  if (version == 0) return fail("stack stream version 0");
  const uint64_t count = GetLittle(bytes, 12, 4);
  const uint64_t record_size = GetLittle(bytes, 16, 4);
  if (count > kMaxStreamFrames) return fail("stack stream has too many frames");
  if (record_size < kStackStreamRecordSize || record_size > 4096) return fail("stack stream record size out of range");
  // Neither side can wrap: the product is at most 1024 * 4096, and the size was checked against
  // the header above.
  if (count * record_size > bytes.size() - kStackStreamHeaderSize) return fail("stack stream frames run past its end");
  StackStream result;
  result.thread_id = static_cast<uint32_t>(GetLittle(bytes, 8, 4));
  result.frames.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    // Steps by the stream's own record_size, so longer records stay aligned.
    const size_t at = kStackStreamHeaderSize + i * record_size;
    const uint8_t trust = static_cast<uint8_t>(bytes[at + 16]);
    if (trust >= kFrameTrustCount) return fail("stack stream frame has an unknown trust");
    result.frames.push_back({GetLittle(bytes, at, 8), GetLittle(bytes, at + 8, 8), static_cast<FrameTrust>(trust)});
  }
  *stream = std::move(result);
  return true;
}

}  // namespace vx::stackwalk
