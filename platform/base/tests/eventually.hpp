// Test helper: polls `pred` on the calling thread every millisecond until it
// holds or `bound` passes; returns whether it held. For conditions another
// thread makes true, where the test has nothing to wait on directly.
//
// Example:
//   EXPECT_TRUE(eventually([&] { return wal->state(6)->flush_waiters == 1; }));
#pragma once

#include <chrono>
#include <thread>

namespace vorn::platform::testing {

inline constexpr std::chrono::seconds kEventuallyBound{60};

template <class Pred>
[[nodiscard]] bool eventually(Pred pred, std::chrono::steady_clock::duration bound = kEventuallyBound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace vorn::platform::testing
