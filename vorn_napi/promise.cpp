#include "vorn_napi/promise.hpp"

#include <fmt/format.h>

#include <boost/asio/post.hpp>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/concurrent/guarded.hpp"
#include "platform/rt/start_here.hpp"
#include "vorn_backtrace/crash_reporter.hpp"
#include "vorn_core/vorn_data/cache/blob_bytes.hpp"  // vocabulary type (README, Layout)
#include "vorn_napi/env_data.hpp"
#include "vorn_napi/napi_support.hpp"
#include "vorn_napi/threadsafe.hpp"
#include "vorn_napi/vorn_file_system.hpp"

namespace vorn::napi {
namespace {

namespace rt = platform::rt;

// One call's promise, made and freed on the JavaScript thread. Held by the
// call's task until the task queues its outcome (or, when the body threw or
// was aborted, by the task's end hook), then by the queued settlement.
struct Settler {
  napi_deferred deferred = nullptr;
  napi_ref this_ref = nullptr;
  napi_ref origin = nullptr;  // an Error made at the call, for the caller's frames
  // The outcome of a body that ended while its call was starting it.
  std::optional<MethodOutcome> ended_here;
};

// The call whose body this thread is starting (inside its method callback).
thread_local Settler* t_starting = nullptr;

// What the environment's settle queue carries: a call's promise and its outcome.
struct Settlement {
  std::unique_ptr<Settler> settler;
  MethodOutcome outcome;
};

// Queues `settler`'s outcome on `queue`; when the queue has been finalised
// (environment teardown) the settlement is dropped here, its references with
// the environment.
void queue_settlement(ThreadsafeFunction& queue, Settler* settler, MethodOutcome outcome) {
  auto item = std::make_unique<Settlement>(Settlement{std::unique_ptr<Settler>(settler), std::move(outcome)});
  if (queue.call(item.get())) item.release();
}

// Hands `settler`'s outcome back: kept for the caller when the body ended
// while its call was starting it, else queued.
void deliver(ThreadsafeFunction& queue, Settler* settler, MethodOutcome outcome) {
  if (t_starting == settler) {
    settler->ended_here.emplace(std::move(outcome));
    return;
  }
  queue_settlement(queue, settler, std::move(outcome));
}

void delete_ref(napi_env env, napi_ref ref) {
  if (ref == nullptr) return;
  std::uint32_t count = 0;
  napi_reference_unref(env, ref, &count);
  napi_delete_reference(env, ref);
}

// The JavaScript frames of the call (`origin`'s stack without its first
// line) under `error`'s own first line: a settlement runs with no frames of
// its own.
void add_call_frames(napi_env env, napi_value error, napi_ref origin, const BindingError& what) {
  napi_value origin_error = nullptr, origin_stack = nullptr;
  if (origin == nullptr || napi_get_reference_value(env, origin, &origin_error) != napi_ok || origin_error == nullptr ||
      napi_get_named_property(env, origin_error, "stack", &origin_stack) != napi_ok)
    return;
  std::size_t len = 0;
  if (napi_get_value_string_utf8(env, origin_stack, nullptr, 0, &len) != napi_ok) return;
  std::string frames(len + 1, '\0');
  if (napi_get_value_string_utf8(env, origin_stack, frames.data(), frames.size(), &len) != napi_ok) return;
  frames.resize(len);
  // The first line is "Error" (the origin has no message); frames follow it.
  const std::size_t first_frame = frames.find("\n    at ");
  if (first_frame == std::string::npos) return;
  std::string stack = fmt::format("Error: {}{}", what.message, std::string_view(frames).substr(first_frame));
  napi_value text = nullptr;
  if (napi_create_string_utf8(env, stack.data(), stack.size(), &text) == napi_ok)
    napi_set_named_property(env, error, "stack", text);
}

// The settle queue holds the event loop open while a call is in flight, or
// while an instance has writes to take back (as an open socket would).
void hold_loop(napi_env env, EnvData& data) {
  const bool want = data.in_flight > 0 || data.take_backs->load() > 0;
  if (want == data.holding_loop || !data.settle_queue) return;
  data.holding_loop = want;
  if (want)
    data.settle_queue->ref(env);
  else
    data.settle_queue->unref(env);
}

void settle_promise(napi_env env, napi_value /*js_callback*/, void* /*context*/, void* data) {
  std::unique_ptr<Settlement> settlement(static_cast<Settlement*>(data));
  if (env == nullptr) return;  // teardown: nothing may touch JavaScript any more
  if (!settlement->settler) {
    // No call's outcome: the count of writes to take back changed.
    if (EnvData* env_state = env_data(env)) {
      hold_loop(env, *env_state);
      drop_orphans(env_state->orphans);
    }
    return;
  }
  Settler& settler = *settlement->settler;
  const MethodOutcome& outcome = settlement->outcome;
  napi_ref this_ref = std::exchange(settler.this_ref, nullptr);
  napi_ref origin = std::exchange(settler.origin, nullptr);
  Result<napi_value, BindingError> value = outcome ? to_js(env, *outcome) : Err(outcome.error());
  if (EnvData* data = env_data(env); data != nullptr) {
    --data->in_flight;
    hold_loop(env, *data);
  }
  if (value) {
    if (napi_status s = napi_resolve_deferred(env, settler.deferred, *value); s != napi_ok)
      if (napi_value error = make_error_object(env, call_failed(s, "Resolve deferred value failed")))
        napi_reject_deferred(env, settler.deferred, error);
  } else {
    napi_value error = make_error_object(env, value.error());
    if (error == nullptr)
      napi_get_undefined(env, &error);
    else
      add_call_frames(env, error, origin, value.error());
    napi_reject_deferred(env, settler.deferred, error);
  }
  delete_ref(env, origin);
  delete_ref(env, this_ref);
}

// Runs the body and queues its outcome itself; a body that throws never gets
// here, and the task's end hook queues the panic error instead.
boost::asio::awaitable<void> run_and_settle(boost::asio::awaitable<MethodOutcome> body,
                                            std::shared_ptr<ThreadsafeFunction> queue, Settler* settler) {
  MethodOutcome outcome = co_await std::move(body);
  deliver(*queue, settler, std::move(outcome));
}

// An Error made now, on the JavaScript thread inside the method's callback:
// its stack holds the caller's frames, which a rejection shows.
void capture_origin(napi_env env, Settler& settler) {
  napi_value empty = nullptr, origin = nullptr;
  if (napi_create_string_utf8(env, "", 0, &empty) == napi_ok &&
      napi_create_error(env, nullptr, empty, &origin) == napi_ok)
    napi_create_reference(env, origin, 1, &settler.origin);
}

Result<napi_value, BindingError> make_bool(napi_env env, bool b) {
  napi_value out = nullptr;
  if (napi_status s = napi_get_boolean(env, b, &out); s != napi_ok)
    return Err(call_failed(s, "Failed to get a boolean"));
  return out;
}

Result<napi_value, BindingError> make_double(napi_env env, double d) {
  napi_value out = nullptr;
  if (napi_status s = napi_create_double(env, d, &out); s != napi_ok)
    return Err(call_failed(s, "Failed to create a number"));
  return out;
}

Result<napi_value, BindingError> to_js_record(napi_env env, const JsStats& st) {
  VORN_TRY(napi_value is_file, make_bool(env, st.is_file));
  VORN_TRY(napi_value is_directory, make_bool(env, st.is_directory));
  VORN_TRY(napi_value is_symbolic_link, make_bool(env, st.is_symbolic_link));
  napi_value mode = nullptr;
  if (napi_status s = napi_create_uint32(env, st.mode, &mode); s != napi_ok)
    return Err(call_failed(s, "Failed to create a number"));
  VORN_TRY(napi_value size, make_double(env, st.size));
  VORN_TRY(napi_value mtime, make_double(env, st.mtime));
  return make_record<6>(env, {{{"isFile", is_file},
                               {"isDirectory", is_directory},
                               {"isSymbolicLink", is_symbolic_link},
                               {"mode", mode},
                               {"size", size},
                               {"mtime", mtime}}});
}

Result<napi_value, BindingError> to_js_record(napi_env env, const JsDirent& d) {
  VORN_TRY(napi_value name, make_string(env, d.name));
  VORN_TRY(napi_value is_file, make_bool(env, d.is_file));
  VORN_TRY(napi_value is_directory, make_bool(env, d.is_directory));
  VORN_TRY(napi_value is_symbolic_link, make_bool(env, d.is_symbolic_link));
  return make_record<4>(
      env,
      {{{"name", name}, {"isFile", is_file}, {"isDirectory", is_directory}, {"isSymbolicLink", is_symbolic_link}}});
}

Result<napi_value, BindingError> to_js_record(napi_env env, const JsChangeInfo& c) {
  VORN_TRY(napi_value change_id, make_string(env, c.change_id));
  VORN_TRY(napi_value commit_oid, make_string(env, c.commit_oid));
  return make_record<2>(env, {{{"changeId", change_id}, {"commitOid", commit_oid}}});
}

Result<napi_value, BindingError> to_js_record(napi_env env, const JsNewChange& c) {
  VORN_TRY(napi_value change_oid, make_string(env, c.change_oid));
  return make_record<1>(env, {{{"changeOid", change_oid}}});
}

// An array of records, element i set at index i.
template <class T>
Result<napi_value, BindingError> to_js_records(napi_env env, const std::vector<T>& items) {
  napi_value out = nullptr;
  if (napi_status s = napi_create_array_with_length(env, items.size(), &out); s != napi_ok)
    return Err(call_failed(s, "Failed to create an array"));
  for (std::size_t i = 0; i < items.size(); ++i) {
    VORN_TRY(napi_value item, to_js_record(env, items[i]));
    if (napi_status s = napi_set_element(env, out, static_cast<std::uint32_t>(i), item); s != napi_ok)
      return Err(call_failed(s, fmt::format("Failed to set element with index `{}`", i)));
  }
  return out;
}

// The builder's source. Built-ins it uses are taken when it is made, so that
// later changes to them by scripts do not reach it. A name holding "/" makes
// the piece count differ from the kind count: the caller then builds the
// records one by one.
constexpr std::string_view kDirentsBuilder = R"js((() => {
  'use strict';
  const split = Function.prototype.call.bind(String.prototype.split);
  const MakeArray = Array;
  return function dirents(names, kinds) {
    const list = split(names, '/');
    const n = kinds.length;
    if (list.length !== n + 1) return undefined;
    const out = new MakeArray(n);
    for (let i = 0; i < n; i++) {
      const k = kinds[i];
      out[i] = { name: list[i], isFile: k === 'f', isDirectory: k === 'd', isSymbolicLink: k === 'l' };
    }
    return out;
  };
})())js";

