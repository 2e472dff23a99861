// The telemetry bridge: events raised while one of an instance's method
// calls is working reach that instance's JavaScript log callback as plain
// objects { level, target, message, timestamp, fields }.
//
// An instance with a callback has a span "vorn_fs" carrying its number
// (`vorn_instance_id`); method bodies run inside it. The process-wide layer
// tags such spans, and for every event walks from the event's span outward
// to the first tagged one, looks the instance's sink up and, when the level
// passes, queues a record on the sink's thread-safe function (never
// blocking). Records are delivered on the JavaScript thread. The function
// is unreferenced, so a callback does not keep the event loop alive.
//
// The layer runs on any thread; registration and drop run on the JavaScript
// thread of the instance's environment.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/base/result.hpp"
#include "platform/trace/span.hpp"
#include "vorn_napi/binding_error.hpp"

namespace vorn::napi {

// Installs the process-wide subscriber with the bridge's layer, once per
// process; when another subscriber was installed first, nothing happens and
// the bridge forwards nothing.
void ensure_subscriber();

// An instance's registration: its number and its "vorn_fs" span (absent
// without a callback). Move-only; dropping it (or `drop`) removes the sink,
// releasing the callback's function, and closes the span.
class InstanceTelemetry {
 public:
  InstanceTelemetry() = default;
  InstanceTelemetry(std::uint64_t id, platform::trace::Span span) : id_(id), span_(std::move(span)), active_(true) {}
  InstanceTelemetry(InstanceTelemetry&& other) noexcept;
  InstanceTelemetry& operator=(InstanceTelemetry&& other) noexcept;
  ~InstanceTelemetry() { drop(); }

  const platform::trace::Span& span() const { return span_; }
  // REQUIRES: on the JavaScript thread (or after that thread has dropped it).
  void drop();

 private:
  std::uint64_t id_ = 0;
  platform::trace::Span span_;
  bool active_ = false;
};

// The minimum level of a sink: "debug" 1, "info" 2, "error" 4, compared
// byte for byte; anything else, and absent, 3 (WARN).
int sink_level(const std::optional<std::string>& log_level);

// Opens the instance's span, creates the callback's thread-safe function
// (unreferenced) and enters the sink. Errors: the status of the failed
// Node-API call (a callback that is not a function) with a message naming
// the step; the span is then closed.
[[nodiscard]] Result<InstanceTelemetry, BindingError> register_instance_telemetry(
    napi_env env, std::uint64_t id, napi_value callback, const std::optional<std::string>& log_level);

}  // namespace vorn::napi
