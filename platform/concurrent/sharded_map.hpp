// `ShardedMap<K, V, Hash>`: a concurrent hash map split into shards, each a
// std::unordered_map behind its own std::shared_mutex. Reads take one
// shard's shared lock, writes its exclusive lock; `for_each` and `retain`
// visit one shard at a time (no global snapshot: entries may change in
// shards not yet visited). `get` copies the value out; `visit` reads it in
// place. `entry(k)` returns a guard holding one shard's write lock. A key is hashed once per call: the
// same hash picks the shard and finds the key in the shard's table (only an
// insertion of a new key hashes it again).
// Thread-safe. Never hold an EntryGuard (or run a for_each callback) across
// a co_await, and never touch the same map from inside a callback or while
// holding a guard: the shard's lock is a plain std::shared_mutex.
//
// Example:
//   ShardedMap<std::uint64_t, Inode> table;
//   table.insert(1, root);
//   if (auto v = table.get(1)) use(*v);
//   { auto e = table.entry(7); if (!e.exists()) e.emplace(make()); e.value().pins++; }
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/concurrent/guarded.hpp"

namespace vorn::platform::concurrent {

template <class K, class V, class Hash = std::hash<K>>
class ShardedMap {
  // A key with its hash, for lookups that must not hash it again.
  struct Probe {
    const K& key;
    std::size_t hash;
  };
  struct TableHash {
    using is_transparent = void;
    [[no_unique_address]] Hash hash;
    std::size_t operator()(const K& k) const { return hash(k); }
    std::size_t operator()(const Probe& p) const { return p.hash; }
  };
  struct TableEq {
    using is_transparent = void;
    bool operator()(const K& a, const K& b) const { return a == b; }
    bool operator()(const Probe& a, const K& b) const { return a.key == b; }
    bool operator()(const K& a, const Probe& b) const { return a == b.key; }
  };
  using Table = std::unordered_map<K, V, TableHash, TableEq>;

  // The lock and the table sit on cache lines of their own: readers of one
  // shard write the lock word, which would otherwise evict the table's
  // header (bucket array, bucket count) from every other reader's cache.
  struct alignas(64) ShardTable {
    Table map;
  };
  using Shard = Guarded<ShardTable, std::shared_mutex>;
  static_assert(alignof(Shard) == 64);

 public:
  // `shards` is rounded up to a power of two (at least 1).
  explicit ShardedMap(std::size_t shards = 32) {
    std::size_t n = 1;
    while (n < shards) n <<= 1;
    shards_ = std::vector<Shard>(n);
  }
  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  // A copy of the value at `k`, or None.
  std::optional<V> get(const K& k) const {
    const Probe p = probe(k);
    auto s = shard(p).lock_shared();
    auto it = s->map.find(p);
    if (it == s->map.end()) return std::nullopt;
    return it->second;
  }

  // `f(value)` under the shard's read lock, for a value that is not to be
  // copied out (or cannot be). Absent `k`: None, or false when `f` returns
  // nothing (true when it was called).
  template <class F>
  auto visit(const K& k, F f) const {
    using R = std::invoke_result_t<F&, const V&>;
    const Probe p = probe(k);
    auto s = shard(p).lock_shared();
    auto it = s->map.find(p);
    if constexpr (std::is_void_v<R>) {
      if (it == s->map.end()) return false;
      f(static_cast<const V&>(it->second));
      return true;
    } else {
      if (it == s->map.end()) return std::optional<R>();
      return std::optional<R>(f(static_cast<const V&>(it->second)));
    }
  }

  bool contains(const K& k) const {
    const Probe p = probe(k);
    return shard(p).lock_shared()->map.contains(p);
  }

  // Sets `k` to `v`; returns the value it replaces, if any.
  std::optional<V> insert(K k, V v) {
    auto s = shard(probe(k)).lock();
    auto [it, inserted] = s->map.try_emplace(std::move(k), std::move(v));
    if (inserted) return std::nullopt;
    // try_emplace left `v` untouched when the key existed.
    std::optional<V> old(std::move(it->second));
    it->second = std::move(v);
    return old;
  }

