// Internal: the calls from spans into the process-wide subscriber.
// Thread-safe; layers run on the calling thread.
#pragma once

#include "platform/trace/span.hpp"

namespace vorn::platform::trace::detail {

// Announces a newly opened span to every layer that takes its level.
void dispatch_new_span(const SpanRecord& span);

}  // namespace vorn::platform::trace::detail
