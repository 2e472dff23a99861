// What the read side of `VcsClient` hands back: `ChangeDetails` (a change
// with its conflicts), the listing streams (`PageStream` of the wire items,
// `BookmarkStream` of bare bookmark names) and `current_commit_id`, the rule
// that picks a change's current commit. Pulls in the generated messages:
// include it where the results are used, not in widely included headers.
//
// Plain values and single-consumer streams; no shared state.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.hpp"
#include "sdk/client/grpc_pagination.hpp"
#include "sdk/ids.hpp"
#include "sdk/status.hpp"
#include "vorn/vcs.pb.h"

namespace vorn::sdk {

// The result of `VcsClient::get_change`. The reply's `files` are dropped.
struct ChangeDetails {
  ::vorn::vcs::Change change;                      // as the service sent it
  std::vector<::vorn::vcs::ConflictInfo> conflicts;  // in the service's order
};

// The commit a change is at: the `oid` of its embedded `current_commit` when
// there is one (it wins over `current_commit_oid`), else its
// `current_commit_oid`; else INTERNAL "change has no current commit
// (unexpected server state)".
[[nodiscard]] Result<CommitId, Status> current_commit_id(const ::vorn::vcs::Change& change);

// Bookmark names from the refs under "refs/heads/", the prefix stripped
// (a name without it passes unchanged). A status of the ref listing is
// yielded unchanged and ends the stream. Same contract as `PageStream`.
class BookmarkStream {
 public:
  explicit BookmarkStream(PageStream<::vorn::vcs::RefInfo> refs) : refs_(std::move(refs)) {}

  // The next name; a status (then the stream is over); nullopt at the end.
  // REQUIRES: one `next` at a time; the stream outlives the await.
  boost::asio::awaitable<std::optional<ListItem<std::string>>> next();

 private:
  std::optional<PageStream<::vorn::vcs::RefInfo>> refs_;  // dropped once the stream is over
};

}  // namespace vorn::sdk