std::vector<JsDirent> unpack(const JsDirents& packed) {
  std::vector<JsDirent> out;
  out.reserve(packed.kinds.size());
  std::size_t at = 0;
  for (std::size_t i = 0; i < packed.kinds.size(); ++i) {
    const char kind = packed.kinds[i];
    const std::size_t end = packed.separable ? packed.names.find('/', at) : packed.ends[i];
    out.push_back(JsDirent{packed.names.substr(at, end - at), kind == 'f', kind == 'd', kind == 'l'});
    at = end + 1;
  }
  return out;
}

// Names and kinds become two strings and one call of the environment's
// builder; without a builder, or when it declines, the records are built one
// by one from the unpacked entries. Either way the same array.
Result<napi_value, BindingError> to_js_dirents(napi_env env, const JsDirents& packed) {
  EnvData* data = env_data(env);
  napi_value builder = nullptr, args[2] = {nullptr, nullptr}, recv = nullptr, out = nullptr;
  const auto make_names = [&] {
    return packed.ascii ? napi_create_string_latin1(env, packed.names.data(), packed.names.size(), &args[0])
                        : napi_create_string_utf8(env, packed.names.data(), packed.names.size(), &args[0]);
  };
  const bool made = packed.separable && data != nullptr && data->dirents_builder != nullptr &&
                    napi_get_reference_value(env, data->dirents_builder, &builder) == napi_ok && builder != nullptr &&
                    make_names() == napi_ok &&
                    napi_create_string_latin1(env, packed.kinds.data(), packed.kinds.size(), &args[1]) == napi_ok &&
                    napi_get_undefined(env, &recv) == napi_ok;
  if (made) {
    if (napi_call_function(env, recv, builder, 2, args, &out) == napi_ok) {
      napi_valuetype t = napi_undefined;
      if (napi_typeof(env, out, &t) == napi_ok && t == napi_object) return out;
    } else {
      bool pending = false;
      if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
        napi_value ignored = nullptr;
        napi_get_and_clear_last_exception(env, &ignored);
      }
    }
  }
  return to_js_records(env, unpack(packed));
}