  // Removes `k`; returns its value, if it was there.
  std::optional<V> remove(const K& k) {
    const Probe p = probe(k);
    auto s = shard(p).lock();
    auto it = s->map.find(p);
    if (it == s->map.end()) return std::nullopt;
    std::optional<V> old(std::move(it->second));
    s->map.erase(it);
    return old;
  }

  // Removes `k` only while `pred(value)` holds, under the shard's write lock.
  template <class Pred>
  bool remove_if(const K& k, Pred pred) {
    const Probe p = probe(k);
    auto s = shard(p).lock();
    auto it = s->map.find(p);
    if (it == s->map.end() || !pred(static_cast<const V&>(it->second))) return false;
    s->map.erase(it);
    return true;
  }

  // The slot of one key with its shard write-locked for the guard's life.
  class [[nodiscard]] EntryGuard {
   public:
    bool exists() const { return it_ != held_->map.end(); }
    // REQUIRES: exists().
    V& value() { return it_->second; }
    const K& key() const { return key_; }
    // Sets the value (inserting the key when absent) and returns it.
    template <class... Args>
    V& emplace(Args&&... args) {
      if (exists()) {
        it_->second = V(std::forward<Args>(args)...);
      } else {
        it_ = held_->map.try_emplace(key_, std::forward<Args>(args)...).first;
      }
      return it_->second;
    }
    // The value, inserted from `make()` when absent.
    template <class F>
    V& or_insert_with(F make) {
      if (!exists()) it_ = held_->map.try_emplace(key_, make()).first;
      return it_->second;
    }
    // Removes the key if present; returns its value.
    std::optional<V> remove() {
      if (!exists()) return std::nullopt;
      std::optional<V> old(std::move(it_->second));
      held_->map.erase(it_);
      it_ = held_->map.end();
      return old;
    }

   private:
    friend class ShardedMap;
    EntryGuard(Shard& shard, K key, std::size_t hash)
        : held_(shard.lock()), key_(std::move(key)), it_(held_->map.find(Probe{key_, hash})) {}
    typename Shard::Locked held_;
    K key_;
    typename Table::iterator it_;
  };

  EntryGuard entry(K k) {
    const std::size_t h = hash_(k);
    Shard& s = shards_[index(h)];
    return EntryGuard(s, std::move(k), h);
  }

  // Keeps only the entries for which `pred(key, value)` is true; `pred` may
  // change the value. Locks one shard at a time. Returns how many were removed.
  template <class Pred>
  std::size_t retain(Pred pred) {
    std::size_t removed = 0;
    for (Shard& s : shards_) {
      auto held = s.lock();
      for (auto it = held->map.begin(); it != held->map.end();) {
        if (pred(static_cast<const K&>(it->first), it->second)) {
          ++it;
        } else {
          it = held->map.erase(it);
          ++removed;
        }
      }
    }
    return removed;
  }

  // Calls `f(key, value)` for every entry, holding one shard's read lock at
  // a time.
  template <class F>
  void for_each(F f) const {
    for (const Shard& s : shards_) {
      auto held = s.lock_shared();
      for (const auto& [k, v] : held->map) f(k, v);
    }
  }

  // Entries now (summed shard by shard, so only a snapshot under no writes).
  std::size_t size() const {
    std::size_t n = 0;
    for (const Shard& s : shards_) n += s.lock_shared()->map.size();
    return n;
  }
  bool empty() const { return size() == 0; }

  void clear() {
    for (Shard& s : shards_) s.lock()->map.clear();
  }

  std::size_t shard_count() const { return shards_.size(); }

 private:
  Probe probe(const K& k) const { return Probe{k, hash_(k)}; }
  Shard& shard(const Probe& p) { return shards_[index(p.hash)]; }
  const Shard& shard(const Probe& p) const { return shards_[index(p.hash)]; }
  std::size_t index(std::size_t h) const {
    h ^= h >> 17;  // std::hash of integers is the identity: mix the high bits in
    h *= 0x9E3779B97F4A7C15ull;
    return (h >> 32) & (shards_.size() - 1);
  }

  Hash hash_;
  std::vector<Shard> shards_;
};

}  // namespace vorn::platform::concurrent
