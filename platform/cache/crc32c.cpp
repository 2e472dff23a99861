/*
 * Computes the reflected CRC-32C one byte at a time, using a 256-entry table that is built at
 * compile time.
 */
#include "platform/cache/crc32c.hpp"

#include <array>

namespace vorn::platform::cache {
namespace {

constexpr std::uint32_t kPolynomial = 0x82F63B78u;  // reflected Castagnoli

constexpr std::array<std::uint32_t, 256> make_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    // Each entry is its byte divided through eight rounds by the polynomial, lowest bit first.
    for (int bit = 0; bit < 8; ++bit) c = (c & 1u) ? (c >> 1) ^ kPolynomial : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr auto kTable = make_table();

}  // namespace

std::uint32_t crc32c(std::span<const std::byte> data, std::uint32_t crc) {
  // Inverting on entry and again on return lets a caller chain calls by passing the previous
  // result as crc.
  crc = ~crc;
  for (std::byte b : data) crc = kTable[(crc ^ static_cast<std::uint32_t>(b)) & 0xFFu] ^ (crc >> 8);
  return ~crc;
}

}  // namespace vorn::platform::cache
