// `Content`: a part of the inode layer (`VornLL`, vorn_ll.hpp): the content of files: attributes, open, read, write, truncate and the write-buffer store's uploads.
#pragma once

#include "vorn_core/vorn_ll/layer_state.hpp"

namespace vorn::core {

class VornLL;

class Content {
 public:
  Content(LayerState& state, VornLL& ll) : state_(state), ll_(ll) {}
  Content(const Content&) = delete;
  Content& operator=(const Content&) = delete;

 private:
  LayerState& state_;
  VornLL& ll_;
};

}  // namespace vorn::core