void release_buffer(napi_env /*env*/, void* /*data*/, void* hint) {
  delete static_cast<std::shared_ptr<const void>*>(hint);
}

Result<napi_value, BindingError> make_buffer(napi_env env, const SharedBytes& result) {
  napi_value out = nullptr;
  if (result.size() != 0) {
    auto* keep = new std::shared_ptr<const void>(result.owner());
    napi_status s = napi_create_external_buffer(env, result.size(), const_cast<std::uint8_t*>(result.data()),
                                                &release_buffer, keep, &out);
    if (s == napi_ok) return out;
    delete keep;
    if (s != napi_no_external_buffers_allowed) return Err(call_failed(s, "Failed to create the result value"));
  }
  if (napi_status s = napi_create_buffer_copy(env, result.size(), result.data(), nullptr, &out); s != napi_ok)
    return Err(call_failed(s, "Failed to create the result value"));
  return out;
}

}  // namespace

// Starts method tasks for the JavaScript thread. Waking a runtime thread is a
// system call that cost the JavaScript thread as much as the rest of a call;
// calls made while an earlier one waits to start join its batch, and one
// runtime thread wakes the others for them.
class TaskStarter : public std::enable_shared_from_this<TaskStarter> {
 public:
  explicit TaskStarter(rt::Runtime& runtime) : here_(runtime) {}

