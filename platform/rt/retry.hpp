// Retrying: the schedule of pauses between the attempts at an operation,
// the state of one operation's attempts, and the loop that runs them.
//
// `RetrySchedule` is a plain value: the first pause, its growth up to a cap,
// its randomisation, and what ends the attempts (a time budget counted from
// the first attempt, a number of attempts). A `RetryState` follows one
// operation through a schedule and is never shared. `retry` and
// `RetryState::pause` complete on the awaiting coroutine's executor, hold
// nothing between attempts but their own state, and end in the pause when
// the task is cancelled.
//
// Example:
//   constexpr RetrySchedule kWindow{.first = 50ms, .cap = 1s, .budget = 10s};
//   auto r = co_await retry(kWindow, RetryClassifier<Error>{&is_transient}, std::move(attempt));
//   RetryState pauses(RetrySchedule{.first = 200ms, .cap = 5s});
//   while (co_await pauses.pause()) { if (try_once()) break; }
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace vorn::platform::rt {

struct RetrySchedule {
  // The first pause. Zero: no pauses, the attempts follow one another at once.
  std::chrono::nanoseconds first{0};
  // Each pause is the previous one times `growth`, up to `cap`.
  double growth = 2.0;
  std::chrono::nanoseconds cap = std::chrono::nanoseconds::max();
  // Each pause is drawn from [p - f*p, p + f*p] around its interval p.
  double randomization = 0;
  // No pause that would end past this time since the start; none: no limit.
  std::optional<std::chrono::nanoseconds> budget = std::nullopt;
  // Attempts in all; none: no limit.
  std::optional<std::uint32_t> tries = std::nullopt;
  // No pause that would end past this instant (on `RetryEnv::now`'s clock),
  // whatever the budget: the end of the call the attempts work for.
  std::optional<std::chrono::steady_clock::time_point> until = std::nullopt;

  // The interval after `current`: `cap` once `current` times `growth` would
  // reach it.
  [[nodiscard]] std::chrono::nanoseconds grown(std::chrono::nanoseconds current) const;
  // The interval of the `n`th pause (from 1), not randomised: `first` grown
  // n - 1 times.
  [[nodiscard]] std::chrono::nanoseconds interval(std::uint32_t n) const;
};

// The clock, random source and sleep behind the pauses; tests replace them.
// Every member must be callable from any thread.
struct RetryEnv {
  // A monotonic clock.
  std::function<std::chrono::steady_clock::time_point()> now;
  // A uniformly distributed 64-bit number.
  std::function<std::uint64_t()> random64;
  // Waits `delay` on the awaiting coroutine's executor; false when the wait
  // was cancelled.
  std::function<boost::asio::awaitable<bool>(std::chrono::nanoseconds)> sleep;

  // steady_clock, a per-thread pseudo-random generator, a timer.
  static RetryEnv system();
};

class RetryState {
 public:
  // The start time is `env.now()` at construction.
  explicit RetryState(const RetrySchedule& schedule, RetryEnv env = RetryEnv::system());

  // The pause before the next attempt, or nullopt to give up: when the
  // attempts are all used, the budget is already spent, or the pause would
  // end past it. Grows the interval on every call that gets that far.
  [[nodiscard]] std::optional<std::chrono::nanoseconds> next_delay();

  // Waits `delay` (a zero one at once); false when the wait was cancelled.
  [[nodiscard]] boost::asio::awaitable<bool> wait(std::chrono::nanoseconds delay);

  // The next pause: false when the schedule gives up or the wait was
  // cancelled.
  [[nodiscard]] boost::asio::awaitable<bool> pause();

  std::chrono::nanoseconds current_interval() const { return current_interval_; }
  const RetryEnv& env() const { return env_; }

 private:
  RetrySchedule schedule_;
  std::chrono::nanoseconds current_interval_;
  std::uint32_t pauses_ = 0;
  std::chrono::steady_clock::time_point start_time_;
  RetryEnv env_;
};

// What the loop needs to know about its failures: which are tried again,
// and what to say before the pause that precedes it (none: nothing).
template <class E>
struct RetryClassifier {
  bool (*retried)(const E&);
  void (*on_retry)(const E&, std::chrono::nanoseconds delay) = nullptr;
};

// The result type of an attempt: () -> awaitable<Result<T, E>>.
template <class Attempt>
using AttemptResult = typename std::invoke_result_t<Attempt&>::value_type;

// Runs `attempt` (callable again and again, each run building its request
// anew) until it succeeds, fails with an error `classifier` does not retry,
// or the schedule gives up; returns the success or the last failure
// unchanged.
template <class E, class Attempt>
boost::asio::awaitable<AttemptResult<Attempt>> retry(RetrySchedule schedule, RetryClassifier<E> classifier,
                                                     Attempt attempt, RetryEnv env = RetryEnv::system()) {
  RetryState state(schedule, std::move(env));
  while (true) {
    auto result = co_await attempt();
    if (result.has_value()) co_return result;
    const E& failure = result.error();
    if (!classifier.retried(failure)) co_return result;
    auto delay = state.next_delay();
    if (!delay) co_return result;
    if (classifier.on_retry != nullptr) classifier.on_retry(failure, *delay);
    if (!co_await state.wait(*delay)) co_return result;
  }
}

}  // namespace vorn::platform::rt
