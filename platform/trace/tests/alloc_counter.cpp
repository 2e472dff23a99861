/*
 * Replaces the global operator new and delete with malloc and free, and counts each new made on a
 * thread only between that thread's own start and stop calls. Allocations on other threads are
 * never counted.
 */
#include "alloc_counter.hpp"

#include <cstdlib>
#include <new>

namespace {
thread_local bool tl_counting = false;
thread_local long tl_allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
  if (tl_counting) ++tl_allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace vorn::platform::trace {

void start_counting_allocations() {
  tl_allocations = 0;
  tl_counting = true;
}

long stop_counting_allocations() {
  tl_counting = false;
  return tl_allocations;
}

}  // namespace vorn::platform::trace
