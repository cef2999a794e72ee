// Record signatures and extra field IDs of the ZIP format (PKWARE application
// note), shared by the archive writer and the support desk's reader.
#pragma once

#include <cstdint>

namespace vx::zip {

constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;

constexpr uint16_t kExtraZip64 = 0x0001;
constexpr uint16_t kExtraTimestamp = 0x5455;    // extended timestamp (Info-ZIP)
constexpr uint16_t kExtraUnicodePath = 0x7075;  // Info-ZIP Unicode Path

}  // namespace vx::zip
