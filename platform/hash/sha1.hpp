// SHA-1 (FIPS 180-4) of our own, for every digest the module computes: blob
// and directory ids, snapshot ids, git blob ids. No library is looked up at
// any call (so it is safe during process exit and on any thread); the x86
// SHA extensions are used when the CPU has them (chosen once at load; the
// environment variable VORN_SHA1_PORTABLE forces the portable rounds).
// Plain values and functions, thread-safe.
//
// Example:
//   Sha1 h;
//   h.update(std::string_view("blob 5"));
//   h.update(bytes);
//   Sha1::Digest id = h.finish();
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vorn::platform::hash {

// An incremental digest. A plain value: copy it to fork a running digest.
class Sha1 {
 public:
  using Digest = std::array<std::uint8_t, 20>;

  Sha1();

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view text);
  // The digest of everything fed so far; the running state is unchanged.
  [[nodiscard]] Digest finish() const;

 private:
  std::array<std::uint32_t, 5> h_;
  std::array<std::uint8_t, 64> block_{};
  std::size_t block_len_ = 0;
  std::uint64_t total_ = 0;
};

// The digest of `bytes` in one call.
[[nodiscard]] Sha1::Digest sha1(std::span<const std::uint8_t> bytes);

namespace detail {
// The digest without the SHA extensions, whatever the CPU (for tests).
[[nodiscard]] Sha1::Digest sha1_portable(std::span<const std::uint8_t> bytes);
}  // namespace detail

}  // namespace vorn::platform::hash
