// The connection URL of a multiplayer session: the session URI with the
// session's token as the query value `token`. Only ws:// and wss:// URIs
// without a fragment are accepted (any letter case in the scheme, which is
// written lowercase); the token is percent-encoded (everything but the
// unreserved characters A-Z a-z 0-9 - . _ ~) and joined with "&" when the
// URI already has a query, "?" otherwise. The URL holds the token, so it is
// handed back as a Secret: only the WebSocket client reads it. Pure
// functions; thread-safe.
//
// Example:
//   session_url("wss://mp.example/s/1?room=a", Secret<std::string>("t/k"))
//     -> Secret("wss://mp.example/s/1?room=a&token=t%2Fk")
#pragma once

#include <string>
#include <string_view>

#include "platform/base/result.hpp"
#include "platform/trace/secret.hpp"

namespace vorn::core::mp {

// Errors (the reason, for the caller's connection failure message; neither
// the token nor the URL is in it): "session URI is not a ws:// or wss:// URL",
// "session URI has a fragment".
[[nodiscard]] Result<platform::trace::Secret<std::string>, std::string> session_url(
    std::string_view session_uri, const platform::trace::Secret<std::string>& token);

}  // namespace vorn::core::mp
