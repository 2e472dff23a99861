/*
 * Gives the cache its current time from the monotonic steady clock.
 */
#include "vorn_core/kv_cache.hpp"

namespace vorn::core {

KvInstant kv_steady_now() { return std::chrono::steady_clock::now(); }

}  // namespace vorn::core
