// The git blob id of some bytes: SHA-1 of "blob <size>\0" and the bytes.
// The one place it is computed, for what a write made and what a fetch must
// match. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "sdk/ids.hpp"

namespace vorn::sdk {

[[nodiscard]] CommitId git_blob_id(std::span<const std::uint8_t> bytes);
[[nodiscard]] CommitId git_blob_id(std::string_view bytes);

}  // namespace vorn::sdk
