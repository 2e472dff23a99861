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

#include "sdk/client/vcs_client.hpp"
#include "sdk/status.hpp"
#include "vorn/vcs.pb.h"

namespace vorn::sdk {

// What the change shows about an ApplyOps call that was refused as stale
// or whose answer was lost.
struct StaleRecovery {
  enum class Kind {
    // The ops are in the change: `reply` is the answer that was lost (rebuilt).
    kApplied,
    // Another writer worked elsewhere in the change: send the ops again, with
    // the counter's new value.
    kRebase,
    // `status` is final: the ABORTED "the change was modified elsewhere (...)"
    // of a real conflict, or the refusal itself when the service is where
    // the attempt said (it had another cause). Nothing was applied.
    kRefused,
    // The reads that would tell failed (`status`, the last of them).
    kUnknown,
  };
  Kind kind;
  std::optional<vcs::ApplyOpsResponse> reply;
  Status status;
};

// REQUIRES: `refusal` is the failure of an ApplyOps call of `ops` on `change`
// whose latest attempt sent `sent` as its expected_last_op_id: ABORTED (a
// stale counter), or a transient failure after `unanswered`, the
// expected_last_op_id of an attempt of the same call that ended without an
// answer.
//
// `seen`: the commit this client saw at `sent` (SeenCommits), if any, looked
// up when `sent` went out.
//
// Re-reads the change (GetChange). When the service is where `sent` said,
// or does not hold the change, returns kRefused with `refusal`. Otherwise the change is snapshotted at its
// current ID (recorded as seen), and the counter moves to that ID (unless it
// moved meanwhile). Then: kApplied when an unanswered attempt's result shows
// at every path the ops touch; kRebase when every such path holds what it
// held in `seen`; else kRefused as modified elsewhere.
// Makes no request, or stops making them, once the service is found silent
// (kUnknown with the silence).
[[nodiscard]] boost::asio::awaitable<StaleRecovery> recover_stale_op_id(VcsClient client, ChangeId change,
                                                                       std::vector<vcs::Op> ops, std::uint64_t sent,
                                                                       std::optional<CommitId> seen,
                                                                       std::optional<std::uint64_t> unanswered,
                                                                       Status refusal);

}  // namespace vorn::sdk
