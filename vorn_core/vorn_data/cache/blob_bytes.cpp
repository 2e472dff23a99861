#include "vorn_core/vorn_data/cache/blob_bytes.hpp"

#include <sys/mman.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>

#include "platform/rt/blocking.hpp"

namespace vorn::core {

void* own_mapping_allocate(std::size_t bytes) {
  if (bytes < kOwnMappingBytes) return ::operator new(bytes);
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void own_mapping_deallocate(void* p, std::size_t bytes) noexcept {
  if (bytes < kOwnMappingBytes)
    ::operator delete(p, bytes);
  else
    ::munmap(p, bytes);
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr Clock::duration kQuiet = std::chrono::milliseconds(50);
constexpr Clock::duration kLongest = std::chrono::seconds(1);

std::atomic<Clock::rep> g_last_call{0};  // time of the latest call
std::atomic<bool> g_armed{false};        // a trim is waiting or running
std::atomic<std::uint64_t> g_trims{0};

Clock::rep now_ticks() { return Clock::now().time_since_epoch().count(); }

void trim_heap() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
  g_trims.fetch_add(1, std::memory_order_relaxed);
}

// Waits on the blocking pool until the calls have paused (or `since` is a
// second past), trims there, then re-arms when a call came meanwhile.
void wait_then_trim(Clock::time_point since) {
  const Clock::time_point last{Clock::duration(g_last_call.load(std::memory_order_acquire))};
  const Clock::time_point due = std::min(last + kQuiet, since + kLongest);
  if (Clock::now() < due) {
    platform::rt::run_blocking_at(due, [since] { wait_then_trim(since); });
    return;
  }
  const Clock::rep started = now_ticks();
  trim_heap();
  g_armed.store(false, std::memory_order_release);
  // A call that came during the trim saw the trimmer armed and left it to us.
  if (g_last_call.load(std::memory_order_acquire) >= started && !g_armed.exchange(true, std::memory_order_acq_rel))
    wait_then_trim(Clock::now());
}

}  // namespace

void heap_trim_after_large_buffers() {
  g_last_call.store(now_ticks(), std::memory_order_release);
  if (g_armed.exchange(true, std::memory_order_acq_rel)) return;
  platform::rt::run_blocking_at(Clock::now(), [] { wait_then_trim(Clock::now()); });
}

std::uint64_t heap_trims_done() { return g_trims.load(std::memory_order_relaxed); }

}  // namespace vorn::core
