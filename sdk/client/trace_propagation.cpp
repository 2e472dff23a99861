#include "sdk/client/trace_propagation.hpp"

#include <mutex>

namespace vorn::sdk {
namespace {

std::mutex g_mutex;
std::shared_ptr<const TextMapPropagator> g_propagator;  // guarded by g_mutex

}  // namespace

TextMapPropagator::~TextMapPropagator() = default;

void set_text_map_propagator(std::shared_ptr<const TextMapPropagator> propagator) {
  std::lock_guard lock(g_mutex);
  g_propagator = std::move(propagator);
}

void TracePropagationMiddleware::handle(HeaderList& headers) const {
  std::shared_ptr<const TextMapPropagator> p;
  {
    std::lock_guard lock(g_mutex);
    p = g_propagator;
  }
  if (p) p->inject(headers);
}

}  // namespace vorn::sdk
