// `Places`: a part of the inode layer (`VornLL`, vorn_ll.hpp): where an inode lies: its repository context and the walks up to it.
#pragma once

#include "vorn_core/vorn_ll/layer_state.hpp"

namespace vorn::core {

class VornLL;

class Places {
 public:
  Places(LayerState& state, VornLL& ll) : state_(state), ll_(ll) {}
  Places(const Places&) = delete;
  Places& operator=(const Places&) = delete;

 private:
  LayerState& state_;
  VornLL& ll_;
};

}  // namespace vorn::core
