#include "report/crc32_whole.h"

#include <libdeflate.h>

#include <array>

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

}  // namespace

__attribute__((target("avx512f,vpclmulqdq"))) uint32_t Crc32Wide(uint32_t crc, const uint8_t* data, size_t size) {
  if (size < 512) return static_cast<uint32_t>(libdeflate_crc32(crc, data, size));
  // The register so far is added to the first four bytes; the data then folds
  // as a polynomial in four 64-byte lanes, 256 bytes at a time.
  const __m512i k = _mm512_set_epi64(static_cast<long long>(kFold256Bytes.low), static_cast<long long>(kFold256Bytes.high),
                                     static_cast<long long>(kFold256Bytes.low), static_cast<long long>(kFold256Bytes.high),
                                     static_cast<long long>(kFold256Bytes.low), static_cast<long long>(kFold256Bytes.high),
                                     static_cast<long long>(kFold256Bytes.low), static_cast<long long>(kFold256Bytes.high));
  __m512i x0 = _mm512_xor_si512(_mm512_loadu_si512(data),
                                _mm512_set_epi32(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<int>(~crc)));
  __m512i x1 = _mm512_loadu_si512(data + 64);
  __m512i x2 = _mm512_loadu_si512(data + 128);
  __m512i x3 = _mm512_loadu_si512(data + 192);
  size_t at = 256;
  for (; at + 256 <= size; at += 256) {
    x0 = FoldInto(x0, k, _mm512_loadu_si512(data + at));
    x1 = FoldInto(x1, k, _mm512_loadu_si512(data + at + 64));
    x2 = FoldInto(x2, k, _mm512_loadu_si512(data + at + 128));
    x3 = FoldInto(x3, k, _mm512_loadu_si512(data + at + 192));
  }
  // The 256 bytes held have the CRC of everything so far, taken from a zero register.
  alignas(64) uint8_t held[256];
  _mm512_store_si512(held, x0);
  _mm512_store_si512(held + 64, x1);
  _mm512_store_si512(held + 128, x2);
  _mm512_store_si512(held + 192, x3);
  const uint32_t so_far = static_cast<uint32_t>(libdeflate_crc32(0xFFFFFFFFu, held, sizeof held));
  return static_cast<uint32_t>(libdeflate_crc32(so_far, data + at, size - at));
}

bool Crc32WholeIsWide() {
  static const bool wide = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("vpclmulqdq");
  return wide;
}

#else

uint32_t Crc32Wide(uint32_t crc, const uint8_t* data, size_t size) {
  return static_cast<uint32_t>(libdeflate_crc32(crc, data, size));
}

bool Crc32WholeIsWide() { return false; }

#endif

uint32_t Crc32Whole(uint32_t crc, const uint8_t* data, size_t size) {
  // Below a few KiB the narrow road is as fast and needs no wide registers woken.
  if (size >= 4096 && Crc32WholeIsWide()) return Crc32Wide(crc, data, size);
  return static_cast<uint32_t>(libdeflate_crc32(crc, data, size));
}

}  // namespace vx::report
