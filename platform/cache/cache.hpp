// `Cache<K, V>`: the weighted, sharded cache with single-flight fetch and an
// optional disk tier. Held through `std::shared_ptr` (built by `Cache::build`);
// every operation is thread-safe and may be called from any thread or task.
//
// Memory tier: `MemoryCache` (8 shards, capacity counted across shards, LRU
// with a protected share). Disk tier (optional): entries the memory tier
// evicts go to a `DiskStore` in a private directory; a get that misses memory
// reads the disk (on the blocking pool), verifies the record and brings the
// entry back into memory. Insert and remove act on both tiers.
//
// Single flight (rt::SingleFlight): `get_or_fetch` runs at most one loader per
// key at a time, as its own task on the loader runtime, so a waiter that is
// cancelled does not cancel the load for the others; every waiter receives
// the loader's result (a failure is given to each waiter and nothing is
// cached).
//
// Coroutines complete on the awaiting coroutine's executor. Lock order: a
// memory shard, then the disk store's mutex; the flight table's lock is never
// held together with either.
//
// Example:
//   auto c = *Cache<std::uint64_t, std::string>::build({.name = "texts", .memory_capacity = 1 << 20,
//                                                        .weigher = by_length});
//   c->insert(1, std::make_shared<const std::string>("one"));
//   auto v = co_await c->get(1);   // Result<shared_ptr<const std::string>, CacheError>; null on a miss
#pragma once

#include <boost/asio/awaitable.hpp>

#include <any>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "platform/base/result.hpp"
#include "platform/cache/cache_error.hpp"
#include "platform/cache/codec.hpp"
#include "platform/cache/disk_store.hpp"
#include "platform/cache/memory_cache.hpp"
#include "platform/cache/metrics.hpp"
#include "platform/rt/blocking.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/rt/single_flight.hpp"

namespace vorn::platform::cache {

template <class K, class V, class Hash = std::hash<K>, class KeyCodec = CacheCodec<K>,
          class ValueCodec = CacheCodec<V>>
class Cache : public std::enable_shared_from_this<Cache<K, V, Hash, KeyCodec, ValueCodec>> {
 public:
  using Value = std::shared_ptr<const V>;
  using Memory = MemoryCache<K, V, Hash>;
  using Disk = DiskStore<K, V, Hash, KeyCodec, ValueCodec>;
  using Weigher = typename Memory::Weigher;

  struct Options {
    std::string name;
    std::uint64_t memory_capacity = 0;  // weigher units; may be 0
    Weigher weigher;                    // required
    double high_priority_ratio = kDefaultHighPriorityRatio;
    std::shared_ptr<MetricsRegistry> metrics;  // optional
    std::optional<DiskOptions> disk;           // none: memory only
    rt::Runtime* loader_runtime = nullptr;     // where loaders run; none: the system runtime
  };

  // Builds the cache; with a disk tier, opens its private directory inside
  // `disk->dir` (which must exist). Failure: the disk tier's error.
  [[nodiscard]] static Result<std::shared_ptr<Cache>, CacheError> build(Options options) {
    std::unique_ptr<Disk> disk;
    if (options.disk) {
      VORN_TRY(disk, Disk::open(*options.disk));
    }
    return std::shared_ptr<Cache>(new Cache(std::move(options), std::move(disk)));
  }

  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  const std::string& name() const { return name_; }

  // The value for `key`, or null for a miss. A disk record that is missing
  // or damaged is a miss; a failing disk read gives its CacheError.
  [[nodiscard]] boost::asio::awaitable<Result<Value, CacheError>> get(K key) {
    if (Value v = memory_hit(key)) co_return v;
    if (!disk_) {
      count_request(false);
      co_return Value{};
    }
    auto probe = disk_->probe(key);
    if (probe.pending) {
      promote(key, probe.pending, probe);
      count_request(true);
      co_return probe.pending;
    }
    if (!probe.location) {
      count_request(false);
      co_return Value{};
    }
    auto self = this->shared_from_this();
    auto read = [self, key, probe] { return self->timed_disk_read(key, probe); };
    Result<Value, CacheError> got = co_await rt::spawn_blocking(std::move(read));
    if (!got) co_return Err(std::move(got).error());
    if (*got) promote(key, *got, probe);
    count_request(*got != nullptr);
    co_return std::move(*got);
  }

