// `in_fs_terms`: an inode-layer operation's outcome as the path layer
// reports it, its error wrapped as FsError::Ll. For the path-layer
// operations that are one inode-layer call.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <type_traits>

#include "platform/base/result.hpp"
#include "vorn_core/errors/fs_error.hpp"
#include "vorn_core/errors/ll_error.hpp"

namespace vorn::core {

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
