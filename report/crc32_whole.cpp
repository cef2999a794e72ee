#include "report/crc32_whole.h"

#include <libdeflate.h>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VX_CRC_WIDE 1
#endif

namespace vx::report {

#if VX_CRC_WIDE
namespace {

// x^e mod P for the CRC's polynomial P (0x104C11DB7), as the 32 bits of a
// polynomial of degree below 32.
constexpr uint32_t PowerModP(uint64_t e) {
  uint32_t r = 1;  // x^0
  for (uint64_t i = 0; i < e; ++i) r = (r << 1) ^ ((r & 0x80000000u) ? 0x04C11DB7u : 0u);
  return r;
}

// A polynomial of degree below 32 in the reflected order of a 64-bit lane: x^d at bit 63-d.
constexpr uint64_t Reflected(uint32_t poly) {
  uint64_t out = 0;
  for (int d = 0; d < 32; ++d) {
    if (poly >> d & 1u) out |= uint64_t{1} << (63 - d);
  }
  return out;
}

// The constants that move a 128-bit lane `bits` further along the data. In the
// reflected order the lane's first 64 bits are its high terms (H) and the rest
// its low ones (L): H*x^(bits+64) + L*x^bits, each power taken mod P. A
// carry-less product of two reflected 64-bit halves comes out one place short
// (times x), so each power is taken once less.
struct Fold {
  uint64_t high, low;
};
constexpr Fold FoldBy(uint64_t bits) { return {Reflected(PowerModP(bits + 63)), Reflected(PowerModP(bits - 1))}; }

constexpr Fold kFold256Bytes = FoldBy(256 * 8);

__attribute__((target("avx512f,vpclmulqdq"))) inline __m512i FoldInto(__m512i x, __m512i k, __m512i data) {
  const __m512i high = _mm512_clmulepi64_epi128(x, k, 0x00);
  const __m512i low = _mm512_clmulepi64_epi128(x, k, 0x11);
  return _mm512_ternarylogic_epi64(high, low, data, 0x96);  // three-way XOR
}

__attribute__((target("avx2,vpclmulqdq"))) inline __m256i FoldInto(__m256i x, __m256i k, __m256i data) {
  const __m256i high = _mm256_clmulepi64_epi128(x, k, 0x00);
  const __m256i low = _mm256_clmulepi64_epi128(x, k, 0x11);
  return _mm256_xor_si256(_mm256_xor_si256(high, low), data);
}

// The CRC of the 256 bytes the lanes hold (taken from a zero register, as
// they carry everything before them), then of the rest of the data.
uint32_t Finish(const uint8_t (&held)[256], const uint8_t* rest, size_t size) {
  const uint32_t so_far = static_cast<uint32_t>(libdeflate_crc32(0xFFFFFFFFu, held, sizeof held));
  return static_cast<uint32_t>(libdeflate_crc32(so_far, rest, size));
}

// The data folds as a polynomial in 128-bit lanes, 256 bytes at a time; the
// register so far is added to its first four bytes.
__attribute__((target("avx512f,vpclmulqdq"))) uint32_t Fold512(uint32_t crc, const uint8_t* data, size_t size) {
  const long long high = static_cast<long long>(kFold256Bytes.high), low = static_cast<long long>(kFold256Bytes.low);
  const __m512i k = _mm512_set_epi64(low, high, low, high, low, high, low, high);
  __m512i x[4];
  for (int i = 0; i < 4; ++i) x[i] = _mm512_loadu_si512(data + 64 * i);
  x[0] = _mm512_xor_si512(x[0], _mm512_set_epi32(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<int>(~crc)));
  size_t at = 256;
  for (; at + 256 <= size; at += 256) {
    for (int i = 0; i < 4; ++i) x[i] = FoldInto(x[i], k, _mm512_loadu_si512(data + at + 64 * i));
  }
  alignas(64) uint8_t held[256];
  for (int i = 0; i < 4; ++i) _mm512_store_si512(held + 64 * i, x[i]);
  return Finish(held, data + at, size - at);
}

__attribute__((target("avx2,vpclmulqdq"))) uint32_t Fold256(uint32_t crc, const uint8_t* data, size_t size) {
  const long long high = static_cast<long long>(kFold256Bytes.high), low = static_cast<long long>(kFold256Bytes.low);
  const __m256i k = _mm256_set_epi64x(low, high, low, high);
  __m256i x[8];
  for (int i = 0; i < 8; ++i) x[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + 32 * i));
  x[0] = _mm256_xor_si256(x[0], _mm256_set_epi32(0, 0, 0, 0, 0, 0, 0, static_cast<int>(~crc)));
  size_t at = 256;
  for (; at + 256 <= size; at += 256) {
    for (int i = 0; i < 8; ++i) {
      x[i] = FoldInto(x[i], k, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + at + 32 * i)));
    }
  }
  alignas(32) uint8_t held[256];
  for (int i = 0; i < 8; ++i) _mm256_store_si256(reinterpret_cast<__m256i*>(held + 32 * i), x[i]);
  return Finish(held, data + at, size - at);
}

}  // namespace

CrcRoad Crc32BestRoad() {
  static const CrcRoad road = !__builtin_cpu_supports("vpclmulqdq") ? CrcRoad::kLibdeflate
                              : __builtin_cpu_supports("avx512f")   ? CrcRoad::kAvx512
                              : __builtin_cpu_supports("avx2")      ? CrcRoad::kAvx2
                                                                    : CrcRoad::kLibdeflate;
  return road;
}

uint32_t Crc32On(CrcRoad road, uint32_t crc, const uint8_t* data, size_t size) {
  if (size < 512 || road == CrcRoad::kLibdeflate) return static_cast<uint32_t>(libdeflate_crc32(crc, data, size));
  return road == CrcRoad::kAvx512 ? Fold512(crc, data, size) : Fold256(crc, data, size);
}

#else

CrcRoad Crc32BestRoad() { return CrcRoad::kLibdeflate; }

uint32_t Crc32On(CrcRoad, uint32_t crc, const uint8_t* data, size_t size) {
  return static_cast<uint32_t>(libdeflate_crc32(crc, data, size));
}

#endif

uint32_t Crc32Whole(uint32_t crc, const uint8_t* data, size_t size) {
  // Below a few KiB the narrow road is as fast and needs no wide registers woken.
  return Crc32On(size >= 4096 ? Crc32BestRoad() : CrcRoad::kLibdeflate, crc, data, size);
}

}  // namespace vx::report
