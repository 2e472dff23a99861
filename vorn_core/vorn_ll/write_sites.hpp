// `WriteSites`: a part of the inode layer (`VornLL`, vorn_ll.hpp): where a write starts and ends: the write handle, the journal, the trees re-pointed and the catching up.
#pragma once

#include "vorn_core/vorn_ll/layer_state.hpp"

namespace vorn::core {

class VornLL;

class WriteSites {
 public:
  WriteSites(LayerState& state, VornLL& ll) : state_(state), ll_(ll) {}
  WriteSites(const WriteSites&) = delete;
  WriteSites& operator=(const WriteSites&) = delete;

 private:
  LayerState& state_;
  VornLL& ll_;
};

}  // namespace vorn::core
