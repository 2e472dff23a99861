// Metadata methods: what the binding decides before the path layer is asked
// (reserved keys, and which values set and which remove a key), and the
// bodies, each one inode-layer call on the inode a path resolves to (links
// followed), pinned only while the call runs.
#include <fmt/format.h>

#include "vorn_core/vorn_fs/vorn_fs.hpp"
#include "vorn_napi/encoding.hpp"
#include "vorn_napi/method_families.hpp"
#include "vorn_napi/vorn_file_system.hpp"

namespace vorn::napi {
namespace {

using StringMap = std::map<std::string, std::string>;

boost::asio::awaitable<Result<StringMap, core::FsError>> get_metadata(core::VornFs& fs, std::string path) {
  VORN_CO_TRY(core::Resolved resolved, co_await fs.resolve(std::move(path)));
  auto stored = co_await fs.ll()->get_xattrs(resolved.attr.addr);
  if (!stored) co_return Err(core::FsError(std::move(stored).error()));
  StringMap out;
  for (auto& [key, value] : *stored) {
    // Values reach JavaScript as text: one that is not UTF-8 fails the whole read.
    if (encoding::utf8_error_text(value)) co_return Err(core::FsError(core::LlError(core::LlError::Posix{22})));
    out.emplace(key, std::move(value));
  }
  co_return out;
}

boost::asio::awaitable<Result<void, core::FsError>> set_metadata(core::VornFs& fs, std::string path,
                                                                 std::vector<sdk::XattrChange> entries) {
  std::vector<std::string> gated{path};
  core::VornFs::WriteGates gates = co_await fs.enter_write_gates(std::move(gated));
  VORN_CO_TRY(core::Resolved resolved, co_await fs.resolve(std::move(path)));
  auto done = co_await fs.ll()->set_xattrs(resolved.attr.addr, std::move(entries));
  if (!done) co_return Err(core::FsError(std::move(done).error()));
  co_return Result<void, core::FsError>{};
}

boost::asio::awaitable<Result<void, core::FsError>> clear_metadata(core::VornFs& fs, std::string path) {
  std::vector<std::string> gated{path};
  core::VornFs::WriteGates gates = co_await fs.enter_write_gates(std::move(gated));
  VORN_CO_TRY(core::Resolved resolved, co_await fs.resolve(std::move(path)));
  auto done = co_await fs.ll()->clear_xattrs(resolved.attr.addr);
  if (!done) co_return Err(core::FsError(std::move(done).error()));
  co_return Result<void, core::FsError>{};
}

}  // namespace

Result<std::vector<sdk::XattrChange>, BindingError> metadata_entries(const Metadata& metadata) {
  for (const auto& [key, value] : metadata)
    if (key == "org" || key == "repo")
      return Err(
          BindingError::generic(fmt::format("invalid argument: '{}' is a reserved, read-only metadata key", key)));
  std::vector<sdk::XattrChange> entries;
  entries.reserve(metadata.size());
  for (const auto& [key, value] : metadata) {
    sdk::XattrChange entry{key, std::nullopt, 0};
    // An empty text removes the key, as null does.
    if (value && !value->empty()) entry.value = std::vector<std::uint8_t>(value->begin(), value->end());
    entries.push_back(std::move(entry));
  }
  return entries;
}

boost::asio::awaitable<MethodOutcome> run_metadata_method(std::shared_ptr<Instance> instance, MethodCall call) {
  core::VornFs& fs = *instance->fs;
  std::string path = std::get<std::string>(call.args[0]);
  switch (call.id) {
    case MethodId::getMetadata: {
      auto found = co_await get_metadata(fs, std::move(path));
      if (!found) co_return Err(to_js_error(found.error()));
      co_return JsResult(std::move(*found));
    }
    case MethodId::setMetadata: {
      // Checked before the body started.
      std::vector<sdk::XattrChange> entries = *metadata_entries(std::get<Metadata>(call.args[1]));
      auto done = co_await set_metadata(fs, std::move(path), std::move(entries));
      if (!done) co_return Err(to_js_error(done.error()));
      co_return JsResult(Nothing{});
    }
    case MethodId::clearMetadata: {
      auto done = co_await clear_metadata(fs, std::move(path));
      if (!done) co_return Err(to_js_error(done.error()));
      co_return JsResult(Nothing{});
    }
    default:
      co_return Err(not_in_family(call.id));
  }
}

}  // namespace vorn::napi
