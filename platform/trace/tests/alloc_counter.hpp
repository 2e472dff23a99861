// Counts the current thread's allocations through operator new, for tests
// that pin "does not allocate". Replaces the global operator new/delete of
// the test binary.
#pragma once

namespace vorn::platform::trace {

void start_counting_allocations();
// The number of allocations since start_counting_allocations(); stops counting.
long stop_counting_allocations();

}  // namespace vorn::platform::trace
