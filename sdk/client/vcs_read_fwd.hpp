// Declarations that `VcsClient`'s read, listing and bookmark operations name
// in their signatures, without the generated code: the wire messages they
// return whole, `ChangeDetails` and the listing streams. Include
// "sdk/client/vcs_read_types.hpp" to use the results.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/client/grpc_pagination.hpp"
#include "sdk/ids.hpp"

namespace vorn::vcs {
class BookmarkInfo;
class Change;
class Commit;
class RefInfo;
class TreeEntry;
}  // namespace vorn::vcs

namespace vorn::sdk {
struct ChangeDetails;
class BookmarkStream;
}  // namespace vorn::sdk