  // The value for `key` when memory holds it, counted as `get` counts a hit;
  // else null, and nothing counted: the caller goes on to `get`.
  Value memory_hit(const K& key) {
    Value v = memory_.get(key);
    if (v) count_request(true);
    return v;
  }

  // Inserts or replaces `key` in memory (and forgets any disk copy).
  // REQUIRES: value is not null.
  void insert(const K& key, Value value) {
    memory_.insert(key, std::move(value));
    publish_usage();
  }

  // Removes `key` from both tiers; returns whether memory held it.
  bool remove(const K& key) {
    const bool had = memory_.remove(key);
    publish_usage();
    return had;
  }

  // Sets the memory capacity, evicting down to it (to the disk tier when
  // there is one). Always succeeds.
  [[nodiscard]] Result<void, CacheError> resize(std::uint64_t capacity) {
    memory_.resize(capacity);
    if (capacity_gauge_) capacity_gauge_->absolute(capacity);
    publish_usage();
    return {};
  }

  // `key`'s value, loading it with `loader` on a miss. `loader` is a copyable
  // callable returning `awaitable<Result<V, E>>`; at most one loader runs per
  // key at a time (a caller whose loader has another error type E takes the
  // shared load's value, and loads on its own when that load failed).
  // The loaded value is inserted before any waiter is told. Failure:
  // `FetchError::loader(e)` for each waiter, or `aborted()` when the load
  // ended without a result; nothing is cached then. A disk read error while
  // looking up counts as a miss here.
  template <class Loader>
  [[nodiscard]] auto get_or_fetch(K key, Loader loader) -> boost::asio::awaitable<
      Result<Value, FetchError<typename std::invoke_result_t<Loader&>::value_type::error_type>>> {
    {
      auto cached = co_await get(key);
      if (cached && *cached) co_return std::move(*cached);
    }
    co_return co_await fetch(std::move(key), std::move(loader));
  }

  // The fetching half of `get_or_fetch`, for a caller that has already
  // looked `key` up and missed: joins the load of `key` in flight or starts
  // one (which first takes a value another load inserted meanwhile). Same
  // loader contract, results and errors as `get_or_fetch`; counts no request.
  template <class Loader>
  [[nodiscard]] auto fetch(K key, Loader loader) -> boost::asio::awaitable<
      Result<Value, FetchError<typename std::invoke_result_t<Loader&>::value_type::error_type>>> {
    using E = typename std::invoke_result_t<Loader&>::value_type::error_type;

    auto self = this->shared_from_this();
    auto load = [self, key, loader]() mutable -> boost::asio::awaitable<Landed> {
      // A flight that ended since the caller's lookup has inserted its value.
      if (Value raced = self->memory_.get(key)) co_return Landed{std::move(raced), {}};
      auto result = co_await loader();
      if (!result) co_return Landed{nullptr, std::any(std::move(result).error())};
      Value v = std::make_shared<const V>(std::move(*result));
      self->insert(key, v);
      co_return Landed{std::move(v), {}};
    };
    auto joined = co_await flights_.run(key, std::move(load));
    if (!joined) co_return Err(FetchError<E>::aborted());
    const Landed& landed = *joined->value;
    if (landed.value) co_return landed.value;
    if (const E* e = std::any_cast<E>(&landed.error)) co_return Err(FetchError<E>::loader(*e));
    // Another error type's loader failed this key: load without sharing.
    auto result = co_await loader();
    if (!result) co_return Err(FetchError<E>::loader(std::move(result).error()));
    Value v = std::make_shared<const V>(std::move(*result));
    insert(key, v);
    co_return v;
  }

  std::uint64_t memory_usage() const { return memory_.usage(); }
  std::uint64_t memory_capacity() const { return memory_.capacity(); }
  std::size_t memory_entries() const { return memory_.entry_count(); }
  bool has_disk() const { return disk_ != nullptr; }
  std::uint64_t disk_capacity() const { return disk_ ? disk_->capacity() : 0; }
  // Bytes the disk tier's files hold now (0 without one).
  std::uint64_t disk_usage() const { return disk_ ? disk_->usage() : 0; }
  // The disk tier's private directory (empty without one).
  std::filesystem::path disk_directory() const { return disk_ ? disk_->directory() : std::filesystem::path{}; }
  // Whether the memory tier holds `key` (no use is recorded).
  bool in_memory(const K& key) const { return memory_.contains(key); }
  // How many callers share the load of `key` that is running now (0: none).
  std::size_t fetch_callers(const K& key) const { return flights_.callers(key); }
  // Blocks until entries already handed to the disk tier are written.
  void flush_disk() {
    if (disk_) disk_->flush();
  }

