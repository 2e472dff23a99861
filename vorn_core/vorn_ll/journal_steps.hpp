// The steps the write journal's parts share (write_journal.hpp): how a
// failure reads (what the service may hold of it, what the service did), the
// journal's one retry rule and the snapshot under it, the reading of a
// change before its undoings, a call's limit, and the refusal of a write
// sent behind writes not settled yet. Internal to the journal's sources.
//
// Free functions without state; safe on any thread. Coroutines complete on
// the awaiting coroutine's executor.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"
#include "sdk/status.hpp"
#include "vorn_core/errors/ll_error.hpp"
#include "vorn_core/vorn_data/vorn_data.hpp"
#include "vorn_core/vorn_data/write_handle.hpp"

namespace vorn::core::journal_steps {

// The status the service (or the client in its name) gave the failed call.
const sdk::Status* vcs_status(const LlError& e);

// The service may hold what the failed call sent: its answer was lost and
// the checks after it could not tell, or it went on failing in a way that
// may follow an applied call until the client's budget ended. Either way the
// client already asked for as long as its budget allowed.
bool may_be_held(const LlError& e);

// The one retry rule of the journal: three tries, none after a failure the
// client already retried until its budget ended.
using Step = std::function<boost::asio::awaitable<Result<void, LlError>>()>;
[[nodiscard]] boost::asio::awaitable<Result<void, LlError>> under_retry_rule(Step step);

// The snapshot of the write's change, under the retry rule: its commit.
[[nodiscard]] boost::asio::awaitable<Result<sdk::CommitId, LlError>> store_retried(ChangeWrite& w);

// How long a call of the repository's backend may go unanswered; the
// client's default for a repository without a state.
std::chrono::nanoseconds call_limit_of(const VornData& data, const std::string& org, const std::string& repo);

// Reads the change and takes its operation ID as this write's own: after
// a reply lost, the service may have applied ops this instance never saw
// answered, and the undoing that follows is meant to go on top of them.
[[nodiscard]] boost::asio::awaitable<Result<void, LlError>> read_change(ChangeWrite& w);
// `read_change`, giving the change's current commit (none when the reply
// names none).
[[nodiscard]] boost::asio::awaitable<Result<std::optional<sdk::CommitId>, LlError>> read_change_commit(ChangeWrite& w);
// True when `undo` is `read_change` itself.
bool reads_change(const std::function<boost::asio::awaitable<Result<void, LlError>>(ChangeWrite&)>& undo);

// Sdk "an earlier write to this change is not settled yet (`why`); this
// write was not sent", for `org`/`repo`.
LlError not_settled(const std::string& org, const std::string& repo, std::string_view why);

}  // namespace vorn::core::journal_steps
