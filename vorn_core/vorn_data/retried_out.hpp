// Whether a backend failure is one the client already retried for as long
// as its budget allowed: asked for again at once, it would take as long
// again. Defined with the write handle; a write's journal asks again
// otherwise.
#pragma once

#include "vorn_core/vorn_data/backend.hpp"

namespace vorn::core {

[[nodiscard]] bool retried_out(const BackendError& error);

}  // namespace vorn::core
