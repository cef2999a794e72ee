// Small builders of registry value data for the registry tests.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace vx::test {

// The units of text as little-endian bytes, followed by a NUL unit when terminated.
inline std::vector<uint8_t> U16Bytes(std::u16string_view text, bool terminated = true) {
  std::vector<uint8_t> out;
  for (char16_t c : text) {
    out.push_back(static_cast<uint8_t>(c & 0xFF));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  if (terminated) out.insert(out.end(), {0, 0});
  return out;
}

// Bytes 0, 1, 2, ... n-1 (mod 256).
inline std::vector<uint8_t> Counting(size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i);
  return out;
}

}  // namespace vx::test
