// Inspection methods: the lexical `resolvePath`.
#include "vorn_core/vorn_fs/fs_path.hpp"
#include "vorn_napi/method_families.hpp"

namespace vorn::napi {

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
