/*
 * Supplies kv_steady_now, the steady clock's current reading as a KvInstant.
 */
#include "vorn_core/vorn_data/kv_cache.hpp"

namespace vorn::core {

KvInstant kv_steady_now() { return std::chrono::steady_clock::now(); }

}  // namespace vorn::core