  // Tasks whose first steps run on the JavaScript thread (Start::Here).
  rt::HereStarter& here() { return here_; }

  struct Pending {
    std::move_only_function<boost::asio::awaitable<void>()> make_body;  // called on the starting thread
    platform::trace::ContextRef context;
    std::function<void(Result<void, rt::JoinError>)> on_done;
  };

  // JavaScript thread. `runtime` outlives every handler it runs.
  void start(rt::Runtime& runtime, Pending task) {
    {
      auto q = queue_.lock();
      q->pending.push_back(std::move(task));
      if (q->draining) return;
      q->draining = true;
    }
    boost::asio::post(runtime.executor(), [self = shared_from_this(), &runtime] { self->drain(runtime); });
  }

 private:
  // On a runtime thread: each task but the last of a batch goes to a thread
  // of its own; the last starts here (its first steps run on this thread).
  void drain(rt::Runtime& runtime) {
    for (;;) {
      // The emptied batch's storage goes back to the queue: the JavaScript
      // thread's next calls then queue without growing it again.
      std::vector<Pending>& batch = spare_;  // empty here
      {
        auto q = queue_.lock();
        if (q->pending.empty()) {
          q->draining = false;
          return;
        }
        batch.swap(q->pending);
      }
      for (std::size_t i = 0; i + 1 < batch.size(); ++i)
        boost::asio::post(runtime.executor(), [&runtime, task = std::move(batch[i])]() mutable {
          runtime.spawn_then(task.make_body(), std::move(task.context), std::move(task.on_done));
        });
      Pending& last = batch.back();
      runtime.spawn_then(last.make_body(), std::move(last.context), std::move(last.on_done));
      batch.clear();
    }
  }

  rt::HereStarter here_;
  struct Queue {
    std::vector<Pending> pending;
    bool draining = false;  // a drain is queued or running
  };
  platform::concurrent::Guarded<Queue> queue_;
  std::vector<Pending> spare_;    // the running drain's batch (one drain runs at a time)
};

void JsDirents::add(std::string_view name, char kind) {
  for (const char c : name) ascii &= static_cast<unsigned char>(c) < 0x80;
  if (separable && name.find('/') != std::string_view::npos) {
    separable = false;
    // The names so far hold no "/": each ends at a separator.
    for (std::size_t at = names.find('/'); at != std::string::npos; at = names.find('/', at + 1)) ends.push_back(at);
  }
  names.append(name);
  if (!separable) ends.push_back(names.size());
  names.push_back('/');
  kinds.push_back(kind);
}

SharedBytes held_buffer(std::vector<std::uint8_t> bytes) {
  if (bytes.size() < core::kOwnMappingBytes) return SharedBytes::of(std::move(bytes));
  return copied_buffer(bytes);  // the vector goes back to the heap on return, for the next read to reuse
}

SharedBytes copied_buffer(std::span<const std::uint8_t> bytes) {
  // A large one in a mapping of its own, which goes back to the system when
  // JavaScript lets the Buffer go.
  auto held = std::make_shared<const core::BlobBytes>(bytes.begin(), bytes.end());
  const std::size_t size = held->size();
  return SharedBytes::view(std::move(held), 0, size);
}

void abort_started_here(EnvData& data) {
  if (data.starter) data.starter->here().abort_all();
}

