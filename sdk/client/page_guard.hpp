// `PageGuard`: the bound every paginated listing puts on the service's page
// tokens (gRPC `next_page_token`, REST `next_cursor`), so that a service that
// repeats a token, or never stops handing out new ones, cannot make a
// listing endless. One guard per listing, driven by its one consumer; a
// plain value, not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

namespace vorn::sdk {

// The most pages one listing follows.
inline constexpr std::size_t kMaxListingPages = 10'000;

class PageGuard {
 public:
  // Before asking for the page after the current one with `token`: none when
  // it may be asked for; else the reason it may not (the token was handed
  // out before, or the listing has reached its page limit), a text naming
  // `listing`. Tokens are kept as hashes: a collision could only end a
  // listing early, never make it endless.
  [[nodiscard]] std::optional<std::string> admit(std::string_view listing, std::string_view token) {
    ++pages_;
    if (pages_ >= kMaxListingPages) {
      return fmt::format("{}: the service's listing did not end within {} pages", listing, kMaxListingPages);
    }
    if (!seen_.insert(std::hash<std::string_view>{}(token)).second) {
      return fmt::format("{}: the service sent the same page token twice (after page {}), so the listing would "
                         "never end",
                         listing, pages_);
    }
    return std::nullopt;
  }

 private:
  std::size_t pages_ = 0;
  std::unordered_set<std::size_t> seen_;
};

}  // namespace vorn::sdk
