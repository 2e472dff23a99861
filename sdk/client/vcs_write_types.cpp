/*
 * Renders an XattrChange's three fields, in declaration order, for debug output.
 */
#include "sdk/client/vcs_write_types.hpp"

namespace vorn::sdk {

void XattrChange::debug_fmt(platform::debug::DebugWriter& w) const {
  w.debug_struct("XattrChange").field("name", name).field("value", value).field("flags", flags).finish();
}

}  // namespace vorn::sdk
