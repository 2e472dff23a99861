// Bodies of the promise methods: the checks each makes before it reaches the
// path layer (encodings, times, revisions, limits, change ids), in the order
// the methods make them. Everything after those checks needs the path layer.
#include <fmt/format.h>

#include "sdk/ids.hpp"
#include "vorn_napi/checks.hpp"
#include "vorn_napi/encoding.hpp"
#include "vorn_napi/fs_factory.hpp"
#include "vorn_napi/methods.hpp"
#include "vorn_napi/vorn_file_system.hpp"

namespace vorn::napi {
namespace {

std::optional<std::string> opt_string(const ArgValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  return std::nullopt;
}

// The checks of a body that come before any path-layer call.
Result<void, BindingError> precheck(const MethodCall& call) {
  const auto& a = call.args;
  switch (call.id) {
    case MethodId::readText: {
      VORN_TRY(encoding::Encoding enc, encoding::lookup(opt_string(a[1])));
      (void)enc;
      return {};
    }
    case MethodId::writeText:
    case MethodId::appendText: {
      VORN_TRY(std::string bytes, encoding::string_to_bytes(std::get<std::string>(a[1]), opt_string(a[2])));
      (void)bytes;
      return {};
    }
    case MethodId::utimes: {
      VORN_TRY(EpochTime atime, epoch_millis_to_time(std::get<double>(a[1])));
      VORN_TRY(EpochTime mtime, epoch_millis_to_time(std::get<double>(a[2])));
      (void)atime;
      (void)mtime;
      return {};
    }
    case MethodId::newChange:
    case MethodId::editChange: {
      VORN_TRY(std::optional<sdk::Rev> rev, revision_arg(opt_string(a[1]), opt_string(a[2])));
      if (!rev) return Err(BindingError::generic("specify either bookmark or changeId"));
      return {};
    }
    case MethodId::listChanges:
      if (auto* limit = std::get_if<double>(&a[1])) VORN_TRY_VOID(non_negative_finite("limit", *limit));
      return {};
    case MethodId::moveBookmark: {
      const std::string& text = std::get<std::string>(a[2]);
      if (auto id = sdk::ChangeId::from_str(text); !id)
        return Err(BindingError::invalid_arg(fmt::format("invalid reverse-hex change ID '{}': {}", text, id.error())));
      return {};
    }
    case MethodId::link:
      return Err(BindingError::generic(fmt::format("'{}' is not supported", "hard links")));
    default:
      return {};
  }
}

}  // namespace

boost::asio::awaitable<MethodOutcome> run_method_body(std::shared_ptr<Instance> instance, MethodCall call) {
  (void)instance;
  if (auto checked = precheck(call); !checked) co_return Err(std::move(checked).error());
  co_return Err(path_layer_missing());
}

}  // namespace vorn::napi
