// The bodies of the promise methods by family, and the synchronous
// `resolvePath`. Each body runs on the binding's runtime inside the
// instance's span, after the argument checks of method_bodies.cpp, and
// reaches the file system only through the instance's `VornFs`.
#pragma once

#include <node_api.h>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/rt/begun.hpp"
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

// Each family's body. REQUIRES: the call passed the checks of
// method_bodies.cpp (which replace the text of writeText / appendText by its
// bytes) and the instance has a file system.

// readText, readBytes, writeText, writeBytes, appendText, appendBytes, chmod, utimes.
boost::asio::awaitable<MethodOutcome> run_content_method(std::shared_ptr<Instance> instance, MethodCall call);
// cp, rm, mv, mkdir, symlink, readlink.
boost::asio::awaitable<MethodOutcome> run_tree_method(std::shared_ptr<Instance> instance, MethodCall call);
// stat, lstat, exists, readdir, readdirWithFileTypes, realpath (link is
// refused by the checks: hard links are not supported).
boost::asio::awaitable<MethodOutcome> run_inspect_method(std::shared_ptr<Instance> instance, MethodCall call);
// newChange, editChange, currentChange, listChanges, createBookmark,
// moveBookmark, listBookmarks.
boost::asio::awaitable<MethodOutcome> run_change_method(std::shared_ptr<Instance> instance, MethodCall call);
// getMetadata, setMetadata, clearMetadata.
boost::asio::awaitable<MethodOutcome> run_metadata_method(std::shared_ptr<Instance> instance, MethodCall call);

// The same body begun on the calling thread: its outcome when every step was
// known without waiting, else the rest of it (which uses the instance's file
// system: the caller keeps the instance alive until it ends).
platform::rt::Begun<MethodOutcome> inspect_begin(const Instance& instance, const MethodCall& call);

// mpPeerCount.
boost::asio::awaitable<MethodOutcome> run_mp_method(std::shared_ptr<Instance> instance, MethodCall call);
// The body of the synchronous mpSubscribe (JavaScript thread): a subscription
// to the repository's multiplayer events. Errors: InvalidArg "multiplayer
// events require an active multiplayer session — call editChange with
// multiplayer: true first" when the repository has no session; the
// runtime's and the subscription's failures.
[[nodiscard]] Result<napi_value, BindingError> mp_subscribe(napi_env env, const Instance& instance,
                                                            const std::string& repo, napi_value callback);

// Where a method's body starts: the inspections (stat, lstat, exists, the
// listings, realpath) on the calling thread, as they are short and a warm
// one never waits; the others on the runtime.
Start start_of(MethodId id);
// The body of a call that starts here (see `start_of`), begun on the calling
// thread: a call whose outcome is known then needs no task. None when the
// checks before the body have something to say (`run_method_body` says it).
// An exception gives the panic error a task's end would.
std::optional<platform::rt::Begun<MethodOutcome>> begin_method(const Instance& instance, const MethodCall& call);

// The fault of a body handed a method of another family.
BindingError not_in_family(MethodId id);

// An absent optional boolean reads as false.
bool opt_bool(const ArgValue& v);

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
