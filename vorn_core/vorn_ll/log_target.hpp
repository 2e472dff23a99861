// The inode layer's log target: every record of the layer and its parts
// (the write journal among them) is filed under it.
#pragma once

#include <string_view>

namespace vorn::core {

inline constexpr std::string_view kLlTarget = "vorn_core::vorn_ll";

}  // namespace vorn::core
