// Trace-context propagation for REST requests. A process-wide text-map
// propagator may be installed; by default none is, and the middleware then
// leaves requests unchanged. The tracing facility attaches no trace context
// to spans, so the propagator is handed an empty context: it injects only
// what it makes up itself.
// Thread-safe: the propagator is read under a lock and called without it.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vorn::sdk {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class TextMapPropagator {
 public:
  virtual ~TextMapPropagator();
  // Adds the (empty) current trace context to `headers`. Called on the thread
  // that sends the request; must be thread-safe.
  virtual void inject(HeaderList& headers) const = 0;
};

// Installs (or, with nullptr, removes) the process-wide propagator.
void set_text_map_propagator(std::shared_ptr<const TextMapPropagator> propagator);

// The one middleware of the REST client's chain. Has no state.
struct TracePropagationMiddleware {
  // Lets the installed propagator, if any, inject into `headers`; the caller
  // then passes the request on unchanged otherwise.
  void handle(HeaderList& headers) const;
};

}  // namespace vorn::sdk
