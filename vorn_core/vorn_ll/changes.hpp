// `Changes`: a part of the inode layer (`VornLL`, vorn_ll.hpp): changes, bookmarks and the metadata of paths.
#pragma once

#include "vorn_core/vorn_ll/layer_state.hpp"

namespace vorn::core {

class VornLL;

class Changes {
 public:
  Changes(LayerState& state, VornLL& ll) : state_(state), ll_(ll) {}
  Changes(const Changes&) = delete;
  Changes& operator=(const Changes&) = delete;

 private:
  LayerState& state_;
  VornLL& ll_;
};

}  // namespace vorn::core
