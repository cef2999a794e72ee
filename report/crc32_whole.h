// CRC-32 (the ZIP one) of an entry inflated whole. Large dumps are mostly what
// triage and ingest spend their time checking, so where the processor can fold
// 64 bytes (VPCLMULQDQ with AVX-512) or 32 bytes (with AVX2) per carry-less
// multiply it does, four or two times the 16 bytes of libdeflate's folding;
// elsewhere libdeflate's.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vx::report {

// The CRC-32 of data, continuing from crc (0 to start), as zlib's crc32 gives it.
uint32_t Crc32Whole(uint32_t crc, const uint8_t* data, size_t size);

// The ways of taking it: libdeflate's (16 bytes per multiply), or folding 32 or
// 64 bytes per carry-less multiply (VPCLMULQDQ with AVX2 or AVX-512).
enum class CrcRoad { kLibdeflate, kAvx2, kAvx512 };

// The fastest road this processor has; each road below it works as well.
CrcRoad Crc32BestRoad();

// The CRC-32 taken on one road, which the processor must have.
uint32_t Crc32On(CrcRoad road, uint32_t crc, const uint8_t* data, size_t size);

}  // namespace vx::report
