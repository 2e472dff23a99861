/*
 * Keeps the thread start hook in an atomic function pointer; run_thread_start_hook calls it only
 * when one is set.
 */
#include "platform/rt/thread_start.hpp"

#include <atomic>

namespace vorn::platform::rt {
namespace {
std::atomic<ThreadStartHook> g_hook{nullptr};
}  // namespace

void set_thread_start_hook(ThreadStartHook hook) noexcept { g_hook.store(hook, std::memory_order_release); }

void run_thread_start_hook() noexcept {
  if (ThreadStartHook hook = g_hook.load(std::memory_order_acquire)) hook();
}

}  // namespace vorn::platform::rt
