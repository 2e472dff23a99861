// The process-wide subscriber: an ordered list of layers, installed once.
// Layers are called on the thread that opens a span or raises an event, so
// they must be thread-safe and must not block for long. Before any install,
// and beside the installed layers, a stderr layer prints spans' events when
// the environment variable VORN_LOG names a minimum level ("debug", "info",
// ...); it is read once per process.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "platform/trace/field.hpp"
#include "platform/trace/level.hpp"
#include "platform/trace/span.hpp"

namespace vorn::platform::trace {

// One event as layers see it; valid only during the call.
struct EventRecord {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;  // in the order the event gave them
  Span span;                      // the span it belongs to; absent outside every span
};

class Layer {
 public:
  virtual ~Layer();
  // The lowest level this layer takes; read once, at install.
  virtual Level min_level() const { return Level::Trace; }
  // The lowest level of the spans this layer takes; read once, at install.
  // A layer that uses spans only to find the span it tagged can take fewer
  // spans than events: an event then belongs to the nearest span taken.
  virtual Level min_span_level() const { return min_level(); }
  // A span was opened at or above min_span_level(); may set its tag.
  virtual void on_new_span(const SpanRecord& /*span*/) {}
  // An event at or above min_level().
  virtual void on_event(const EventRecord& /*event*/) {}
};

// Installs the process-wide subscriber. Returns false, and changes nothing,
// when one was installed already. Layers live until the process ends.
[[nodiscard]] bool install_subscriber(std::vector<std::shared_ptr<Layer>> layers);

// The stderr line for an event: `LEVEL target: outer{a=1}:inner: message b="x"`.
std::string format_event_line(const EventRecord& event);

}  // namespace vorn::platform::trace
