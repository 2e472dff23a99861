// `KvCache<K, V>`: a small keyed cache whose entries count as fresh for a
// fixed time-to-live after they were stored. Values are shared, read-only
// handles; an expired entry stays until a new value for its key replaces it.
// `get_or_load` does not combine concurrent loads: each caller that finds
// no fresh entry runs its own loader, and the last insert stays.
//
// Thread-safe (a sharded concurrent map; no lock is held across the loader's
// await). The clock is injectable so tests can move time; it must be
// monotonic. `get_or_load` completes on the awaiting coroutine's executor.
//
// Example:
//   KvCache<std::string, RepoList> lists(std::chrono::seconds(300));
//   auto list = co_await lists.get_or_load(org, load_list);   // Result<shared_ptr<const RepoList>, E>
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "platform/base/result.hpp"
#include "platform/concurrent/sharded_map.hpp"

namespace vorn::core {

// A monotonic clock reading.
using KvInstant = std::chrono::steady_clock::time_point;
using KvClock = std::function<KvInstant()>;

template <class K, class V, class Hash = std::hash<K>>
class KvCache {
 public:
  using Value = std::shared_ptr<const V>;

  // `clock`: where instants come from; empty means the steady clock.
  explicit KvCache(std::chrono::steady_clock::duration ttl, KvClock clock = {})
      : ttl_(ttl), clock_(clock ? std::move(clock) : KvClock([] { return std::chrono::steady_clock::now(); })) {}
  KvCache(const KvCache&) = delete;
  KvCache& operator=(const KvCache&) = delete;

  // The value of a fresh entry (age strictly below the time-to-live; an
  // instant before the insertion counts as age zero), else null.
  Value get(const K& key) const {
    auto entry = map_.get(key);
    if (!entry) return nullptr;
    const KvInstant now = clock_();
    const auto age = now < entry->stored ? std::chrono::steady_clock::duration::zero() : now - entry->stored;
    if (age < ttl_) return entry->value;
    return nullptr;
  }

  // Stores `value` (not null) as of now, replacing any entry of the key.
  void insert(K key, Value value) { map_.insert(std::move(key), Entry{std::move(value), clock_()}); }

  // A fresh value, or else the loader's: `loader()` returns
  // awaitable<Result<Value, E>>; its value is stored before it is returned,
  // its error is returned and nothing is stored (an expired entry stays).
  template <class Loader>
  auto get_or_load(K key, Loader loader)
      -> boost::asio::awaitable<Result<Value, typename std::invoke_result_t<Loader&>::value_type::error_type>> {
    if (Value fresh = get(key)) co_return fresh;
    auto loaded = co_await loader();
    if (!loaded) co_return Err(std::move(loaded).error());
    insert(std::move(key), *loaded);
    co_return std::move(*loaded);
  }

  std::chrono::steady_clock::duration ttl() const { return ttl_; }

 private:
  struct Entry {
    Value value;
    KvInstant stored;
  };

  // Constant after construction.
  const std::chrono::steady_clock::duration ttl_;
  const KvClock clock_;

  platform::concurrent::ShardedMap<K, Entry, Hash> map_;
};

}  // namespace vorn::core
