/*
 * Decides which gRPC statuses and REST errors the retry loops retry, and logs the WARN event
 * before each retry; retry.hpp combines these into kGrpcRetry and kRestRetry. It also derives the
 * time bounds of one call from the current trace CallClock. call_deadline computes when the call
 * ends, last_retry gives the last instant a retry may begin, and grant_call_bytes extends the call
 * for data it moves. Several status checks match message prefixes, so the texts in retry.hpp and
 * the code that produces those messages must stay in step.
 */
#include "sdk/client/retry.hpp"

#include <algorithm>

#include "platform/trace/trace.hpp"
#include "sdk/client/internal/duration_debug.hpp"

namespace vorn::sdk {

using std::chrono::nanoseconds;

void RetryConfig::debug_fmt(platform::debug::DebugWriter& w) const {
  // An absent budget stays absent, so the debug text shows no duration for it.
  std::optional<DurationDebug> max_elapsed;
  if (max_elapsed_time) max_elapsed = DurationDebug{*max_elapsed_time};
  w.debug_struct("RetryConfig")
      .field("initial_interval", DurationDebug{initial_interval})
      .field("max_interval", DurationDebug{max_interval})
      .field("multiplier", multiplier)
      .field("max_elapsed_time", max_elapsed)
      .field("randomization_factor", randomization_factor)
      .finish();
}

bool is_transient_status(const Status& status) {
  const auto code = static_cast<unsigned>(status.code);
  // The mask has bits 4, 8, 13 and 14 set, the codes listed in retry.hpp, and code <= 14 keeps the
  // shift in range. For example, code 14 shifts the mask down to 1 (retried), while code 5 leaves
  // an even value (final).
  return code <= 14 && ((0x6110u >> code) & 1u) != 0;
}

bool is_silence(const Status& status) {
  // Recognised only by message text, so changing those texts where they are produced turns these
  // failures back into retried ones.
  return status.code == Status::Code::DeadlineExceeded &&
         (status.message.starts_with(kNoAnswer) ||
          (status.message.starts_with("the VCS service's ") &&
           (status.message.find(" stream sent nothing for ") != std::string::npos ||
            status.message.find(" stream did not end within ") != std::string::npos)));
}

bool is_unsent(const Status& status) {
  return status.code == Status::Code::DeadlineExceeded && status.message.starts_with(kCallSpent);
}

bool is_retried_grpc_status(const Status& status) {
  // A transient code is retried unless one of these reasons to stop within the same call applies.
  return is_transient_status(status) && !status.unreadable_reply && !is_silence(status) && !is_unsent(status) &&
         !(status.code == Status::Code::Unavailable && status.message.starts_with(kUnreachable));
}

std::optional<std::chrono::steady_clock::time_point> call_deadline(const std::optional<nanoseconds>& budget,
                                                                   const CallLimits& limits) {
  if (!budget) return std::nullopt;
  const std::shared_ptr<platform::trace::CallClock> call = platform::trace::current_call();
  if (!call) return std::nullopt;
  // For example, a call begun at t with a 30 s budget, the default 20 s attempt limit and 2 s
  // granted ends at t + 52 s.
  return call->began + *budget + limits.unary_attempt + call->granted();
}

std::optional<std::chrono::steady_clock::time_point> last_retry(
    std::optional<std::chrono::steady_clock::time_point> deadline, const CallLimits& limits) {
  if (!deadline) return std::nullopt;
  // With the default 20 s attempt limit an eighth is 2.5 s, so the one-second cap applies; with a
  // 4 s limit the margin is 0.5 s.
  return *deadline - std::min<nanoseconds>(std::chrono::seconds(1), limits.unary_attempt / 8);
}

void grant_call_bytes(std::uint64_t bytes, const CallLimits& limits) {
  // Outside a call current_call yields null and nothing is granted.
  if (const auto call = platform::trace::current_call()) call->grant(limits.transfer_time(bytes));
}

// Any variant not tested below is final.
bool is_transient_rest_error(const RestError& error) {
  const auto& v = error.variant();
  if (const auto* e = std::get_if<RestError::ClientError>(&v)) return e->status == 429;
  if (const auto* e = std::get_if<RestError::ServerError>(&v)) {
    return e->status == 502 || e->status == 503 || e->status == 504;
  }
  // Rate limits and gateway failures are transient whether or not the
  // operation documents the status.
  if (const auto* e = std::get_if<RestError::UnexpectedResponse>(&v)) {
    return e->status == 429 || e->status == 502 || e->status == 503 || e->status == 504;
  }
  if (const auto* e = std::get_if<RestError::Client>(&v)) {
    return e->error.kind == RestClientError::Kind::Timeout || e->error.kind == RestClientError::Kind::Connect;
  }
  return false;
}

namespace detail {

void warn_grpc_retry(const Status& status, nanoseconds delay) {
  using namespace platform::trace;
  // Returning early avoids building the fields when WARN events are off.
  if (!enabled(Level::Warn)) return;
  event(Level::Warn, kRetryTarget, "retrying gRPC call after transient error",
        {Field{"grpc_code", DisplayValue{std::string(code_description(status.code))}},
         debug_field("retry_after", DurationDebug{delay})});
}

void warn_rest_retry(const RestError& error, nanoseconds delay) {
  using namespace platform::trace;
  if (!enabled(Level::Warn)) return;
  event(Level::Warn, kRetryTarget, "retrying REST call after transient error",
        {debug_field("error", error), debug_field("retry_after", DurationDebug{delay})});
}

}  // namespace detail
}  // namespace vorn::sdk
