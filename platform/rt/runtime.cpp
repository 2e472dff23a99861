/*
 * Keeps a runtime's tasks and their lifecycle. TaskRegistry holds weak references to live tasks so
 * that shutdown can abort them. A TaskCoreBase records its executor, abort request and completion;
 * when it finishes, it wakes its joiners, runs its on-done hook and leaves the registry. Runtime
 * owns the io_context, a work guard, the registry and its threads. Destruction aborts all tasks,
 * drops the work guard so that run() can return once work drains, then joins the threads.
 */
#include "platform/rt/runtime.hpp"

#include "platform/rt/thread_start.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>

namespace vorn::platform::rt {

namespace asio = boost::asio;

namespace {
// Set only while a thread is inside io_.run(); on_runtime_thread compares it with this.
thread_local const Runtime* t_runtime = nullptr;
}  // namespace

namespace detail {

void TaskRegistry::add(const std::shared_ptr<TaskCoreBase>& task) {
  bool abort_now;
  {
    auto live = live_.lock();
    // Keyed by raw pointer so finish can erase with this; the weak_ptr keeps the registry from
    // extending a task's life.
    live->tasks.emplace(task.get(), task);
    abort_now = live->closing;
  }
  // A task registered after shutdown began is aborted at once, outside the registry lock.
  if (abort_now) task->abort();
}

void TaskRegistry::remove(const TaskCoreBase* task) {
  live_.lock()->tasks.erase(task);
}

void TaskRegistry::abort_all_and_close() {
  std::vector<std::shared_ptr<TaskCoreBase>> live;
  {
    auto held = live_.lock();
    held->closing = true;
    // Strong references are gathered under the lock, and the aborts run after it is released.
    for (auto& [ptr, weak] : held->tasks)
      if (auto t = weak.lock()) live.push_back(std::move(t));
  }
  for (auto& t : live) t->abort();
}

void TaskCoreBase::bind(asio::any_io_executor ex, std::shared_ptr<TaskRegistry> registry) {
  ex_ = std::move(ex);
  registry_ = std::move(registry);
  registry_->add(shared_from_this());
}

void TaskCoreBase::abort() {
  auto self = shared_from_this();
  // Runs on the task's executor, so the flag change and the emit happen there.
  auto fire = [self] {
    {
      std::lock_guard lock(self->mu_);
      if (self->done_) return;
      self->abort_requested_ = true;
      // Not yet started: only the flag is set, and begin returns false so the body never runs.
      if (!self->started_) return;  // begin() will see it
    }
    self->signal_.emit(asio::cancellation_type::terminal);
  };
  asio::dispatch(ex_, std::move(fire));
}

bool TaskCoreBase::begin() {
  std::lock_guard lock(mu_);
  started_ = true;
  return !abort_requested_;
}

bool TaskCoreBase::finished() const {
  std::lock_guard lock(mu_);
  return done_;
}

void TaskCoreBase::finish(std::exception_ptr e) {
  std::optional<JoinError> error;
  if (e) {
    std::string message;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      message = ex.what();
    } catch (...) {
      message = "unknown exception";
    }
    error = JoinError{JoinError::Kind::kPanicked, std::move(message)};
  }
  std::vector<std::shared_ptr<WaitNode<std::monostate>>> woken;
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    done_ = true;
    // An exception after an abort is reported as kCancelled, not kPanicked, such as the
    // cancellation thrown out of a wait.
    if (error && abort_requested_) error = JoinError{JoinError::Kind::kCancelled, {}};
    error_ = std::move(error);
    while (!joiners_.empty()) woken.push_back(joiners_.grant_front(std::monostate{}));
    hook = std::move(on_done_);
  }
  // Joiners and the hook are woken after mu is released.
  deliver_all(woken);
  if (hook) hook();
  if (registry_) registry_->remove(this);
}

asio::awaitable<void> wait_done(std::shared_ptr<TaskCoreBase> core) {
  auto try_now = [core]() -> std::optional<WaitOutcome<std::monostate>> {
    if (core->finished_locked()) return granted(std::monostate{});
    return std::nullopt;
  };
  WaitOutcome<std::monostate> out =
      co_await async_wait(core->joiners_, core, 0, std::move(try_now), asio::use_awaitable);
  // Closed and cancelled outcomes both surface as a cancellation exception.
  if (out.status != WaitStatus::kGranted) throw_cancelled();
}

}  // namespace detail

Runtime::Runtime(std::string name, std::size_t threads)
    : name_(std::move(name)),
      io_(static_cast<int>(std::max<std::size_t>(threads, 1))),
      work_(asio::make_work_guard(io_)),
      registry_(std::make_shared<detail::TaskRegistry>()) {
  // Clamped the same way as the io_context's concurrency hint, so 0 threads gives 1.
  const std::size_t n = std::max<std::size_t>(threads, 1);
  threads_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    threads_.emplace_back([this] {
      run_thread_start_hook();
      t_runtime = this;
      // Returns only after work_ is reset and no work remains.
      io_.run();
      t_runtime = nullptr;
    });
  }
}

Runtime::~Runtime() {
  // Aborting first lets tasks unwind, so the joins below can finish.
  registry_->abort_all_and_close();
  work_.reset();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

Runtime& Runtime::system() {
  // Never destroyed: tasks on it may run until the process exits.
  static Runtime* rt = new Runtime("vorn-system", std::max(2u, std::thread::hardware_concurrency()));
  return *rt;
}

bool Runtime::on_runtime_thread() const { return t_runtime == this; }

}  // namespace vorn::platform::rt
