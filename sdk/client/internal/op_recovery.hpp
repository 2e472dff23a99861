// What ApplyOps does after the service refused its `expected_last_op_id`.
// The refusal means the client's counter is stale: an earlier attempt of
// this very call was applied and its reply lost, or someone else wrote to
// the change, elsewhere or on the same paths. `recover_stale_op_id` re-reads
// the change and tells these apart by looking at what the service holds.
// Internal to sdk/client; completes on the awaiting coroutine's executor.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"
#include "sdk/client/vcs_client.hpp"
#include "sdk/status.hpp"

namespace vorn::sdk {

// REQUIRES: `refusal` is the ABORTED status of an ApplyOps attempt of `ops`
// on `change` that sent `sent` as its expected_last_op_id; `unanswered` is
// the expected_last_op_id of an earlier attempt of the same call that ended
// without an answer (transient failure), if any.
//
// Re-reads the change (GetChange). When the service is where `sent` said,
// the refusal had another cause: returns it unchanged. Otherwise the change
// is snapshotted at its current ID, and the counter moves to that ID (unless
// it moved meanwhile). Then:
// - an unanswered attempt whose result the change shows at every path it
//   touches was applied: returns the reply that was lost (rebuilt);
// - when every path the ops touch holds what it held in the commit this
//   client last saw at `sent`, another writer worked elsewhere in the
//   change: returns none, and the caller sends the ops again (with the
//   counter's new value);
// - else ABORTED "the change was modified elsewhere (...)": nothing was
//   applied, and the next write goes out with a current ID.
// A failure of the GetChange returns `refusal` with the counter unchanged.
[[nodiscard]] boost::asio::awaitable<Result<std::optional<vcs::ApplyOpsResponse>, Status>> recover_stale_op_id(
    VcsClient client, ChangeId change, std::vector<vcs::Op> ops, std::uint64_t sent,
    std::optional<std::uint64_t> unanswered, Status refusal);

}  // namespace vorn::sdk
