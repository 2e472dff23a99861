// `Lookups`: a part of the inode layer (`VornLL`, vorn_ll.hpp): lookup and listing.
#pragma once

#include "vorn_core/vorn_ll/layer_state.hpp"

namespace vorn::core {

class VornLL;

class Lookups {
 public:
  Lookups(LayerState& state, VornLL& ll) : state_(state), ll_(ll) {}
  Lookups(const Lookups&) = delete;
  Lookups& operator=(const Lookups&) = delete;

 private:
  LayerState& state_;
  VornLL& ll_;
};

}  // namespace vorn::core
