// Weighted, sharded in-memory cache: the memory tier of `Cache`.
//
// Entries are shared immutable values weighed by a caller-supplied weigher.
// Capacity is accounted across all shards together, so one entry may use up
// to the whole capacity no matter how keys spread over the shards. Eviction
// is least-recently-used with a protected ("high-priority") segment: an entry
// read again after insertion moves to the protected segment, which holds at
// most `high_priority_ratio` of the capacity; eviction takes unprotected
// entries first, the oldest of all shards first (approximately: each shard
// publishes the age of its eviction candidate).
//
// Hits are cheap on purpose: reading a protected entry only marks it
// referenced; it moves to the newest end (a second chance) once it reaches the
// old end of its segment, not on every read. Only a promotion from probation
// moves a node and advances the shared clock, and the cross-shard demotion
// step runs only after a promotion.
//
// Thread-safe. Each shard has its own mutex; no operation holds two shard
// locks. Hooks run under the lock of the key's shard, so they must not call
// back into this cache; lock order: shard lock before anything a hook takes.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <unordered_map>
#include <utility>

#include "platform/concurrent/guarded.hpp"

namespace vorn::platform::cache {

inline constexpr std::size_t kShardCount = 8;
inline constexpr double kDefaultHighPriorityRatio = 0.9;

template <class K, class V, class Hash = std::hash<K>>
class MemoryCache {
 public:
  using Value = std::shared_ptr<const V>;
  using Weigher = std::function<std::uint64_t(const K&, const V&)>;

  struct Hooks {
    // An entry left the cache by eviction, or was too heavy to be kept at all
    // (weight above the capacity). Not called for removal or replacement.
    std::function<void(const K&, const Value&, std::uint64_t weight)> on_evict;
    // The user inserted or removed `key` (called before the change is made).
    std::function<void(const K&)> on_change;
  };

  // REQUIRES: `weigher` is callable; 0 <= high_priority_ratio <= 1.
  MemoryCache(std::uint64_t capacity, Weigher weigher, double high_priority_ratio = kDefaultHighPriorityRatio,
              Hooks hooks = {})
      : weigher_(std::move(weigher)), ratio_(std::clamp(high_priority_ratio, 0.0, 1.0)), hooks_(std::move(hooks)) {
    set_capacity(capacity);
  }

  MemoryCache(const MemoryCache&) = delete;
  MemoryCache& operator=(const MemoryCache&) = delete;

  // The value for `key` (marking it recently used), or null.
  Value get(const K& key) {
    Value value;
    bool promoted = false;
    {
      Shard& s = shard_for(key);
      auto l = s.lists.lock();
      auto it = l->index.find(key);
      if (it == l->index.end()) return nullptr;
      value = it->second->value;
      promoted = touch(s, *l, it->second);
    }
    if (promoted) demote_to_protected_share();
    return value;
  }

  // True when `key` is present; does not count as a use.
  bool contains(const K& key) const {
    return shard_for(key).lists.with([&](const Lists& l) { return l.index.contains(key); });
  }

  // Inserts or replaces `key`. An entry heavier than the capacity is not kept
  // and goes straight to `on_evict`. May evict other entries.
  // REQUIRES: value is not null.
  void insert(const K& key, Value value) {
    const std::uint64_t weight = weigher_(key, *value);
    {
      Shard& s = shard_for(key);
      auto l = s.lists.lock();
      if (hooks_.on_change) hooks_.on_change(key);
      erase_locked(s, *l, key);
      place_locked(s, *l, key, std::move(value), weight, /*report_heavy=*/true);
    }
    evict_to_capacity();
  }

  // Inserts `key` unless it is present or `still_valid()` (called under the
  // shard lock) says no; no `on_change` call. Used to bring back entries from
  // a lower tier without racing with a concurrent insert or remove.
  // Returns whether the entry was placed.
  template <class Pred>
  bool insert_if(const K& key, Value value, Pred&& still_valid) {
    const std::uint64_t weight = weigher_(key, *value);
    bool placed = false;
    {
      Shard& s = shard_for(key);
      auto l = s.lists.lock();
      if (l->index.contains(key) || !still_valid()) return false;
      placed = place_locked(s, *l, key, std::move(value), weight, /*report_heavy=*/false);
    }
    evict_to_capacity();
    return placed;
  }

  // Removes `key`; returns whether it was present.
  bool remove(const K& key) {
    Shard& s = shard_for(key);
    auto l = s.lists.lock();
    if (hooks_.on_change) hooks_.on_change(key);
    return erase_locked(s, *l, key);
  }

