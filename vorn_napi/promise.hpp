// Promise methods: a method body runs as a task on the binding's runtime,
// inside the instance's span; its outcome travels back to the JavaScript
// thread through a per-call thread-safe function (referenced, so a call in
// flight keeps the event loop alive), where it becomes the resolution value
// or the rejection Error; then the receiver pin is released. A body that
// throws (a panic) prints the panic report and rejects with the exception's
// text ("Panic in async function" when it has none). Each promise
// settles exactly once.
#pragma once

#include <node_api.h>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/rt/join_error.hpp"
#include "platform/trace/span.hpp"
#include "vorn_napi/binding_error.hpp"

namespace vorn::napi {

// Result kinds of the promise methods.
struct Nothing {};
// Handed to JavaScript as an external Buffer over these bytes where the
// runtime allows it (no copy), else copied.
struct BufferResult {
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;

  static BufferResult of(std::vector<std::uint8_t> bytes) {
    return {std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))};
  }
};

// The result records. Each becomes a plain object whose properties are
// defined in one call, in field order, writable, enumerable and configurable.
// `stat` / `lstat`: exactly one of the three kinds is true; `mode` holds
// permission bits only; `mtime` is milliseconds since the epoch (0 before it).
struct JsStats {
  bool is_file = false;
  bool is_directory = false;
  bool is_symbolic_link = false;
  std::uint32_t mode = 0;
  double size = 0;
  double mtime = 0;
};
// One entry of `readdirWithFileTypes`.
struct JsDirent {
  std::string name;
  bool is_file = false;
  bool is_directory = false;
  bool is_symbolic_link = false;
};
// `currentChange` and each element of `listChanges`: a change ID (32
// letters) and a commit ID (40 hex digits).
struct JsChangeInfo {
  std::string change_id;
  std::string commit_oid;
};
// `newChange` / `editChange`: the ID of the change that is now current.
struct JsNewChange {
  std::string change_oid;
};

using JsResult = std::variant<Nothing, std::string, std::vector<std::string>, std::map<std::string, std::string>,
                              std::uint32_t, bool, BufferResult, JsStats, std::vector<JsDirent>, JsChangeInfo,
                              std::vector<JsChangeInfo>, JsNewChange>;
using MethodOutcome = Result<JsResult, BindingError>;

inline constexpr std::string_view kPanicMessage = "Panic in async function";

// Creates the promise and its settler, then spawns `body` on the binding's
// runtime inside `span` (absent: no span). `this_ref` (may be null) is
// deleted once the promise has settled, or here on failure.
// Errors: a failed step (promise, thread-safe function, missing runtime);
// nothing was started then.
[[nodiscard]] Result<napi_value, BindingError> start_method(napi_env env, napi_ref this_ref,
                                                            boost::asio::awaitable<MethodOutcome> body,
                                                            platform::trace::Span span);

// The error of a task that ended without a value: a panic (an exception
// escaped it) rejects with the exception's text, after the panic report is
// printed; an aborted task, or one without a text, with kPanicMessage.
[[nodiscard]] BindingError panic_error(const platform::rt::JoinError& error);

// The JavaScript value of a result (JavaScript thread).
[[nodiscard]] Result<napi_value, BindingError> to_js(napi_env env, const JsResult& value);

}  // namespace vorn::napi
