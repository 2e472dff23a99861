// Longest-common-subsequence alignment of two line sequences (Myers' O(ND)
// algorithm in linear space). Internal to the merge.
#pragma once

#include <cstdint>
#include <vector>

namespace vorn::platform::merge::detail {

// For each element of `a`, the index of the element of `b` it is matched
// with, or -1. Matches are strictly increasing in both sequences.
std::vector<std::int64_t> align(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b);

}  // namespace vorn::platform::merge::detail
