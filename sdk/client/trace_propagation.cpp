/*
 * Keeps the process-wide propagator in a lock-guarded shared pointer. The middleware copies that
 * pointer under the lock and calls inject after the lock is released.
 */
#include "sdk/client/trace_propagation.hpp"

#include "platform/concurrent/guarded.hpp"

namespace vorn::sdk {
namespace {

constinit platform::concurrent::Guarded<std::shared_ptr<const TextMapPropagator>> g_propagator;

}  // namespace

TextMapPropagator::~TextMapPropagator() = default;

void set_text_map_propagator(std::shared_ptr<const TextMapPropagator> propagator) {
  *g_propagator.lock() = std::move(propagator);
}

void TracePropagationMiddleware::handle(HeaderList& headers) const {
  // The copy keeps the propagator alive even if another thread replaces it during inject.
  std::shared_ptr<const TextMapPropagator> p = *g_propagator.lock();
  if (p) p->inject(headers);
}

}  // namespace vorn::sdk
