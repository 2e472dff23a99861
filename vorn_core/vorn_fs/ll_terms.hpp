// `in_fs_terms`: an inode-layer operation's outcome as the path layer
// reports it, its error wrapped as FsError::Ll. For the path-layer
// operations that are one inode-layer call. `naming`: a stale inode said
// as the path the caller gave.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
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
