// Metadata methods: what the binding decides before the path layer is asked
// (reserved keys, and which values set and which remove a key), and the
// bodies, each one path-layer call.
#include <fmt/format.h>

#include "vorn_core/vorn_fs/one_state.hpp"
#include "vorn_core/vorn_fs/vorn_fs.hpp"
#include "vorn_napi/encoding.hpp"
#include "vorn_napi/method_families.hpp"
#include "vorn_napi/vorn_file_system.hpp"

namespace vorn::napi {
namespace {

using StringMap = std::map<std::string, std::string>;

// The metadata of what `path` resolves to, each value as JavaScript text.
boost::asio::awaitable<Result<StringMap, core::FsError>> metadata_texts(core::VornFs& fs, std::string path) {
  auto read = core::one_state_read(fs, std::move(path), &core::VornFs::get_metadata);
  VORN_CO_TRY(core::XattrMap stored, co_await std::move(read));
  StringMap out;
  for (auto& [key, value] : stored) {
    // Values reach JavaScript as text: one that is not UTF-8 fails the whole read.
    if (encoding::utf8_error_text(value)) co_return Err(core::FsError(core::LlError(core::LlError::Posix{22})));
    out.emplace(key, std::move(value));
  }
  co_return out;
}

}  // namespace

Result<void, BindingError> check_set_metadata(std::vector<ArgValue>& args) {
  VORN_TRY(MetadataEntries entries, metadata_entries(std::get<Metadata>(args[1])));
  args[1] = std::move(entries);
  return {};
}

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
      auto found = co_await metadata_texts(fs, std::move(path));
      if (!found) co_return Err(to_js_error(found.error()));
      co_return JsResult(std::move(*found));
    }
    case MethodId::setMetadata: {
      auto done = co_await fs.set_metadata(std::move(path), std::get<MetadataEntries>(std::move(call.args[1])));
      if (!done) co_return Err(to_js_error(done.error()));
      co_return JsResult(Nothing{});
    }
    case MethodId::clearMetadata: {
      auto done = co_await fs.clear_metadata(std::move(path));
      if (!done) co_return Err(to_js_error(done.error()));
      co_return JsResult(Nothing{});
    }
    default:
      co_return Err(not_in_family(call.id));
  }
}

}  // namespace vorn::napi
