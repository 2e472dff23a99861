// Events: a level, a target (a module path such as `vorn_core::vorn_ll`), a
// message and ordered fields, belonging to the current span of the current
// task context. Callable from any thread. When no layer is interested in the
// level, `event` returns without allocating; `enabled` lets hot paths skip
// building costly fields.
//
// Example:
//   if (enabled(Level::Debug))
//     event(Level::Debug, "vorn_core::vorn_data", "cache miss", {debug_field("key", key)});
#pragma once

#include <initializer_list>
#include <string_view>

#include "platform/trace/field.hpp"
#include "platform/trace/level.hpp"

namespace vorn::platform::trace {

// Whether any layer (installed, or the stderr layer of VORN_LOG) takes
// events at `level`. Cheap: one atomic load.
bool enabled(Level level);
// Whether any layer takes spans at `level` (a span that nobody takes opens
// absent); lets hot paths skip building costly span fields. One atomic load.
bool span_enabled(Level level);

// Hands the event to every interested layer, on the calling thread.
void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

}  // namespace vorn::platform::trace
