// `in_fs_terms`: an inode-layer operation's outcome as the path layer
// reports it, its error wrapped as FsError::Ll. For the path-layer
// operations that are one inode-layer call. `naming`, `naming_paths`: a
// stale inode or a name gone said as the path the caller gave.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/base/result.hpp"
#include "vorn_core/errors/fs_error.hpp"
#include "vorn_core/errors/ll_error.hpp"

namespace vorn::core {

// A change whose file went away under it (a peer removed it in a session)
// names the path it was given rather than an inode number.
inline Result<void, FsError> naming(Result<void, FsError> r, std::string path) {
  if (r) return r;
  const auto* ll = r.error().get_if<LlError>();
  if (ll != nullptr && ll->holds<LlError::Stale>()) return Err(FsError(FsError::PathNotFound{std::move(path)}));
  return r;
}

// A move or removal racing another writer (a peer in a session) names the
// paths it was given, not the inode layer's numbers: a name gone under it
// is its source's when it is the source's last name, its destination's
// otherwise; a directory found not empty is the one it had to empty.
inline Result<void, FsError> naming_paths(Result<void, FsError> r, const std::string& from, const std::string& to) {
  if (r) return r;
  const auto* ll = r.error().get_if<LlError>();
  if (ll == nullptr) return r;
  if (ll->holds<LlError::Stale>()) return Err(FsError(FsError::PathNotFound{from}));
  if (const auto* gone = ll->get_if<LlError::PathNotFound>()) {
    const std::size_t slash = from.rfind('/');
    const std::string_view from_name =
        slash == std::string::npos ? std::string_view(from) : std::string_view(from).substr(slash + 1);
    return Err(FsError(FsError::PathNotFound{gone->name == from_name ? from : to}));
  }
  if (ll->holds<LlError::NotEmpty>()) return Err(FsError(FsError::NotEmpty{to}));
  return r;
}

template <class T>
boost::asio::awaitable<Result<T, FsError>> in_fs_terms(boost::asio::awaitable<Result<T, LlError>> op) {
  Result<T, LlError> done = co_await std::move(op);
  if (!done) co_return Err(FsError(std::move(done).error()));
  if constexpr (std::is_void_v<T>)
    co_return Result<void, FsError>{};
  else
    co_return std::move(*done);
}

}  // namespace vorn::core
