// CRC-32C (Castagnoli) checksum used to verify disk-tier records.
// Table-driven software version: records are read rarely enough that a
// hardware path is not worth the portability cost. Pure function, thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vorn::platform::cache {

// Continues a checksum: pass the previous result as `crc` (0 to start).
// crc32c("123456789") == 0xE3069283.
[[nodiscard]] std::uint32_t crc32c(std::span<const std::byte> data, std::uint32_t crc = 0);

}  // namespace vorn::platform::cache
