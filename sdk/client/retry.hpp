// The retry policy of every VCS and REST call: transient failures are retried
// after an exponentially growing, randomised delay until a time budget,
// counted from the start of the operation, is spent.
//
// `RetryConfig` is a plain value; a `RetryState` belongs to one operation
// (one page request of a listing) and is never shared. The loops are
// coroutines that complete on the caller's executor; they hold nothing
// between attempts but their own state, and end at the next await point
// when the task is cancelled (returning the last failure).
//
// Example:
//   auto attempt = [&]() -> awaitable<Result<Reply, Status>> { ... };
//   Result<Reply, Status> r = co_await retry_grpc_call(config, std::move(attempt));
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/base/result.hpp"
#include "platform/debug/debug.hpp"
#include "platform/rt/retry.hpp"
#include "sdk/errors.hpp"
#include "sdk/status.hpp"

namespace vorn::sdk {

inline constexpr const char* kRetryTarget = "vorn_dev::client::retry";

struct RetryConfig {
  std::chrono::nanoseconds initial_interval = std::chrono::milliseconds(100);
  std::chrono::nanoseconds max_interval = std::chrono::seconds(10);
  double multiplier = 2.0;
  // Absent: transient failures are retried without end.
  std::optional<std::chrono::nanoseconds> max_elapsed_time = std::chrono::seconds(30);
  double randomization_factor = 0.25;

  // "RetryConfig { initial_interval: 100ms, max_interval: 10s, multiplier: 2.0,
  //  max_elapsed_time: Some(30s), randomization_factor: 0.25 }"
  void debug_fmt(platform::debug::DebugWriter& w) const;
  friend bool operator==(const RetryConfig&, const RetryConfig&) = default;

  // The policy as a schedule of pauses.
  // `until`: the end of the call the attempts work for (see call_deadline).
  platform::rt::RetrySchedule schedule(
      std::optional<std::chrono::steady_clock::time_point> until = std::nullopt) const {
    return platform::rt::RetrySchedule{initial_interval, multiplier,  max_interval, randomization_factor,
                                       max_elapsed_time, std::nullopt, until};
  }
};

// Time limits of single attempts, so that a call to a service that stopped
// answering always ends (with a transient failure the retry policy then
// retries within its budget). Not part of `RetryConfig`: its texts are fixed.
struct CallLimits {
  // Deadline of one unary gRPC attempt (DEADLINE_EXCEEDED when it passes),
  // plus the time the request's bytes take at `upload_floor` bytes a second:
  // a unary call reports no progress, so a large upload on a slow link would
  // otherwise never finish within a fixed limit and be sent again each retry.
  std::chrono::nanoseconds unary_attempt = std::chrono::seconds(20);
  std::uint64_t upload_floor = 128 * 1024;
  // Longest wait for the next message of a server stream.
  std::chrono::nanoseconds stream_idle = std::chrono::seconds(20);
  // One REST exchange, connection included, and its connection alone.
  std::chrono::nanoseconds rest_attempt = std::chrono::seconds(30);
  std::chrono::nanoseconds rest_connect = std::chrono::seconds(10);
  friend bool operator==(const CallLimits&, const CallLimits&) = default;