 private:
  // What a load leaves for its callers: the value, or the loader's error
  // (of the loader's own error type).
  struct Landed {
    Value value;     // null when the loader failed
    std::any error;  // the loader's E when it failed
  };

  Cache(Options options, std::unique_ptr<Disk> disk)
      : name_(std::move(options.name)),
        disk_(std::move(disk)),
        memory_(options.memory_capacity, options.weigher, options.high_priority_ratio, make_hooks()),
        flights_(options.loader_runtime ? *options.loader_runtime : rt::Runtime::system()) {
    if (options.metrics) register_metrics(*options.metrics, options.memory_capacity);
  }

  typename Memory::Hooks make_hooks() {
    typename Memory::Hooks hooks;
    // Both run under the key's shard lock (see lock order above).
    hooks.on_evict = [this](const K& key, const Value& value, std::uint64_t weight) {
      if (evictions_) evictions_->increase(1);
      if (disk_) disk_->offer(key, value, weight);
    };
    if (disk_) hooks.on_change = [this](const K& key) { disk_->forget(key); };
    return hooks;
  }

  // Brings a disk entry back into memory unless the key changed meanwhile.
  void promote(const K& key, const Value& value, const typename Disk::Probe& probe) {
    memory_.insert_if(key, value, [&] { return disk_->still_holds(key, probe); });
    publish_usage();
  }

  [[nodiscard]] Result<Value, CacheError> timed_disk_read(const K& key, const typename Disk::Probe& probe) {
    const auto start = std::chrono::steady_clock::now();
    auto r = disk_->read(key, probe);
    if (disk_read_seconds_)
      disk_read_seconds_->observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return r;
  }

  void register_metrics(MetricsRegistry& registry, std::uint64_t memory_capacity) {
    const std::array<std::string_view, 2> name_result{"name", "result"};
    const std::array<std::string_view, 1> name_only{"name"};
    const std::array<std::string_view, 2> name_tier{"name", "tier"};
    auto requests = registry.register_counter_vec("vorn_cache_requests_total", "cache lookups by result", name_result);
    hits_ = requests->with_label_values(std::array<std::string_view, 2>{name_, "hit"});
    misses_ = requests->with_label_values(std::array<std::string_view, 2>{name_, "miss"});
    evictions_ = registry.register_counter_vec("vorn_cache_evictions_total", "entries evicted from memory", name_only)
                     ->with_label_values(std::array<std::string_view, 1>{name_});
    usage_gauge_ = registry.register_gauge_vec("vorn_cache_usage_bytes", "weight held", name_tier)
                       ->with_label_values(std::array<std::string_view, 2>{name_, "memory"});
    auto capacity = registry.register_gauge_vec("vorn_cache_capacity_bytes", "capacity", name_tier);
    capacity_gauge_ = capacity->with_label_values(std::array<std::string_view, 2>{name_, "memory"});
    capacity_gauge_->absolute(memory_capacity);
    capacity->with_label_values(std::array<std::string_view, 2>{name_, "disk"})->absolute(disk_capacity());
    disk_read_seconds_ =
        registry.register_histogram_vec("vorn_cache_disk_read_seconds", "disk tier read time", name_only)
            ->with_label_values(std::array<std::string_view, 1>{name_});
  }

  void count_request(bool hit) {
    if (auto& c = hit ? hits_ : misses_) c->increase(1);
  }
  void publish_usage() {
    if (usage_gauge_) usage_gauge_->absolute(memory_.usage());
  }

  // Constant after construction.
  const std::string name_;
  const std::unique_ptr<Disk> disk_;  // before memory_: its hooks use it
  Memory memory_;
  std::shared_ptr<Counter> hits_, misses_, evictions_;
  std::shared_ptr<Gauge> usage_gauge_, capacity_gauge_;
  std::shared_ptr<Histogram> disk_read_seconds_;
  rt::SingleFlight<K, Landed, Hash> flights_;
};

}  // namespace vorn::platform::cache
