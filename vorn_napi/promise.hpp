// Promise methods: a method body runs as a task on the binding's runtime
// (short ones start on the JavaScript thread and move there at their first
// wait), inside the instance's span; its outcome travels back to the
// JavaScript thread through the environment's settle queue, a thread-safe
// function referenced while a call is in flight (so that one keeps the event
// loop alive), where it becomes the resolution value or the rejection Error
// (whose stack shows the frames of the call); then the receiver pin is
// released. A body that throws (a panic) prints the panic report and rejects
// with the exception's text ("Panic in async function" when it has none).
// Each promise settles exactly once.
#pragma once

#include <node_api.h>
#include <atomic>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/rt/join_error.hpp"
#include "platform/trace/span.hpp"
#include "platform/base/shared_bytes.hpp"
#include "vorn_napi/binding_error.hpp"

namespace vorn::napi {

// Result kinds of the promise methods.
struct Nothing {};
// A `SharedBytes` result is handed to JavaScript as an external Buffer over
// its bytes where the runtime allows it (no copy), else copied; the Buffer
// keeps the bytes' owner alive until it is collected.
//
// Large results move to memory of their own, given back to the system when
// the Buffer is collected: held by JavaScript until a collection, heap blocks
// would keep the process's resident memory high. `held_buffer` takes the
// bytes over (small ones as they are); `copied_buffer` copies them.
[[nodiscard]] SharedBytes held_buffer(std::vector<std::uint8_t> bytes);
[[nodiscard]] SharedBytes copied_buffer(std::span<const std::uint8_t> bytes);

// Text whose bytes were checked as UTF-8 already: the string is made from
// them directly (from one byte per character when all are ASCII).
struct JsText {
  SharedBytes bytes;
  bool ascii = false;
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
// `readdirWithFileTypes`, packed: the names, each followed by "/" (a
// character no name should hold), and one kind letter per entry ('f' file,
// 'd' directory, 'l' symlink, '-' other). Becomes the same array of records
// as std::vector<JsDirent>, built by one JavaScript function per call instead
// of a Node-API object per record; a name holding "/" makes it take the
// record-by-record way.
struct JsDirents {
  std::string names;
  std::string kinds;
  bool ascii = true;      // no byte of a name is above 0x7f
  bool separable = true;  // no name holds "/"
  // Where each name ends in `names`, kept only once a name holds "/" (the
  // separators then no longer tell the names apart).
  std::vector<std::size_t> ends;

  void add(std::string_view name, char kind);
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
                              std::uint32_t, bool, SharedBytes, JsText, JsStats, std::vector<JsDirent>, JsDirents,
                              JsChangeInfo, std::vector<JsChangeInfo>, JsNewChange>;
using MethodOutcome = Result<JsResult, BindingError>;

inline constexpr std::string_view kPanicMessage = "Panic in async function";

// A hook for an instance's inode layer (`on_take_backs_pending`), callable
// from any thread: while it was last called with true, the environment's
// event loop is held open, as an open socket would hold it, and `held`
// says so. Made on the JavaScript thread. Errors: the settle queue could not
// be made.
[[nodiscard]] Result<std::function<void(bool)>, BindingError> take_back_hold(napi_env env,
                                                                             std::shared_ptr<std::atomic<bool>> held);

// Where a body's first steps run: on a runtime thread, or on the JavaScript
// thread inside the method's callback until the body first waits (the rest
// runs on the runtime's threads). A warm call of a short body then costs no
// thread hop; a long body would hold the JavaScript thread.
enum class Start { Runtime, Here };

// Creates the promise and its settler, then starts the body as a task of the
// binding's runtime inside `span` (absent: no span). `this_ref` (may be
// null) is deleted once the promise has settled, or here on failure.
// `make_body` is called once, on the thread that starts the task. Either
// way the promise settles from the settle queue, never inside the callback.
// Errors: a failed step (promise, thread-safe function, missing runtime);
// nothing was started then.
using BodyFactory = std::move_only_function<boost::asio::awaitable<MethodOutcome>()>;
[[nodiscard]] Result<napi_value, BindingError> start_method(napi_env env, napi_ref this_ref, BodyFactory make_body,
                                                            platform::trace::Span span, Start where = Start::Runtime);
[[nodiscard]] Result<napi_value, BindingError> start_method(napi_env env, napi_ref this_ref,
                                                            boost::asio::awaitable<MethodOutcome> body,
                                                            platform::trace::Span span, Start where = Start::Runtime);

// Settles a call whose outcome was known when it was made, with no task:
// from the settle queue, as `start_method` settles a body that ended while
// it was starting it. `this_ref` as for `start_method`.
[[nodiscard]] Result<napi_value, BindingError> settle_method(napi_env env, napi_ref this_ref, MethodOutcome outcome);

struct EnvData;
// Aborts the method tasks started on the JavaScript thread that still run;
// the environment's clean-up does it before the runtime goes.
void abort_started_here(EnvData& data);

// The error of a task that ended without a value: a panic (an exception
// escaped it) rejects with the exception's text, after the panic report is
// printed; an aborted task, or one without a text, with kPanicMessage.
[[nodiscard]] BindingError panic_error(const platform::rt::JoinError& error);

// The function that builds records from a JsDirents, made once per
// environment at registration; nullptr when it cannot be made (records are
// then built one by one).
[[nodiscard]] napi_ref make_dirents_builder(napi_env env);

// The JavaScript value of a result (JavaScript thread).
[[nodiscard]] Result<napi_value, BindingError> to_js(napi_env env, const JsResult& value);

}  // namespace vorn::napi
