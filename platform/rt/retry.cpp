/*
 * Turns a RetrySchedule into actual pauses through a RetryEnv. grown multiplies an interval by
 * growth and saturates at cap. next_delay checks the tries, budget and until limits, draws a
 * randomised delay around the current interval, then grows the interval and counts the pause.
 * pause chains next_delay into wait, and wait sleeps through the environment's sleep. The system
 * environment pairs steady_clock with a per-thread 64-bit Mersenne Twister and a timer sleep.
 */
#include "platform/rt/retry.hpp"

#include <limits>
#include <random>

#include "platform/rt/time.hpp"

namespace vorn::platform::rt {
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
  // Seconds and the sub-second part are taken apart and then rebuilt in integers: v = 2.5e9 gives
  // secs 2 and nanos 500000000.
  const std::uint64_t secs = to_u64(v / 1e9);
  const std::uint64_t nanos = to_u64(v) % 1'000'000'000u;
  // One second below the int64 limit, so secs * 10^9 plus nanos (under 10^9) cannot overflow.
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
  co_await sleep(delay);
  co_return true;
}

}  // namespace

nanoseconds RetrySchedule::grown(nanoseconds current) const {
  const double c = static_cast<double>(current.count());
  // Compares against cap / growth so the product is never formed past cap: with growth 2 and cap
  // 1s, 400ms becomes 800ms, and 800ms (at least 500ms) becomes cap.
  return c >= static_cast<double>(cap.count()) / growth ? cap : duration_from_nanos(c * growth);
}

nanoseconds RetrySchedule::interval(std::uint32_t n) const {
  nanoseconds current = first;
  // Once cap is reached, grown keeps returning cap, so the loop can stop early.
  for (std::uint32_t i = 1; i < n && current < cap; ++i) current = grown(current);
  return current;
}

RetryEnv RetryEnv::system() {
  return RetryEnv{
      [] { return std::chrono::steady_clock::now(); },
      &thread_random64,
      &timer_sleep,
  };
}

RetryState::RetryState(const RetrySchedule& schedule, RetryEnv env)
    : schedule_(schedule), current_interval_(schedule.first), start_time_(env.now()), env_(std::move(env)) {}

std::optional<nanoseconds> RetryState::next_delay() {
  // Pauses fall between attempts: with tries 3, the calls made at pauses_ 0 and 1 pass, and the
  // third gives up.
  if (schedule_.tries && pauses_ + 1 >= *schedule_.tries) return std::nullopt;
  const auto now = env_.now();
  const nanoseconds elapsed = now > start_time_ ? std::chrono::duration_cast<nanoseconds>(now - start_time_)
                                                : nanoseconds(0);
  const std::optional<nanoseconds>& budget = schedule_.budget;
  if (budget && elapsed > *budget) return std::nullopt;
  if (schedule_.until && now >= *schedule_.until) return std::nullopt;

  // The top 53 bits times 2^-53 give r uniform in [0, 1).
  const double r = static_cast<double>(env_.random64() >> 11) * 0x1.0p-53;
  const double c = static_cast<double>(current_interval_.count());
  const double rf = schedule_.randomization;
  const double low = c - rf * c;
  const double high = c + rf * c;
  // For c = 1e8 and rf 0.5 the result lies in [5e7, 1.5e8 + 1) before truncation; the +1 lets high
  // itself be reached.
  const nanoseconds delay = duration_from_nanos(low + r * (high - low + 1));

  current_interval_ = schedule_.grown(current_interval_);
  ++pauses_;

  if (schedule_.until && delay > *schedule_.until - now) return std::nullopt;
  if (!budget) return delay;
  // Compared without overflow: elapsed + delay > budget.
  if (delay > *budget - elapsed) return std::nullopt;
  return delay;
}

asio::awaitable<bool> RetryState::wait(nanoseconds delay) {
  // A zero or negative delay never calls env sleep, so it does not suspend.
  if (delay <= nanoseconds(0)) co_return true;
  co_return co_await env_.sleep(delay);
}

asio::awaitable<bool> RetryState::pause() {
  const std::optional<nanoseconds> delay = next_delay();
  if (!delay) co_return false;
  co_return co_await wait(*delay);
}

}  // namespace vorn::platform::rt
