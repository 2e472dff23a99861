// `NameSite`: where a name of a repository directory lies, as every name
// change of the inode layer (rename, unlink, symlink creation) works it out
// before it changes anything. `name_site` runs the checks they all start
// with and the ignore test of the name (name_site.cpp). Its coroutine completes
// on the awaiting coroutine's executor.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

#include "vorn_core/vorn_ll/layer_state.hpp"
#include "vorn_core/vorn_ll/places.hpp"
#include "vorn_core/vorn_ll/repo_context.hpp"

namespace vorn::core {

// The parent's context, the name's repository path and whether the ignore
// rules keep it local.
struct NameSite {
  RepoContext dir;
  std::string path;
  bool ignored = false;
};

// The checks every name change starts with (OutsideRepoInterior, Stale),
// the parent walk, the parent's ignore rules and the ignore test of the name
// (always as a non-directory). Errors: those checks', the walk's.
// REQUIRES: the layer outlives the call (its own operations call it).
[[nodiscard]] boost::asio::awaitable<Result<NameSite, LlError>> name_site(LayerState& state, Places& places,
                                                                          std::uint64_t parent, std::string name);

}  // namespace vorn::core
