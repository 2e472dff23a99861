// Whether a backend failure is one the client already retried for as long
// as its budget allowed: asked for again at once, it would take as long
// again. A write's journal asks again otherwise.
#pragma once

#include "sdk/client/retry.hpp"
#include "vorn_core/vorn_data/backend.hpp"

namespace vorn::core {

[[nodiscard]] inline bool retried_out(const BackendError& error) {
  const auto* vcs = error.source.vcs();
  return vcs != nullptr && sdk::is_transient_status(vcs->status());
}

}  // namespace vorn::core
