// `Inodes`: a part of the inode layer (`VornLL`, vorn_ll.hpp): the lives of the inode map's entries: pins, new entries, eviction, drops and resets.
#pragma once

#include "vorn_core/vorn_ll/layer_state.hpp"

namespace vorn::core {

class VornLL;

class Inodes {
 public:
  Inodes(LayerState& state, VornLL& ll) : state_(state), ll_(ll) {}
  Inodes(const Inodes&) = delete;
  Inodes& operator=(const Inodes&) = delete;

 private:
  LayerState& state_;
  VornLL& ll_;
};

}  // namespace vorn::core
