// What ApplyOps does after the service refused its `expected_last_op_id`.
// The refusal means the client's counter is stale: either an earlier
// attempt of this very call was applied and its reply lost, or someone else
// wrote to the change. `recover_stale_op_id` re-reads the change's last
// operation ID and tells the two apart by looking at what the service holds.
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
// the refusal had another cause: returns it unchanged. When an unanswered
// attempt could have brought the change exactly where it is now (its
// expected ID plus the number of ops) and the change's snapshot shows every
// op's result, that attempt was applied: stores the current ID in the
// counter and returns the reply that was lost (rebuilt). Otherwise stores
// the current ID in the counter (unless the counter moved meanwhile) and
// returns ABORTED "the change was modified elsewhere (...)", so the next
// write goes out with a current ID. A failure of the re-reads returns
// `refusal` with the counter unchanged.
[[nodiscard]] boost::asio::awaitable<Result<vcs::ApplyOpsResponse, Status>> recover_stale_op_id(
    VcsClient client, ChangeId change, std::vector<vcs::Op> ops, std::uint64_t sent,
    std::optional<std::uint64_t> unanswered, Status refusal);

}  // namespace vorn::sdk