  // Sets a new capacity and evicts down to it before returning.
  void resize(std::uint64_t capacity) {
    set_capacity(capacity);
    demote_to_protected_share();
    evict_to_capacity();
  }

  std::uint64_t usage() const { return usage_.load(std::memory_order_relaxed); }
  std::uint64_t capacity() const { return capacity_.load(std::memory_order_relaxed); }
  std::size_t entry_count() const {
    std::size_t n = 0;
    for (const Shard& s : shards_) n += s.lists.with([](const Lists& l) { return l.index.size(); });
    return n;
  }

 private:
  struct Node {
    K key;
    Value value;
    std::uint64_t weight;
    std::uint64_t tick;
    bool protected_;
    bool referenced;  // protected and read since it was last moved
  };
  using List = std::list<Node>;

  static constexpr std::uint64_t kEmptyShard = std::numeric_limits<std::uint64_t>::max();
  // Added to the age of a shard whose only candidates are protected, so
  // unprotected entries anywhere go first.
  static constexpr std::uint64_t kProtectedBias = std::uint64_t{1} << 62;
  // Second chances one demotion or eviction pass may give before it takes
  // the oldest entry regardless: keeps a single call's cost bounded.
  static constexpr int kMaxSecondChances = 64;

  struct Lists {
    List probation;  // front = most recently used
    List protected_list;
    std::unordered_map<K, typename List::iterator, Hash> index;
  };
  // Private helpers take the shard's `Lists&` as proof that its lock is held.
  struct alignas(64) Shard {
    concurrent::Guarded<Lists> lists;
    // Written under the lock, read without it (see oldest_shard).
    std::atomic<std::uint64_t> candidate_age{kEmptyShard};
    std::atomic<std::uint64_t> protected_age{kEmptyShard};
  };

  Shard& shard_for(const K& key) { return shards_[shard_index(key)]; }
  const Shard& shard_for(const K& key) const { return shards_[shard_index(key)]; }
  static std::size_t shard_index(const K& key) {
    // Mix the hash: std::hash of integers is the identity.
    std::uint64_t h = static_cast<std::uint64_t>(Hash{}(key)) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(h >> 61) % kShardCount;
  }

  void set_capacity(std::uint64_t capacity) {
    capacity_.store(capacity, std::memory_order_relaxed);
    protected_capacity_.store(static_cast<std::uint64_t>(static_cast<long double>(capacity) * ratio_),
                              std::memory_order_relaxed);
  }

  bool place_locked(Shard& s, Lists& l, const K& key, Value value, std::uint64_t weight, bool report_heavy) {
    if (weight > capacity_.load(std::memory_order_relaxed)) {
      if (report_heavy && hooks_.on_evict) hooks_.on_evict(key, value, weight);
      return false;
    }
    const std::uint64_t tick = clock_.fetch_add(1, std::memory_order_relaxed) + 1;
    l.probation.push_front(Node{key, std::move(value), weight, tick, false, false});
    l.index.emplace(key, l.probation.begin());
    usage_.fetch_add(weight, std::memory_order_relaxed);
    publish_age(s, l);
    return true;
  }

  bool erase_locked(Shard& s, Lists& l, const K& key) {
    auto it = l.index.find(key);
    if (it == l.index.end()) return false;
    auto node = it->second;
    l.index.erase(it);
    unlink(l, node);
    publish_age(s, l);
    return true;
  }

  // Takes the node out of its list and out of the usage figures.
  // REQUIRES: the node's index entry is already gone.
  void unlink(Lists& l, typename List::iterator node) {
    usage_.fetch_sub(node->weight, std::memory_order_relaxed);
    if (node->protected_) {
      protected_usage_.fetch_sub(node->weight, std::memory_order_relaxed);
      l.protected_list.erase(node);
    } else {
      l.probation.erase(node);
    }
  }

  // Records a read. A protected entry is only marked (it stays in place and
  // keeps its tick); a probation entry moves to the protected segment.
  // Returns whether it was promoted, which may push the protected share over.
  bool touch(Shard& s, Lists& l, typename List::iterator node) {
    if (node->protected_) {
      node->referenced = true;
      return false;
    }
    node->tick = clock_.fetch_add(1, std::memory_order_relaxed) + 1;
    l.protected_list.splice(l.protected_list.begin(), l.probation, node);
    node->protected_ = true;
    node->referenced = false;
    protected_usage_.fetch_add(node->weight, std::memory_order_relaxed);
    publish_age(s, l);
    return true;
  }

