// The path's attributes with each value the service's bytes, whatever they
// hold: `VcsClient::get_xattrs` fails the whole call at a value that is not
// UTF-8, and a write that must be undone needs what the service held.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "sdk/client/vcs_client.hpp"

namespace vorn::sdk {

[[nodiscard]] VcsAwaitable<std::map<std::string, std::string>> get_xattr_bytes(const VcsClient& client,
                                                                               std::string_view path);

}  // namespace vorn::sdk