napi_ref make_dirents_builder(napi_env env) {
  napi_value source = nullptr, fn = nullptr;
  napi_ref ref = nullptr;
  if (napi_create_string_utf8(env, kDirentsBuilder.data(), kDirentsBuilder.size(), &source) != napi_ok ||
      napi_run_script(env, source, &fn) != napi_ok || napi_create_reference(env, fn, 1, &ref) != napi_ok) {
    bool pending = false;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
      napi_value ignored = nullptr;
      napi_get_and_clear_last_exception(env, &ignored);
    }
    return nullptr;
  }
  return ref;
}

BindingError panic_error(const rt::JoinError& error) {
  if (error.is_cancelled() || error.message.empty()) return BindingError::generic(std::string(kPanicMessage));
  backtrace::report_panic(error.message);
  return BindingError::generic(error.message);
}

Result<napi_value, BindingError> to_js(napi_env env, const JsResult& value) {
  napi_value out = nullptr;
  napi_status s = napi_ok;
  if (std::holds_alternative<Nothing>(value)) {
    s = napi_get_undefined(env, &out);
  } else if (auto* text = std::get_if<std::string>(&value)) {
    return make_string(env, *text);
  } else if (auto* list = std::get_if<std::vector<std::string>>(&value)) {
    s = napi_create_array_with_length(env, list->size(), &out);
    for (std::size_t i = 0; s == napi_ok && i < list->size(); ++i) {
      VORN_TRY(napi_value item, make_string(env, (*list)[i]));
      s = napi_set_element(env, out, static_cast<std::uint32_t>(i), item);
    }
  } else if (auto* map = std::get_if<std::map<std::string, std::string>>(&value)) {
    // Defined, not assigned: a key "__proto__" is an own property like any other.
    s = napi_create_object(env, &out);
    for (auto it = map->begin(); s == napi_ok && it != map->end(); ++it) {
      VORN_TRY(napi_value key, make_string(env, it->first));
      VORN_TRY(napi_value item, make_string(env, it->second));
      const napi_property_descriptor prop{
          nullptr, key, nullptr, nullptr, nullptr, item,
          static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable), nullptr};
      s = napi_define_properties(env, out, 1, &prop);
    }
  } else if (auto* n = std::get_if<std::uint32_t>(&value)) {
    s = napi_create_uint32(env, *n, &out);
  } else if (auto* b = std::get_if<bool>(&value)) {
    s = napi_get_boolean(env, *b, &out);
  } else if (auto* text = std::get_if<JsText>(&value)) {
    const auto* chars = reinterpret_cast<const char*>(text->bytes.data());
    s = text->ascii ? napi_create_string_latin1(env, chars, text->bytes.size(), &out)
                    : napi_create_string_utf8(env, chars, text->bytes.size(), &out);
  } else if (auto* st = std::get_if<JsStats>(&value)) {
    return to_js_record(env, *st);
  } else if (auto* dirents = std::get_if<std::vector<JsDirent>>(&value)) {
    return to_js_records(env, *dirents);
  } else if (auto* packed = std::get_if<JsDirents>(&value)) {
    return to_js_dirents(env, *packed);
  } else if (auto* change = std::get_if<JsChangeInfo>(&value)) {
    return to_js_record(env, *change);
  } else if (auto* changes = std::get_if<std::vector<JsChangeInfo>>(&value)) {
    return to_js_records(env, *changes);
  } else if (auto* created = std::get_if<JsNewChange>(&value)) {
    return to_js_record(env, *created);
  } else {
    return make_buffer(env, std::get<SharedBytes>(value));
  }
  if (s != napi_ok) return Err(call_failed(s, "Failed to create the result value"));
  return out;
}

namespace {

// The environment's settle queue, made unreferenced when missing.
Result<void, BindingError> ensure_settle_queue(napi_env env, EnvData& data) {
  if (data.settle_queue) return {};
  auto made = ThreadsafeFunction::create(env, nullptr, "napi_resolve_deferred", &settle_promise, nullptr);
  if (!made) return Err(std::move(made).error());
  data.settle_queue = std::move(*made);
  data.settle_queue->unref(env);
  data.holding_loop = false;
  return {};
}

}  // namespace

Result<std::function<void(bool)>, BindingError> take_back_hold(napi_env env,
                                                               std::shared_ptr<std::atomic<bool>> held_flag) {
  EnvData* data = env_data(env);
  if (data == nullptr) return Err(BindingError::generic("the binding's runtime has shut down"));
  VORN_TRY_VOID(ensure_settle_queue(env, *data));
  return std::function<void(bool)>(
      [count = data->take_backs, queue = data->settle_queue, flag = std::move(held_flag)](bool held) {
        flag->store(held);
        count->fetch_add(held ? 1 : -1);
        // The JavaScript thread refs or unrefs the queue.
        auto item = std::make_unique<Settlement>(Settlement{nullptr, MethodOutcome(Nothing{})});
        if (queue->call(item.get())) item.release();
      });
}

