// `uri_for_display`: a URI as messages and log records may show it, with its
// user information (user:password@), query (?...) and fragment (#...)
// removed, since those carry credentials and tokens. Pure; thread-safe.
//
// Example:
//   uri_for_display("ws://alice:pw@host:1/room?sig=abc") -> "ws://host:1/room"
#pragma once

#include <string>
#include <string_view>

namespace vorn::platform {

// Text that is not a URI with an authority ("scheme://...") loses only its
// query and fragment.
std::string uri_for_display(std::string_view uri);

}  // namespace vorn::platform