  // The deadline of a unary attempt that sends `request_bytes`.
  std::chrono::nanoseconds unary_limit(std::uint64_t request_bytes) const {
    return unary_attempt + transfer_time(request_bytes);
  }
  // The time `bytes` take at `upload_floor` bytes a second, in whole
  // milliseconds (so that texts stay short); zero without a floor.
  std::chrono::milliseconds transfer_time(std::uint64_t bytes) const {
    if (upload_floor == 0) return std::chrono::milliseconds(0);
    const double seconds = static_cast<double>(bytes) / static_cast<double>(upload_floor);
    // Past about eleven days the bound means nothing more (and sums of
    // such times stay far from overflowing a time point).
    if (seconds > 1e6) return std::chrono::milliseconds(1'000'000'000LL);
    return std::chrono::floor<std::chrono::milliseconds>(std::chrono::duration<double>(seconds));
  }
};

// The bound on one call of the module (platform::trace::CallClock), counted
// from the call's start across all its steps: one retry budget, plus one
// attempt's limit, plus the time the bytes granted to the call take at the
// upload floor. Whatever the service answers, each step gives up by then.
// None outside a call, or with an unbounded budget.
[[nodiscard]] std::optional<std::chrono::steady_clock::time_point> call_deadline(
    const std::optional<std::chrono::nanoseconds>& budget, const CallLimits& limits);

// Grants the current call (if any) the time `bytes` take at the upload
// floor: once per step that moves them (an upload, a blob read).
void grant_call_bytes(std::uint64_t bytes, const CallLimits& limits);

// The last instant a retry may begin in a call that ends at `deadline`: an
// eighth of an attempt's limit (at most a second) before it, so that a
// service that keeps failing ends the call with its own last answer, not
// with an attempt cut too short to be answered.
[[nodiscard]] std::optional<std::chrono::steady_clock::time_point> last_retry(
    std::optional<std::chrono::steady_clock::time_point> deadline, const CallLimits& limits);

// The clock, random source and sleep behind the policy; tests replace them.
using RetryEnv = platform::rt::RetryEnv;
using platform::rt::RetryClassifier;

// One operation's state under the client's policy.
class RetryState : public platform::rt::RetryState {
 public:
  explicit RetryState(const RetryConfig& config, RetryEnv env = RetryEnv::system(),
                      std::optional<std::chrono::steady_clock::time_point> until = std::nullopt)
      : platform::rt::RetryState(config.schedule(until), std::move(env)) {}
};

// Codes 4 DEADLINE_EXCEEDED, 8 RESOURCE_EXHAUSTED, 13 INTERNAL and 14
// UNAVAILABLE; every other code is final.
[[nodiscard]] bool is_transient_status(const Status& status);

// The start of the message of a call the service left without an answer for
// a whole limit of `CallLimits` (its process stopped, its connection open).
inline constexpr std::string_view kNoAnswer = "no answer from the VCS service";

// The start of the message of a call that found no connection to the
// service for a whole limit (refused, a handshake that never completes, TLS
// refused): its request never left, and it is not retried.
inline constexpr std::string_view kUnreachable = "could not connect to the VCS service";

// The start of the message of a call whose reply is larger than this client
// accepts (gRPC's receive limit, 4 MiB): it is not asked for again.
inline constexpr std::string_view kReplyTo = "the VCS service's reply to";

// The start of the message of a call whose time was spent before its
// request went out: nothing of it reached the service.
inline constexpr std::string_view kCallSpent = "the call's time limit was spent before";

// True for the failure of a unary call that got no answer within its limit,
// or of a stream that sent nothing for its idle limit or did not end
// within the call's bound (slower than the upload floor).
[[nodiscard]] bool is_silence(const Status& status);

// True for the failure of a request never sent: the call's bound was spent.
[[nodiscard]] bool is_unsent(const Status& status);

// Retried by the gRPC loop: transient, and not a silence, a connection that
// failed for a whole limit, a reply this client could not read, nor a
// request the call's bound left unsent. A service that left one attempt
// unanswered (or unconnected) for a whole limit is not asked again within
// the same call, so that every call settles within about one limit.
[[nodiscard]] bool is_retried_grpc_status(const Status& status);

// ClientError 429, ServerError 502/503/504, UnexpectedResponse with one of
// those statuses, and Client errors that are a time-out or a failed
// connection; everything else is final.
[[nodiscard]] bool is_transient_rest_error(const RestError& error);

namespace detail {
// The WARN events of the two loops, in the current span.
void warn_grpc_retry(const Status& status, std::chrono::nanoseconds delay);
void warn_rest_retry(const RestError& error, std::chrono::nanoseconds delay);
}  // namespace detail

// What the two loops retry, and the WARN event logged before a retry.
inline constexpr RetryClassifier<Status> kGrpcRetry{&is_retried_grpc_status, &detail::warn_grpc_retry};
inline constexpr RetryClassifier<RestError> kRestRetry{&is_transient_rest_error, &detail::warn_rest_retry};

// The loop for VCS calls: `attempt`: () -> awaitable<Result<T, Status>>.
// `until`: the end of the call (call_deadline); no pause ends past it.
template <class Attempt>
boost::asio::awaitable<platform::rt::AttemptResult<Attempt>> retry_grpc_call(
    RetryConfig config, Attempt attempt, RetryEnv env = RetryEnv::system(),
    std::optional<std::chrono::steady_clock::time_point> until = std::nullopt) {
  return platform::rt::retry(config.schedule(until), kGrpcRetry, std::move(attempt), std::move(env));
}

// The loop for REST operations: `attempt`: () -> awaitable<Result<T, RestError>>.
// `until`: as for retry_grpc_call.
template <class Attempt>
boost::asio::awaitable<platform::rt::AttemptResult<Attempt>> retry_rest_call(
    RetryConfig config, Attempt attempt, RetryEnv env = RetryEnv::system(),
    std::optional<std::chrono::steady_clock::time_point> until = std::nullopt) {
  return platform::rt::retry(config.schedule(until), kRestRetry, std::move(attempt), std::move(env));
}

}  // namespace vorn::sdk
