// The status message `VcsClient::get_xattrs` fails with (INTERNAL) when the
// service returns a value that is not UTF-8 (`get_xattr_bytes`, xattr_bytes.hpp, takes any).
#pragma once

#include <string_view>

namespace vorn::sdk {

inline constexpr std::string_view kNonUtf8XattrValue = "non-UTF-8 xattr value (server contract violated)";

}  // namespace vorn::sdk
