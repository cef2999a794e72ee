// CRC-32 (the ZIP one) of an entry inflated whole. Large dumps are mostly what
// triage and ingest spend their time checking, so where the processor can fold
// 64 bytes per carry-less multiply (VPCLMULQDQ with AVX-512) it does, four times
// the width of the 16-byte folding libdeflate has; elsewhere libdeflate's.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vx::report {

// The CRC-32 of data, continuing from crc (0 to start), as zlib's crc32 gives it.
uint32_t Crc32Whole(uint32_t crc, const uint8_t* data, size_t size);

// Whether Crc32Whole folds 64 bytes at a time on this processor.
bool Crc32WholeIsWide();

// The wide road alone, for a test to compare with the narrow one; the caller
// checks Crc32WholeIsWide first.
uint32_t Crc32Wide(uint32_t crc, const uint8_t* data, size_t size);

}  // namespace vx::report
