// Whether a backend failure is one that asking again at once cannot mend:
// the client retried it for as long as the call's bound allowed (or the
// bound left no time to send it), or it is a reply the client could not
// read, which the same service would send again. A write's journal asks
// again otherwise.
#pragma once

#include "sdk/client/retry.hpp"
#include "vorn_core/vorn_data/backend.hpp"

namespace vorn::core {

[[nodiscard]] inline bool retried_out(const BackendError& error) {
  const auto* vcs = error.source.vcs();
  return vcs != nullptr && sdk::is_transient_status(vcs->status());
}

}  // namespace vorn::core
