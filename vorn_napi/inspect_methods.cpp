// Inspection methods: stat, lstat, exists, the two listings and realpath
// through the path layer, each in one state of its repository, converted
// into the JavaScript records; and the lexical `resolvePath`.
#include <fmt/format.h>

#include "vorn_core/vorn_fs/fs_path.hpp"
#include "vorn_core/vorn_fs/one_state.hpp"
#include "vorn_core/vorn_fs/vorn_fs.hpp"
#include "vorn_napi/checks.hpp"
#include "vorn_napi/method_families.hpp"
#include "vorn_napi/vorn_file_system.hpp"

namespace vorn::napi {
namespace {

// Builds JavaScript's stats record: at most one of the three kind flags is set, from the inode
// type. The size becomes a double, as JavaScript numbers are, and mtime is given in epoch
// milliseconds.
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

// One letter per directory entry for the listing with file types; any other inode type reads as
// '-'.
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

// A path-layer failure becomes GenericFailure with the error's display text (to_js_error);
// names_outcome and path_outcome below follow the same rule.
MethodOutcome attr_outcome(Result<core::InodeAttr, core::FsError> attr) {
  if (!attr) return Err(to_js_error(attr.error()));
  return JsResult(stats_of(*attr));
}

MethodOutcome names_outcome(Result<std::vector<std::string>, core::FsError> names) {
  if (!names) return Err(to_js_error(names.error()));
  return JsResult(std::move(*names));
}

// Makes two passes over the children. The first sums each name's length plus one byte, so the
// names buffer is reserved once (names "a" and "bc" reserve 5), with one kind slot per child. The
// second adds each name with its letter, in the path layer's order.
MethodOutcome dirents_outcome(Result<std::vector<core::DirChild>, core::FsError> children) {
  if (!children) return Err(to_js_error(children.error()));
  JsDirents out;
  std::size_t bytes = 0;
  for (const core::DirChild& child : *children) bytes += child.name.size() + 1;
  out.names.reserve(bytes);
  out.kinds.reserve(children->size());
  for (const core::DirChild& child : *children) out.add(child.name, kind_of(child.itype));
  return JsResult(std::move(out));
}

MethodOutcome path_outcome(Result<std::string, core::FsError> real) {
  if (!real) return Err(to_js_error(real.error()));
  return JsResult(std::move(*real));
}

}  // namespace

// These are the checks of link: the arguments are ignored and it always fails, so no body of link
// ever runs.
Result<void, BindingError> refuse_link(std::vector<ArgValue>& /*args*/) {
  return Err(BindingError::generic(fmt::format("'{}' is not supported", "hard links")));
}

// Dispatches on the method id: each inspection runs its VornFs begin method through
// one_state_begin, in one state of the repository, then chains its converter. A method of another
// family gives an outcome already holding the not_in_family error, not an exception.
platform::rt::Begun<MethodOutcome> inspect_begin(const Instance& instance, const MethodCall& call) {
  namespace rt = platform::rt;
  core::VornFs& fs = *instance.fs;
  const std::string& path = std::get<std::string>(call.args[0]);
  // Each form's outcome converted once it is known.
  const auto as_outcome = []<class T>(rt::Begun<T> begun, MethodOutcome (*convert)(T)) {
    return rt::then<MethodOutcome>(std::move(begun),
                                   [convert](T v) -> rt::Begun<MethodOutcome> { return convert(std::move(v)); });
  };
  using core::one_state_begin;
  using core::VornFs;
  switch (call.id) {
    case MethodId::stat:
      return as_outcome(one_state_begin(fs, path, &VornFs::stat_begin), &attr_outcome);
    case MethodId::lstat:
      return as_outcome(one_state_begin(fs, path, &VornFs::lstat_begin), &attr_outcome);
    case MethodId::exists:
      return as_outcome(one_state_begin(fs, path, &VornFs::exists_begin),
                        +[](bool found) { return MethodOutcome(JsResult(found)); });
    case MethodId::readdir:
      return as_outcome(one_state_begin(fs, path, &VornFs::readdir_names_begin), &names_outcome);
    case MethodId::readdirWithFileTypes:
      return as_outcome(one_state_begin(fs, path, &VornFs::readdir_begin), &dirents_outcome);
    case MethodId::realpath:
      return as_outcome(one_state_begin(fs, path, &VornFs::realpath_begin), &path_outcome);
    default:
      return MethodOutcome(Err(not_in_family(call.id)));
  }
}

// The task form begins the same way, then awaits the rest. The shared pointer parameter keeps the
// instance alive until the body ends, as inspect_begin requires.
boost::asio::awaitable<MethodOutcome> run_inspect_method(std::shared_ptr<Instance> instance, MethodCall call) {
  platform::rt::Begun<MethodOutcome> begun = inspect_begin(*instance, call);
  co_return co_await platform::rt::finish(std::move(begun));
}

// Builds the joined text, asks normalize_path_lexical for its names and writes each back behind a
// slash. Example: base "/a/b" with path "../c" joins to "/a/b/../c", giving names [a, c] and the
// result "/a/c". A base already ending in '/' gets no second slash, and no names at all gives "/".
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
