// A caller's read in one state of its repository. A switch moves the head,
// may replace the backend (a session joined or left) and resets the inodes;
// a read that overlaps it could meet inodes of the change left and ask the
// new backend for trees it never made. Such a read is done again with its
// repository's gate held shared, where no switch can run, so it sees the new
// state whole. A read no switch of its layer overlapped (the usual case)
// costs two loads.
//
// For the binding's calls only: a path-layer operation that holds a gate
// (a copy reading its source) must not wait for one again.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/rt/begun.hpp"
#include "vorn_core/vorn_fs/vorn_fs.hpp"
#include "vorn_core/vorn_ll/repo_gates.hpp"

namespace vorn::core {

namespace one_state_detail {

// `op(path)` with the gate of the repository `path` names held shared.
template <class T, class Op>
boost::asio::awaitable<T> again_in_gate(VornFs& fs, std::string path, Op op) {
  std::vector<std::string> named{path};
  // A read takes no place in a session's order: never refused.
  Result<VornFs::WriteGates, FsError> gates = co_await fs.enter_write_gates(std::move(named));
  platform::rt::Begun<T> again = op(std::move(path));
  co_return co_await platform::rt::finish(std::move(again));
}

}  // namespace one_state_detail

// `op(path)` (a `Begun<T>`), done again in the gate when a switch of the
// layer was under way when it began or began before it ended. `op` is
// called at most twice and owns what it uses.
template <class T, class Op>
platform::rt::Begun<T> read_in_one_state(VornFs& fs, std::string path, Op op) {
  using platform::rt::Begun;
  const VornLL& ll = *fs.ll();
  const RepoGates::SwitchMark mark = ll.switch_mark();
  if (!mark.quiet()) return one_state_detail::again_in_gate<T>(fs, std::move(path), std::move(op));
  Begun<T> first = op(path);
  if (T* ready = std::get_if<T>(&first)) {
    if (ll.no_switch_since(mark)) return std::move(*ready);
    return one_state_detail::again_in_gate<T>(fs, std::move(path), std::move(op));
  }
  return [](VornFs& fs, std::string path, Op op, RepoGates::SwitchMark mark,
            boost::asio::awaitable<T> rest) -> boost::asio::awaitable<T> {
    T value = co_await std::move(rest);
    if (fs.ll()->no_switch_since(mark)) co_return value;
    boost::asio::awaitable<T> again = one_state_detail::again_in_gate<T>(fs, std::move(path), std::move(op));
    co_return co_await std::move(again);
  }(fs, std::move(path), std::move(op), mark, std::move(std::get<boost::asio::awaitable<T>>(first)));
}

// `(fs.*begin)(path)`, in one state.
template <class T>
platform::rt::Begun<T> one_state_begin(VornFs& fs, std::string path,
                                       platform::rt::Begun<T> (VornFs::*begin)(std::string)) {
  auto op = [&fs, begin](std::string p) { return (fs.*begin)(std::move(p)); };
  return read_in_one_state<T>(fs, std::move(path), std::move(op));
}

// `(fs.*read)(path)`, a read that is a coroutine, in one state.
template <class T>
boost::asio::awaitable<T> one_state_read(VornFs& fs, std::string path,
                                         boost::asio::awaitable<T> (VornFs::*read)(std::string)) {
  auto op = [&fs, read](std::string p) -> platform::rt::Begun<T> { return (fs.*read)(std::move(p)); };
  platform::rt::Begun<T> begun = read_in_one_state<T>(fs, std::move(path), std::move(op));
  co_return co_await platform::rt::finish(std::move(begun));
}

}  // namespace vorn::core
