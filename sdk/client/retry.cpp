#include "sdk/client/retry.hpp"


#include <cmath>
#include <limits>
#include <random>

#include "platform/rt/time.hpp"
#include "platform/trace/trace.hpp"
#include "sdk/client/internal/duration_debug.hpp"

namespace vorn::sdk {
namespace {

namespace asio = boost::asio;
using std::chrono::nanoseconds;

// A nanosecond count held in a double, as a duration: whole seconds are the
// value divided by 10^9, truncated; the nanosecond part is the value
// truncated, modulo 10^9. Out-of-range values saturate.
nanoseconds duration_from_nanos(double v) {
  auto to_u64 = [](double x) -> std::uint64_t {
    if (!(x > 0)) return 0;  // also NaN
    if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(x);
  };
  const std::uint64_t secs = to_u64(v / 1e9);
  const std::uint64_t nanos = to_u64(v) % 1'000'000'000u;
  constexpr std::uint64_t kMaxSecs =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1'000'000'000u - 1;
  if (secs > kMaxSecs) return nanoseconds::max();
  return nanoseconds(static_cast<std::int64_t>(secs * 1'000'000'000u + nanos));
}

std::uint64_t thread_random64() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen();
}

// An aborted task stops inside the sleep.
asio::awaitable<bool> timer_sleep(nanoseconds delay) {
  co_await platform::rt::sleep(delay);
  co_return true;
}

}  // namespace

void RetryConfig::debug_fmt(platform::debug::DebugWriter& w) const {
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

RetryEnv RetryEnv::system() {
  return RetryEnv{
      [] { return std::chrono::steady_clock::now(); },
      &thread_random64,
      &timer_sleep,
  };
}

RetryState::RetryState(const RetryConfig& config, RetryEnv env)
    : current_interval_(config.initial_interval),
      initial_interval_(config.initial_interval),
      randomization_factor_(config.randomization_factor),
      multiplier_(config.multiplier),
      max_interval_(config.max_interval),
      max_elapsed_time_(config.max_elapsed_time),
      start_time_(env.now()),
      env_(std::move(env)) {}

std::optional<nanoseconds> RetryState::next_delay() {
  const auto now = env_.now();
  const nanoseconds elapsed = now > start_time_ ? std::chrono::duration_cast<nanoseconds>(now - start_time_)
                                                : nanoseconds(0);
  if (max_elapsed_time_ && elapsed > *max_elapsed_time_) return std::nullopt;

  const double r = static_cast<double>(env_.random64() >> 11) * 0x1.0p-53;
  const double c = static_cast<double>(current_interval_.count());
  const double rf = randomization_factor_;
  const double low = c - rf * c;
  const double high = c + rf * c;
  const nanoseconds delay = duration_from_nanos(low + r * (high - low + 1));

  const double max_ns = static_cast<double>(max_interval_.count());
  current_interval_ = c >= max_ns / multiplier_ ? max_interval_ : duration_from_nanos(c * multiplier_);

  if (!max_elapsed_time_) return delay;
  // Compared without overflow: elapsed + delay > budget.
  if (delay > *max_elapsed_time_ - elapsed) return std::nullopt;
  return delay;
}

bool is_transient_status(const Status& status) {
  const auto code = static_cast<unsigned>(status.code);
  return code <= 14 && ((0x6110u >> code) & 1u) != 0;
}

bool is_silence(const Status& status) {
  return status.code == Status::Code::DeadlineExceeded &&
         (status.message.starts_with(kNoAnswer) ||
          (status.message.starts_with("the VCS service's ") &&
           status.message.find(" stream sent nothing for ") != std::string::npos));
}

bool is_retried_grpc_status(const Status& status) {
  return is_transient_status(status) && !is_silence(status) &&
         !(status.code == Status::Code::Unavailable && status.message.starts_with(kUnreachable));
}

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
