// `SingleFlight<K, T>`: at most one load per key at a time, shared by every
// caller that asks for the key while it runs.
//
// - The load runs as its own task on the runtime given at construction, never
//   inside a caller's task. A caller that is cancelled (the one whose call
//   started the load included) stops waiting: its `run` ends the way every
//   cancelled wait of this library ends (operation_aborted). The load goes on
//   and the other callers still receive its outcome.
// - Every caller of one flight receives the same value, by shared handle. A
//   load reports its failures inside T (e.g. a Result): each caller then
//   sees that same failure.
// - A load that ends without a value (it threw, or its task was aborted
//   because its runtime is going away) gives every caller
//   `FlightError::kAborted`.
// - The key is freed as the load ends, before any caller is told: a call
//   that arrives afterwards starts a new load. Nothing is kept; caching is
//   the caller's business. The load callable (and what it captured) is
//   destroyed before any caller is told, so it never outlives its callers'
//   interest in what it holds.
//
// Thread-safe; `run` completes on the awaiting coroutine's executor. The
// object may be destroyed while loads run: they finish and tell their callers.
//
// Example:
//   SingleFlight<std::string, Result<Repo, Error>> lookups;
//   auto joined = co_await lookups.run(name, [name] { return look_up(name); });
//   if (!joined) ...;                        // FlightError::kAborted
//   const Result<Repo, Error>& r = *joined->value;
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/base/result.hpp"
#include "platform/concurrent/guarded.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/rt/watch.hpp"

namespace vorn::platform::rt {

enum class FlightError {
  kAborted,  // the load ended without a value
};

// "load ended without a result".
inline std::string_view flight_error_text(FlightError) { return "load ended without a result"; }

// What one caller of a flight receives.
template <class T>
struct Flown {
  std::shared_ptr<const T> value;  // never null; shared by every caller of the flight
  bool led = false;                // this call started the load
};

template <class K, class T, class Hash = std::hash<K>>
class SingleFlight {
 public:
  // Loads run on `runtime`, which must outlive every load.
  explicit SingleFlight(Runtime& runtime = Runtime::system())
      : runtime_(&runtime), table_(std::make_shared<Table>()) {}
  SingleFlight(const SingleFlight&) = delete;
  SingleFlight& operator=(const SingleFlight&) = delete;

  // Joins the load of `key` in flight, or starts `load` (a callable returning
  // `awaitable<T>`, copied into the new task) when there is none; `load` is
  // dropped unused when a flight is joined. Waits for the load's value.
  // Error: kAborted when the load ended without a value. Cancelling the
  // wait ends this call only (see above).
  template <class Load>
  boost::asio::awaitable<Result<Flown<T>, FlightError>> run(K key, Load load) {
    auto table = table_;
    std::optional<WatchReceiver<Shared>> rx;
    std::optional<WatchSender<Shared>> tx;
    std::shared_ptr<Flight> flight;
    {
      auto flights = table->flights.lock();
      auto it = flights->find(key);
      if (it != flights->end()) {
        rx.emplace(it->second->rx);
        ++it->second->callers;
      } else {
        auto [s, r] = make_watch<Shared>(nullptr);
        flight = std::make_shared<Flight>(r);
        rx.emplace(std::move(r));
        tx.emplace(std::move(s));
        flights->emplace(key, flight);
      }
    }
    const bool led = tx.has_value();
    if (led) {
      Landing landing(table, std::move(key), std::move(flight), std::move(*tx));
      auto task = fly(std::move(landing), std::move(load));
      // Detached: the landing guard tells the callers. The load works for the
      // leader's call, so that its time counts against that call's bound.
      (void)runtime_->spawn(std::move(task), trace::fork_call_context());
    }
    auto changed = co_await rx->changed();
    Shared value = rx->borrow();
    if (!changed || !value) co_return Err(FlightError::kAborted);
    co_return Flown<T>{std::move(value), led};
  }

  // How many calls joined the load of `key` running now (0: none). Counts
  // calls that were cancelled since.
  std::size_t callers(const K& key) const {
    return table_->flights.with([&](const Flights& flights) -> std::size_t {
      auto it = flights.find(key);
      return it == flights.end() ? 0 : it->second->callers;
    });
  }
  bool in_flight(const K& key) const { return callers(key) != 0; }

 private:
  using Shared = std::shared_ptr<const T>;

  struct Flight {
    explicit Flight(WatchReceiver<Shared> r) : rx(std::move(r)) {}
    WatchReceiver<Shared> rx;  // has seen nothing: every caller waits on a copy
    std::size_t callers = 1;   // read and written only through the locked table
  };
  using Flights = std::unordered_map<K, std::shared_ptr<Flight>, Hash>;
  struct Table {
    concurrent::Guarded<Flights> flights;

    void end(const K& key, const std::shared_ptr<Flight>& flight) {
      auto held = flights.lock();
      auto it = held->find(key);
      if (it != held->end() && it->second == flight) held->erase(it);
    }
  };

  // Ends a flight on every path, also when its task never ran (its runtime
  // went away first): frees the key, then tells the callers (the value, or,
  // when none was landed, the sender closes: kAborted).
  class Landing {
   public:
    Landing(std::shared_ptr<Table> table, K key, std::shared_ptr<Flight> flight, WatchSender<Shared> tx)
        : table_(std::move(table)), key_(std::move(key)), flight_(std::move(flight)), tx_(std::move(tx)) {}
    Landing(Landing&&) noexcept = default;
    Landing& operator=(Landing&&) = delete;
    ~Landing() {
      if (table_) table_->end(key_, flight_);  // the sender closes after this
    }

    void land(Shared value) {
      table_->end(key_, flight_);
      table_ = nullptr;
      tx_.send_replace(std::move(value));
    }

   private:
    std::shared_ptr<Table> table_;  // null once landed or moved from
    K key_;
    std::shared_ptr<Flight> flight_;
    WatchSender<Shared> tx_;
  };

  template <class Load>
  static boost::asio::awaitable<void> fly(Landing landing, Load load) {
    std::optional<T> value;
    {
      // Whatever the load holds (often its owner) is released before any
      // caller is told, so a caller that then drops the owner drops it.
      Load running = std::move(load);
      value.emplace(co_await running());
    }
    landing.land(std::make_shared<const T>(std::move(*value)));
  }

  Runtime* const runtime_;
  const std::shared_ptr<Table> table_;
};

}  // namespace vorn::platform::rt
