// `Begun<T>`: the outcome of work begun on the calling thread: its value when
// it was done without waiting, else the rest of the work, to be awaited
// (an awaitable starts nothing until it is awaited or spawned). Work that is
// usually done at once then costs no coroutine frame and no task, and work
// that is not goes on from where it stopped, never done twice.
//
// Example:
//   Begun<Result<Attr, E>> stat_begin(std::string path) {
//     return then<Result<Attr, E>>(walk_begin(std::move(path)), [this](Result<Walked, E> w) { ... });
//   }
//   Begun<Result<Attr, E>> begun = stat_begin(path);
//   Result<Attr, E> attr = co_await finish(std::move(begun));
#pragma once

#include <boost/asio/awaitable.hpp>

#include <type_traits>
#include <utility>
#include <variant>

namespace vorn::platform::rt {

template <class T>
using Begun = std::variant<T, boost::asio::awaitable<T>>;

// The value, at once or once the rest is done.
template <class T>
boost::asio::awaitable<T> finish(Begun<T> begun) {
  if (T* ready = std::get_if<T>(&begun)) co_return std::move(*ready);
  co_return co_await std::move(std::get<boost::asio::awaitable<T>>(begun));
}

// `first`, then `next(value)` (a `Begun<U>` itself): done at once when both
// are. `next` is held by value until `first` is done: it must own what it
// uses.
template <class U, class T, class Next>
  requires std::is_invocable_r_v<Begun<U>, Next&, T>
Begun<U> then(Begun<T> first, Next next) {
  if (T* ready = std::get_if<T>(&first)) return next(std::move(*ready));
  // Arguments, not captures: they live in the coroutine's frame.
  return [](boost::asio::awaitable<T> rest, Next next) -> boost::asio::awaitable<U> {
    T value = co_await std::move(rest);
    // Named first: a temporary inside a co_await expression is not safe on
    // g++ 12.
    Begun<U> more = next(std::move(value));
    co_return co_await finish(std::move(more));
  }(std::move(std::get<boost::asio::awaitable<T>>(first)), std::move(next));
}

}  // namespace vorn::platform::rt
