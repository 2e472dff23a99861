// The bodies of the promise methods by family, and the synchronous
// `resolvePath`. Each body runs on the binding's runtime inside the
// instance's span, after the argument checks of method_bodies.cpp, and
// reaches the file system only through the instance's `VornFs`.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"
#include "sdk/client/vcs_write_types.hpp"
#include "vorn_core/errors/fs_error.hpp"
#include "vorn_napi/binding_error.hpp"
#include "vorn_napi/methods.hpp"
#include "vorn_napi/promise.hpp"

namespace vorn::napi {

// A path-layer error as JavaScript sees it: GenericFailure with its display text.
BindingError to_js_error(const core::FsError& error);

// The text of an optional string argument (absent: none).
std::optional<std::string> opt_string(const ArgValue& v);

// newChange, editChange, currentChange, listChanges, createBookmark,
// moveBookmark, listBookmarks. REQUIRES: the call passed its checks.
boost::asio::awaitable<MethodOutcome> run_change_method(std::shared_ptr<Instance> instance, MethodCall call);

// The entries setMetadata hands on, in key order: null and "" remove a key,
// any other text sets it; the numeric field is 0. Errors: GenericFailure
// "invalid argument: '{key}' is a reserved, read-only metadata key" for the
// first key "org" or "repo" (compared exactly), before anything else.
[[nodiscard]] Result<std::vector<sdk::XattrChange>, BindingError> metadata_entries(const Metadata& metadata);

// `base` joined with `path` (`path` alone when it is absolute) and
// normalised lexically: "." and empty names dropped, ".." removes a name and
// stays at the root. Nothing is looked up. Errors: GenericFailure "invalid
// argument: path must be absolute, got '{joined}'".
[[nodiscard]] Result<std::string, BindingError> resolve_path(std::string_view base, std::string_view path);

}  // namespace vorn::napi
