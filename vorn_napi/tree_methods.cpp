// Tree methods: cp, rm, mv, mkdir, symlink and readlink, each one path-layer
// call with its optional flags folded to false.
//
// The path layer's tree operations arrive separately; until one exists on
// this branch, its method fails with the "not built yet" fault. Each call
// is made through a requirement on the path layer's type so that the body
// compiles either way and needs no edit when the operation lands.
#include "vorn_core/vorn_fs/vorn_fs.hpp"
#include "vorn_napi/fs_factory.hpp"
#include "vorn_napi/method_families.hpp"
#include "vorn_napi/vorn_file_system.hpp"

namespace vorn::napi {
namespace {

// The outcome of an operation that gives nothing back.
[[maybe_unused]] MethodOutcome nothing_or_error(const Result<void, core::FsError>& done) {
  if (!done) return Err(to_js_error(done.error()));
  return JsResult(Nothing{});
}

template <class Fs>
boost::asio::awaitable<MethodOutcome> cp(Fs& fs, std::string src, std::string dest, bool recursive) {
  if constexpr (requires { fs.cp(std::move(src), std::move(dest), recursive); })
    co_return nothing_or_error(co_await fs.cp(std::move(src), std::move(dest), recursive));
  else
    co_return Err(path_layer_missing());
}

template <class Fs>
boost::asio::awaitable<MethodOutcome> rm(Fs& fs, std::string path, bool recursive, bool force) {
  if constexpr (requires { fs.rm(std::move(path), recursive, force); })
    co_return nothing_or_error(co_await fs.rm(std::move(path), recursive, force));
  else
    co_return Err(path_layer_missing());
}

template <class Fs>
boost::asio::awaitable<MethodOutcome> mv(Fs& fs, std::string src, std::string dest) {
  if constexpr (requires { fs.rename(std::move(src), std::move(dest)); })
    co_return nothing_or_error(co_await fs.rename(std::move(src), std::move(dest)));
  else
    co_return Err(path_layer_missing());
}

template <class Fs>
boost::asio::awaitable<MethodOutcome> mkdir(Fs& fs, std::string path, bool recursive) {
  if constexpr (requires { fs.mkdir(std::move(path), recursive); })
    co_return nothing_or_error(co_await fs.mkdir(std::move(path), recursive));
  else
    co_return Err(path_layer_missing());
}

template <class Fs>
boost::asio::awaitable<MethodOutcome> symlink(Fs& fs, std::string target, std::string path) {
  if constexpr (requires { fs.symlink(std::move(target), std::move(path)); })
    co_return nothing_or_error(co_await fs.symlink(std::move(target), std::move(path)));
  else
    co_return Err(path_layer_missing());
}

template <class Fs>
boost::asio::awaitable<MethodOutcome> readlink(Fs& fs, std::string path) {
  if constexpr (requires { fs.readlink(std::move(path)); }) {
    auto target = co_await fs.readlink(std::move(path));
    if (!target) co_return Err(to_js_error(target.error()));
    co_return JsResult(std::string(std::move(*target)));
  } else {
    co_return Err(path_layer_missing());
  }
}

}  // namespace

boost::asio::awaitable<MethodOutcome> run_tree_method(std::shared_ptr<Instance> instance, MethodCall call) {
  core::VornFs& fs = *instance->fs;
  auto& a = call.args;
  std::string first = std::get<std::string>(a[0]);
  switch (call.id) {
    case MethodId::cp:
      co_return co_await cp(fs, std::move(first), std::get<std::string>(a[1]), opt_bool(a[2]));
    case MethodId::rm:
      co_return co_await rm(fs, std::move(first), opt_bool(a[1]), opt_bool(a[2]));
    case MethodId::mv:
      co_return co_await mv(fs, std::move(first), std::get<std::string>(a[1]));
    case MethodId::mkdir:
      co_return co_await mkdir(fs, std::move(first), opt_bool(a[1]));
    case MethodId::symlink:
      co_return co_await symlink(fs, std::move(first), std::get<std::string>(a[1]));
    case MethodId::readlink:
      co_return co_await readlink(fs, std::move(first));
    default:
      co_return Err(not_in_family(call.id));
  }
}

}  // namespace vorn::napi
