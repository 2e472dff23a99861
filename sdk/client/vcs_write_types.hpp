// What the write side of `VcsClient` takes and returns: `XattrChange` (one
// requested change of a path's extended attributes) and the generated wire
// messages the file, snapshot and change operations hand back whole
// (declared here only; include "vorn/vcs.pb.h" to use them). `VcsAwaitable`
// is the shape of every such operation: a coroutine that completes on the
// awaiting coroutine's executor with the result or the final `VcsError`.
//
// Plain values; no shared state, safe to move between threads.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/debug/debug.hpp"
#include "sdk/errors.hpp"
#include "sdk/ids.hpp"

namespace vorn::vcs {
class Op;
class ApplyOpsResponse;
class SnapshotChangeResponse;
class Change;
class UpdateChangeMetadataResponse;
}  // namespace vorn::vcs

namespace vorn::sdk {

// The message of the ABORTED status a write returns when the change moved on
// under it (another writer): "the change was modified elsewhere (...)". The
// client's counter is then current, so the next write goes through.
inline constexpr std::string_view kModifiedElsewhere = "the change was modified elsewhere";

// True for that status.
[[nodiscard]] bool is_modified_elsewhere(const Status& status);

// Part of the message of a write's failure when the service may hold its
// ops all the same (an attempt's answer was lost and what followed could not
// tell): the caller has to settle the change before it sends anything else.
inline constexpr std::string_view kUnconfirmed = "the service did not confirm whether it was applied";

// True for such a failure.
[[nodiscard]] bool is_unconfirmed(const Status& status);

// Part of the message of a write's failure found before its ops were sent
// (the service had been found silent and did not answer a read since): the
// service holds none of it.
inline constexpr std::string_view kNotSent = "this write was not sent";

// True for such a failure, and for one whose call's time was spent before
// it was sent (`is_unsent`).
[[nodiscard]] bool is_not_sent(const Status& status);

template <class T>
using VcsAwaitable = boost::asio::awaitable<Result<T, VcsError>>;

// One requested change of an extended attribute, built by the data layer's
// metadata methods and handed down unchanged to `VcsClient::set_xattrs`.
struct XattrChange {
  std::string name;
  // Absent: remove the attribute. Present but empty is a value of its own.
  std::optional<std::vector<std::uint8_t>> value;
  // Passed through to the service; the system always passes 0.
  std::uint8_t flags = 0;

  // "XattrChange { name: \"user.k\", value: Some([118]), flags: 0 }".
  void debug_fmt(platform::debug::DebugWriter& w) const;
  friend bool operator==(const XattrChange&, const XattrChange&) = default;
};

}  // namespace vorn::sdk