  // When the oldest protected entry of `s` was read since it was last moved,
  // gives it a second chance: unmarked, newest tick, newest end. Returns
  // whether it did; the caller then looks for the oldest entry again.
  bool second_chance(Shard& s, Lists& l) {
    if (l.protected_list.empty()) return false;
    auto last = std::prev(l.protected_list.end());
    if (!last->referenced) return false;
    last->referenced = false;
    last->tick = clock_.fetch_add(1, std::memory_order_relaxed) + 1;
    l.protected_list.splice(l.protected_list.begin(), l.protected_list, last);
    publish_age(s, l);
    return true;
  }

  // The shard whose `age` figure is the lowest (oldest), or kShardCount when
  // every shard reports kEmptyShard. Reads the figures without locks: the
  // caller rechecks under the shard's lock.
  std::size_t oldest_shard(std::atomic<std::uint64_t> Shard::*age) const {
    std::size_t best = kShardCount;
    std::uint64_t best_age = kEmptyShard;
    for (std::size_t i = 0; i < kShardCount; ++i) {
      const std::uint64_t a = (shards_[i].*age).load(std::memory_order_relaxed);
      if (a < best_age) {
        best_age = a;
        best = i;
      }
    }
    return best;
  }

  // Over the protected share, the oldest protected entries of all shards go
  // back to probation (newest end); one read since its last move gets a
  // second chance instead. Takes one shard lock at a time.
  void demote_to_protected_share() {
    int chances = kMaxSecondChances;
    while (protected_usage_.load(std::memory_order_relaxed) >
           protected_capacity_.load(std::memory_order_relaxed)) {
      const std::size_t best = oldest_shard(&Shard::protected_age);
      if (best == kShardCount) return;
      Shard& s = shards_[best];
      auto l = s.lists.lock();
      if (protected_usage_.load(std::memory_order_relaxed) <= protected_capacity_.load(std::memory_order_relaxed))
        return;
      if (l->protected_list.empty()) continue;  // changed meanwhile; look again
      if (chances > 0 && second_chance(s, *l)) {
        --chances;
        continue;
      }
      auto last = std::prev(l->protected_list.end());
      last->protected_ = false;
      last->referenced = false;
      protected_usage_.fetch_sub(last->weight, std::memory_order_relaxed);
      l->probation.splice(l->probation.begin(), l->protected_list, last);
      publish_age(s, *l);
    }
  }

  static void publish_age(Shard& s, const Lists& l) {
    std::uint64_t age = kEmptyShard;
    if (!l.probation.empty())
      age = l.probation.back().tick;
    else if (!l.protected_list.empty())
      age = l.protected_list.back().tick + kProtectedBias;
    s.candidate_age.store(age, std::memory_order_relaxed);
    s.protected_age.store(l.protected_list.empty() ? kEmptyShard : l.protected_list.back().tick,
                          std::memory_order_relaxed);
  }

  // Evicts the oldest candidates of all shards until usage fits the capacity
  // (a protected one read since its last move gets a second chance first).
  // Takes one shard lock at a time.
  void evict_to_capacity() {
    int chances = kMaxSecondChances;
    while (usage_.load(std::memory_order_relaxed) > capacity_.load(std::memory_order_relaxed)) {
      const std::size_t best = oldest_shard(&Shard::candidate_age);
      if (best == kShardCount) return;
      Shard& s = shards_[best];
      auto l = s.lists.lock();
      if (usage_.load(std::memory_order_relaxed) <= capacity_.load(std::memory_order_relaxed)) return;
      if (l->probation.empty() && chances > 0 && second_chance(s, *l)) {
        --chances;
        continue;
      }
      List& from = !l->probation.empty() ? l->probation : l->protected_list;
      if (from.empty()) continue;  // emptied meanwhile; look again
      auto victim = std::prev(from.end());
      K key = victim->key;
      Value value = victim->value;
      const std::uint64_t weight = victim->weight;
      l->index.erase(key);
      unlink(*l, victim);
      publish_age(s, *l);
      if (hooks_.on_evict) hooks_.on_evict(key, value, weight);
    }
  }

  // Constant after construction.
  const Weigher weigher_;
  const double ratio_;
  const Hooks hooks_;

  std::atomic<std::uint64_t> capacity_{0};
  std::atomic<std::uint64_t> protected_capacity_{0};
  std::atomic<std::uint64_t> usage_{0};
  std::atomic<std::uint64_t> protected_usage_{0};
  // Own cache line: advanced by every insert and promotion, which should not
  // disturb readers of the figures above.
  alignas(64) std::atomic<std::uint64_t> clock_{0};
  std::array<Shard, kShardCount> shards_;
};

}  // namespace vorn::platform::cache
