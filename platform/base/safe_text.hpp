// `safe_text`: the one cleaner of every text that reaches an error message or
// a log record from outside the module (service replies, status messages,
// echoed paths): registered secrets (API keys) and the user information and
// query of any URI in it are removed, and it is cut to `kSafeTextBytes` on a
// UTF-8 boundary. Secrets are registered process-wide by whoever holds them
// (an instance registers its API key); the set only grows, so a text cleaned
// once stays clean. Thread-safe.
//
// Example:
//   register_secret(api_key);
//   std::string message = safe_text(reply_body);
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorn {

// The most bytes a cleaned text keeps, the cut mark included.
inline constexpr std::size_t kSafeTextBytes = 1024;
// What a removed secret reads as.
inline constexpr std::string_view kSecretMark = "[redacted]";
// What ends a text that was cut.
inline constexpr std::string_view kCutMark = "…";

// Adds `secret` to the texts removed from every later `safe_text`. Texts
// shorter than 4 bytes are not registered (they would mangle every message
// and are no secret worth the name).
void register_secret(std::string_view secret);

// `text` with every registered secret replaced by `kSecretMark`, every URI's
// user information and query (and fragment) removed, and cut to at most
// `kSafeTextBytes` bytes (ending in `kCutMark` when cut). Invalid UTF-8 is
// kept as it is, except that a cut never splits a well-formed sequence.
[[nodiscard]] std::string safe_text(std::string_view text);

// `text` cleaned as `safe_text` but without the cut (for a text that is one
// part of a longer message; the whole is cut by `safe_text`).
[[nodiscard]] std::string without_secrets(std::string_view text);

}  // namespace vorn
