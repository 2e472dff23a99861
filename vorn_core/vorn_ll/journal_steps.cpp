// The steps the write journal's parts share (journal_steps.hpp).
#include "vorn_core/vorn_ll/journal_steps.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/rt/retry.hpp"
#include "sdk/client/retry.hpp"
#include "vorn_core/vorn_data/retried_out.hpp"

namespace vorn::core::journal_steps {

namespace asio = boost::asio;
namespace rt = platform::rt;

// Walks from the error to its Sdk failure and on to that failure's vcs source, giving nullptr at
// the first step that is missing, for example a non-Sdk error or an Sdk failure with no vcs
// source.
const sdk::Status* vcs_status(const LlError& e) {
  const auto* data = e.get_if<DataError>();
  const auto* failure = data != nullptr ? data->get_if<DataError::Sdk>() : nullptr;
  const auto* vcs = failure != nullptr ? failure->source.vcs() : nullptr;
  return vcs != nullptr ? &vcs->status() : nullptr;
}

// A failure that is not an Sdk failure is never counted as held, so under_retry_rule tries it
// again.
bool may_be_held(const LlError& e) {
  const auto* data = e.get_if<DataError>();
  const auto* failure = data != nullptr ? data->get_if<DataError::Sdk>() : nullptr;
  if (failure == nullptr) return false;
  const sdk::Status* status = vcs_status(e);
  return retried_out(*failure) || (status != nullptr && sdk::is_unconfirmed(*status));
}

// The classifier is true for a failure that may_be_held rejects, so such a failure may get up to
// three tries in all, while an unconfirmed or retried-out one ends the retry at its first
// occurrence.
asio::awaitable<Result<void, LlError>> under_retry_rule(Step step) {
  constexpr rt::RetrySchedule kThreeTries{.tries = 3};
  const rt::RetryClassifier<LlError> not_held{[](const LlError& e) { return !may_be_held(e); }};
  co_return co_await rt::retry(kThreeTries, not_held, std::move(step));
}

// The step sets `commit` only when the store succeeds, and `commit` is read only after the retry
// returned success, so it holds the commit of the try that succeeded.
asio::awaitable<Result<sdk::CommitId, LlError>> store_retried(ChangeWrite& w) {
  std::optional<sdk::CommitId> commit;
  const Step store = [&w, &commit]() -> asio::awaitable<Result<void, LlError>> {
    auto stored = co_await w.store();
    if (!stored) co_return Err(LlError(std::move(stored).error()));
    commit = *stored;
    co_return Result<void, LlError>{};
  };
  VORN_CO_TRY_VOID(co_await under_retry_rule(store));
  co_return *commit;
}

// A repository without a state falls back to the client's default unary attempt limit.
std::chrono::nanoseconds call_limit_of(const VornData& data, const std::string& org, const std::string& repo) {
  auto state = data.repo_state(org, repo);
  return state ? state->backend->call_limit() : sdk::CallLimits{}.unary_attempt;
}

// The op ID is set even when the reply names no commit, so a following undoing expects the
// change's latest operation either way.
asio::awaitable<Result<std::optional<sdk::CommitId>, LlError>> read_change_commit(ChangeWrite& w) {
  const std::shared_ptr<Backend> backend = w.handle.backend();
  auto reading = read_change_record(backend, w.change_id);
  auto details = co_await std::move(reading);
  if (!details) co_return Err(LlError(DataError(std::move(details).error())));
  backend->set_last_op_id(details->last_op_id);
  co_return details->commit;
}

asio::awaitable<Result<void, LlError>> read_change(ChangeWrite& w) {
  VORN_CO_TRY_VOID(co_await read_change_commit(w));
  co_return Result<void, LlError>{};
}

// target<Read> matches only a plain function pointer of exactly this type, so a lambda or bound
// call that wraps read_change is not recognised.
bool reads_change(const std::function<asio::awaitable<Result<void, LlError>>(ChangeWrite&)>& undo) {
  using Read = asio::awaitable<Result<void, LlError>> (*)(ChangeWrite&);
  const Read* read = undo.target<Read>();
  return read != nullptr && *read == &read_change;
}

// Unavailable, under the "settle" context for "org/repo".
LlError not_settled(const std::string& org, const std::string& repo, std::string_view why) {
  sdk::Status status(
      sdk::Status::Code::Unavailable,
      fmt::format("an earlier write to this change is not settled yet ({}); this write was not sent", why));
  return LlError(DataError(DataError::Sdk{SdkContext{"settle", org + "/" + repo}, sdk::SdkError(std::move(status))}));
}

}  // namespace vorn::core::journal_steps
