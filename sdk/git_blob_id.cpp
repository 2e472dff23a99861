/*
 * Computes git's blob id: SHA-1 over the header "blob <size>", one NUL byte, then the bytes
 * themselves.
 */
#include "sdk/git_blob_id.hpp"

#include <fmt/format.h>

#include "platform/hash/sha1.hpp"

namespace vorn::sdk {

CommitId git_blob_id(std::span<const std::uint8_t> bytes) {
  platform::hash::Sha1 h;
  // The size is written in decimal with no padding, so 5 bytes give the header "blob 5".
  h.update(fmt::format("blob {}", bytes.size()));
  const std::uint8_t nul = 0;
  h.update(std::span<const std::uint8_t>(&nul, 1));
  h.update(bytes);
  return CommitId(h.finish());
}

CommitId git_blob_id(std::string_view bytes) {
  return git_blob_id(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace vorn::sdk
