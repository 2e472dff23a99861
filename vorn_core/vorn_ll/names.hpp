// `Names`: a part of the inode layer (`VornLL`, vorn_ll.hpp): names and moves: rename, unlink, symlink, directories and file creation.
#pragma once

#include "vorn_core/vorn_ll/layer_state.hpp"

namespace vorn::core {

class VornLL;

class Names {
 public:
  Names(LayerState& state, VornLL& ll) : state_(state), ll_(ll) {}
  Names(const Names&) = delete;
  Names& operator=(const Names&) = delete;

 private:
  LayerState& state_;
  VornLL& ll_;
};

}  // namespace vorn::core
