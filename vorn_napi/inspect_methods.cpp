// Inspection methods: stat, lstat, exists, the two listings and realpath
// through the path layer, converted into the JavaScript records; and the
// lexical `resolvePath`.
#include "vorn_core/vorn_fs/fs_path.hpp"
#include "vorn_core/vorn_fs/vorn_fs.hpp"
#include "vorn_napi/checks.hpp"
#include "vorn_napi/method_families.hpp"
#include "vorn_napi/vorn_file_system.hpp"

namespace vorn::napi {
namespace {

JsStats stats_of(const core::InodeAttr& attr) {
  return JsStats{
      .is_file = attr.itype == core::InodeType::File,
      .is_directory = attr.itype == core::InodeType::Directory,
      .is_symbolic_link = attr.itype == core::InodeType::Symlink,
      .mode = attr.perm,
      .size = static_cast<double>(attr.size),
      .mtime = epoch_millis_of(attr.mtime),
  };
}

char kind_of(core::InodeType t) {
  switch (t) {
    case core::InodeType::File:
      return 'f';
    case core::InodeType::Directory:
      return 'd';
    case core::InodeType::Symlink:
      return 'l';
    default:
      return '-';
  }
}

}  // namespace

boost::asio::awaitable<MethodOutcome> run_inspect_method(std::shared_ptr<Instance> instance, MethodCall call) {
  core::VornFs& fs = *instance->fs;
  std::string path = std::get<std::string>(call.args[0]);
  switch (call.id) {
    case MethodId::stat:
    case MethodId::lstat: {
      Result<core::InodeAttr, core::FsError> attr;
      if (call.id == MethodId::stat)
        attr = co_await fs.stat(std::move(path));
      else
        attr = co_await fs.lstat(std::move(path));
      if (!attr) co_return Err(to_js_error(attr.error()));
      co_return JsResult(stats_of(*attr));
    }
    case MethodId::exists: {
      bool found = co_await fs.exists(std::move(path));
      co_return JsResult(found);
    }
    case MethodId::readdir: {
      auto names = co_await fs.readdir_names(std::move(path));
      if (!names) co_return Err(to_js_error(names.error()));
      co_return JsResult(std::move(*names));
    }
    case MethodId::readdirWithFileTypes: {
      auto children = co_await fs.readdir(std::move(path));
      if (!children) co_return Err(to_js_error(children.error()));
      JsDirents out;
      std::size_t bytes = 0;
      for (const core::DirChild& child : *children) bytes += child.name.size() + 1;
      out.names.reserve(bytes);
      out.kinds.reserve(children->size());
      for (const core::DirChild& child : *children) out.add(child.name, kind_of(child.itype));
      co_return JsResult(std::move(out));
    }
    case MethodId::realpath: {
      auto real = co_await fs.realpath(std::move(path));
      if (!real) co_return Err(to_js_error(real.error()));
      co_return JsResult(std::move(*real));
    }
    default:
      co_return Err(not_in_family(call.id));
  }
}

Result<std::string, BindingError> resolve_path(std::string_view base, std::string_view path) {
  std::string joined;
  if (!path.empty() && path.front() == '/') {
    joined = path;
  } else {
    joined = base;
    if (!base.empty() && base.back() != '/') joined += '/';
    joined += path;
  }
  auto names = core::normalize_path_lexical(joined);
  if (!names) return Err(to_js_error(names.error()));
  std::string out;
  for (std::string_view name : *names) {
    out += '/';
    out += name;
  }
  return out.empty() ? std::string("/") : out;
}

}  // namespace vorn::napi
