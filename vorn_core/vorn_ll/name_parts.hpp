// `NameParts`: the parts of the inode layer a name change works on. `Names`
// (names.hpp) holds them, and so does the move engine a rename makes
// (move_engine.hpp), which works on exactly the same ones.
//
// References only: the layer owns the parts and outlives both holders.
#pragma once

#include "vorn_core/vorn_ll/content.hpp"
#include "vorn_core/vorn_ll/inodes.hpp"
#include "vorn_core/vorn_ll/layer_state.hpp"
#include "vorn_core/vorn_ll/lookups.hpp"
#include "vorn_core/vorn_ll/places.hpp"
#include "vorn_core/vorn_ll/write_sites.hpp"

namespace vorn::core {

class NameParts {
 protected:
  NameParts(LayerState& state, Places& places, Inodes& inodes, Lookups& lookups, WriteSites& sites, Content& content)
      : state_(state), places_(places), inodes_(inodes), lookups_(lookups), sites_(sites), content_(content) {}

  LayerState& state_;
  Places& places_;
  Inodes& inodes_;
  Lookups& lookups_;
  WriteSites& sites_;
  Content& content_;
};

}  // namespace vorn::core
