// Tree methods: cp, rm, mv, mkdir, symlink and readlink, each one path-layer
// call with its optional flags folded to false.
#include "vorn_core/vorn_fs/one_state.hpp"
#include "vorn_core/vorn_fs/vorn_fs.hpp"
#include "vorn_napi/method_families.hpp"
#include "vorn_napi/vorn_file_system.hpp"

namespace vorn::napi {
namespace {

// The outcome of an operation that gives nothing back.
MethodOutcome nothing_or_error(const Result<void, core::FsError>& done) {
  if (!done) return Err(to_js_error(done.error()));
  return JsResult(Nothing{});
}

}  // namespace

boost::asio::awaitable<MethodOutcome> run_tree_method(std::shared_ptr<Instance> instance, MethodCall call) {
  core::VornFs& fs = *instance->fs;
  auto& a = call.args;
  std::string first = std::get<std::string>(a[0]);
  Result<void, core::FsError> done;
  switch (call.id) {
    case MethodId::cp:
      done = co_await fs.cp(std::move(first), std::get<std::string>(a[1]), opt_bool(a[2]));
      break;
    case MethodId::rm:
      done = co_await fs.rm(std::move(first), opt_bool(a[1]), opt_bool(a[2]));
      break;
    case MethodId::mv:
      done = co_await fs.rename(std::move(first), std::get<std::string>(a[1]));
      break;
    case MethodId::mkdir:
      done = co_await fs.mkdir(std::move(first), opt_bool(a[1]));
      break;
    case MethodId::symlink:
      done = co_await fs.symlink(std::move(first), std::get<std::string>(a[1]));
      break;
    case MethodId::readlink: {
      auto target = co_await core::one_state_read(fs, std::move(first), &core::VornFs::readlink);
      if (!target) co_return Err(to_js_error(target.error()));
      co_return JsResult(std::move(*target));
    }
    default:
      co_return Err(not_in_family(call.id));
  }
  co_return nothing_or_error(done);
}

}  // namespace vorn::napi
