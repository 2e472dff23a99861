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

// Each family's body. REQUIRES: the call passed its method's checks (its
// `MethodSpec::checks`) and the instance has a file system.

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

// The methods' checks (see `ArgChecks`), with the argument each replaces.
// readText: the encoding name by its `encoding::Encoding`.
Result<void, BindingError> check_read_text(std::vector<ArgValue>& args);
// writeText, appendText: the text by its bytes (`BufferArg`).
Result<void, BindingError> check_write_text(std::vector<ArgValue>& args);
// chmod: the mode by its `FileMode` (file_mode).
Result<void, BindingError> check_chmod(std::vector<ArgValue>& args);
// utimes: both times by their `FileTime`s (epoch_millis_to_time), atime first.
Result<void, BindingError> check_utimes(std::vector<ArgValue>& args);
// newChange, editChange: the bookmark by the `sdk::Rev` the pair names
// (revision_arg). Errors: revision_arg's; GenericFailure "specify either
// bookmark or changeId" when neither is given.
Result<void, BindingError> check_revision(std::vector<ArgValue>& args);
// listChanges: the limit by its count (`std::uint64_t`, 50 when absent).
Result<void, BindingError> check_limit(std::vector<ArgValue>& args);
// moveBookmark: the change ID by its `sdk::ChangeId` (change_id_arg).
Result<void, BindingError> check_change_id(std::vector<ArgValue>& args);
// setMetadata: the object by its `MetadataEntries` (metadata_entries).
Result<void, BindingError> check_set_metadata(std::vector<ArgValue>& args);
// link: always GenericFailure "'hard links' is not supported".
Result<void, BindingError> refuse_link(std::vector<ArgValue>& args);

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
// thread: a call whose outcome is known then needs no task. None for a
// method with checks before its body (`run_method_body` runs them).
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