namespace {

// A call's promise and its settler, counted in flight (which keeps the event
// loop alive until it settles). Errors: a failed step, with `this_ref`
// deleted; nothing is in flight then.
Result<std::pair<napi_value, Settler*>, BindingError> open_call(napi_env env, napi_ref this_ref, EnvData*& data) {
  auto settler = std::make_unique<Settler>();
  settler->this_ref = this_ref;
  auto fail = [&](BindingError e) {
    delete_ref(env, std::exchange(settler->this_ref, nullptr));
    return Err(std::move(e));
  };
  data = env_data(env);
  if (data == nullptr || !data->runtime) return fail(BindingError::generic("the binding's runtime has shut down"));
  napi_value promise = nullptr;
  if (napi_status s = napi_create_promise(env, &settler->deferred, &promise); s != napi_ok)
    return fail(call_failed(s, "Failed to create the promise"));
  // One settle queue per environment, referenced while a call is in flight:
  // a thread-safe function made and closed per call cost the JavaScript
  // thread as much as the rest of a warm call, and each woke it on its own.
  if (auto made = ensure_settle_queue(env, *data); !made) return fail(std::move(made).error());
  ++data->in_flight;
  hold_loop(env, *data);
  return std::pair<napi_value, Settler*>(promise, settler.release());
}

}  // namespace

Result<napi_value, BindingError> settle_method(napi_env env, napi_ref this_ref, MethodOutcome outcome) {
  EnvData* data = nullptr;
  VORN_TRY(auto opened, open_call(env, this_ref, data));
  auto [promise, settler] = opened;
  if (!outcome) capture_origin(env, *settler);
  queue_settlement(*data->settle_queue, settler, std::move(outcome));
  return promise;
}

Result<napi_value, BindingError> start_method(napi_env env, napi_ref this_ref, BodyFactory make_body,
                                              platform::trace::Span span, Start where) {
  EnvData* data = nullptr;
  VORN_TRY(auto opened, open_call(env, this_ref, data));
  auto [promise, held] = opened;
  // One task: it settles its own promise; the end hook acts only when the
  // body threw or was aborted, so it never settles twice.
  auto on_done = [queue = data->settle_queue, held](Result<void, rt::JoinError> ended) {
    if (!ended) deliver(*queue, held, Err(panic_error(ended.error())));
  };
  auto run = [make_body = std::move(make_body), queue = data->settle_queue, held]() mutable {
    return run_and_settle(make_body(), std::move(queue), held);
  };
  if (!data->starter) data->starter = std::make_shared<TaskStarter>(*data->runtime);
  // The body's context begins the call: every service step of it counts
  // against one bound from now.
  if (where == Start::Runtime) {
    // The caller's frames are taken before the body can settle.
    capture_origin(env, *held);
    // The body's frames are made on the runtime thread that starts it.
    data->starter->start(
        *data->runtime,
        TaskStarter::Pending{std::move(run), platform::trace::new_call_context(std::move(span)), std::move(on_done)});
    return promise;
  }
  // Here: the body runs on this thread until it first waits. One that ended
  // meanwhile is settled from the queue all the same, as a promise of Node's
  // own file system would be; it took the caller's frames only if it failed.
  // One still running takes them now, for the rejection it may come to.
  {
    struct Starting {
      explicit Starting(Settler* s) { t_starting = s; }
      ~Starting() { t_starting = nullptr; }
    } starting(held);
    data->starter->here().start(run(), platform::trace::new_call_context(std::move(span)), std::move(on_done));
  }
  std::optional<MethodOutcome> ended = std::exchange(held->ended_here, std::nullopt);
  if (!ended || !*ended) capture_origin(env, *held);
  if (ended) queue_settlement(*data->settle_queue, held, std::move(*ended));
  return promise;
}

Result<napi_value, BindingError> start_method(napi_env env, napi_ref this_ref,
                                              boost::asio::awaitable<MethodOutcome> body, platform::trace::Span span,
                                              Start where) {
  return start_method(
      env, this_ref, [body = std::move(body)]() mutable { return std::move(body); }, std::move(span), where);
}

}  // namespace vorn::napi
