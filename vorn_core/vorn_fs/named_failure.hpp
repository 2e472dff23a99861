// A failure of what the service sent (a blob whose size or id is wrong, a
// listing reply that cannot be read or never ends) named by the path the
// call was for too, not only by the object's id.
#pragma once

#include <string>

#include "vorn_core/errors/fs_error.hpp"

namespace vorn::core {

// `error` with `path` in its resource when it is such a failure; else
// `error` unchanged.
[[nodiscard]] FsError naming_path(FsError error, const std::string& path);

}  // namespace vorn::core
