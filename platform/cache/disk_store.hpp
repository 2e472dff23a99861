// Disk tier of `Cache`: entries the memory tier evicts are queued here and
// written by a background writer thread into a `BlockLog`; reads look up an
// in-memory index and verify the record (checksum and key) before decoding.
//
// Ownership: the store owns its writer thread and its block log; destruction
// stops the thread (queued entries are dropped) and removes the private
// directory. Nothing outlives the store.
//
// Thread-safety: every member may be called from any thread. `offer`,
// `forget` and `still_holds` are called by `Cache` under the memory shard
// lock of the key (lock order: memory shard, then this store's mutex); the
// store's mutex is never held during file I/O or codec work.
//
// The queue is bounded by weight: an offer that does not fit is dropped
// (the cache simply forgets that entry).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/cache/block_log.hpp"
#include "platform/cache/cache_error.hpp"
#include "platform/cache/codec.hpp"
#include "platform/concurrent/guarded.hpp"
#include "platform/rt/thread_start.hpp"

namespace vorn::platform::cache {

inline constexpr std::uint64_t kDefaultMaxPendingWeight = 64ull << 20;

struct DiskOptions {
  std::filesystem::path dir;           // must exist; the store works in a private subdirectory
  std::uint64_t capacity = 0;          // bytes of block files
  std::uint64_t max_pending_weight = kDefaultMaxPendingWeight;  // queue bound, in weigher units
};

template <class K, class V, class Hash = std::hash<K>, class KeyCodec = CacheCodec<K>,
          class ValueCodec = CacheCodec<V>>
class DiskStore {
 public:
  using Value = std::shared_ptr<const V>;

  // What the store holds for a key at one moment: a value still queued, or a
  // record location; `seq` identifies the offer it came from.
  struct Probe {
    Value pending;
    std::optional<BlockLocation> location;
    std::uint64_t seq = 0;
    bool found() const { return pending != nullptr || location.has_value(); }
  };

  [[nodiscard]] static Result<std::unique_ptr<DiskStore>, CacheError> open(DiskOptions options) {
    VORN_TRY(auto log, BlockLog::open(options.dir, options.capacity));
    return std::unique_ptr<DiskStore>(new DiskStore(std::move(log), options.max_pending_weight));
  }

  ~DiskStore() {
    {
      auto st = state_.lock();
      st->stopping = true;
    }
    work_cv_.notify_all();
    writer_.join();
  }

  DiskStore(const DiskStore&) = delete;
  DiskStore& operator=(const DiskStore&) = delete;

  // Queues `value` for writing unless the key is already held (then the held
  // value is the same one: every insert or remove of the key calls `forget`
  // first) or the queue is full.
  void offer(const K& key, const Value& value, std::uint64_t weight) {
    {
      auto st = state_.lock();
      if (st->stopping || st->pending.contains(key) || st->index.contains(key)) return;
      if (st->pending_weight + weight > max_pending_weight_ && !st->queue.empty()) {
        ++st->dropped;
        return;
      }
      const std::uint64_t seq = ++st->next_seq;
      st->pending.emplace(key, Pending{value, seq});
      st->queue.push_back(Queued{key, value, seq, weight});
      st->pending_weight += weight;
    }
    work_cv_.notify_one();
  }

  // Drops whatever the store holds for `key`.
  void forget(const K& key) {
    auto st = state_.lock();
    st->pending.erase(key);
    st->index.erase(key);
  }

  Probe probe(const K& key) const {
    return state_.with([&](const State& st) {
      if (auto it = st.pending.find(key); it != st.pending.end())
        return Probe{it->second.value, std::nullopt, it->second.seq};
      if (auto it = st.index.find(key); it != st.index.end())
        return Probe{nullptr, it->second.location, it->second.seq};
      return Probe{};
    });
  }

  // True when the key still comes from the offer `p` was taken from (it was
  // not forgotten, reclaimed or found corrupt since).
  bool still_holds(const K& key, const Probe& p) const {
    return state_.with([&](const State& st) {
      if (auto it = st.pending.find(key); it != st.pending.end()) return it->second.seq == p.seq;
      if (auto it = st.index.find(key); it != st.index.end()) return it->second.seq == p.seq;
      return false;
    });
  }

  // Reads and verifies the record `p` points at (blocking file I/O). Result:
  // the value; null when the record is gone or not intact (a miss; the index
  // entry is dropped); or the read call's error.
  // REQUIRES: p.location is set.
  [[nodiscard]] Result<Value, CacheError> read(const K& key, const Probe& p) {
    VORN_TRY(std::vector<std::byte> record, BlockLog::read(*p.location));
    std::string key_bytes;
    KeyCodec::encode(key, key_bytes);
    auto value_bytes = unframe_record(record, as_bytes(key_bytes));
    std::optional<V> value;
    if (value_bytes) value = ValueCodec::decode(*value_bytes);
    if (!value) {
      drop_if_same(key, p.seq);
      return Value{};
    }
    return Value(std::make_shared<const V>(std::move(*value)));
  }

  // Blocks until every entry queued before the call is written or dropped.
  void flush() {
    auto st = state_.lock();
    const std::uint64_t target = st->next_seq;
    idle_cv_.wait(st.unique_lock(), [&] { return st->done_seq >= target || st->stopping; });
  }

  std::uint64_t usage() const { return log_->usage(); }
  std::uint64_t capacity() const { return log_->capacity(); }
  const std::filesystem::path& directory() const { return log_->directory(); }
  // Offers dropped because the queue was full.
  std::uint64_t dropped_offers() const {
    return state_.with([](const State& st) { return st.dropped; });
  }
  // Write failures so far (each loses one entry).
  std::uint64_t write_errors() const {
    return state_.with([](const State& st) { return st.write_errors; });
  }

 private:
  struct Pending {
    Value value;
    std::uint64_t seq;
  };
  struct Indexed {
    BlockLocation location;
    std::uint64_t seq;
  };
  struct Queued {
    K key;
    Value value;
    std::uint64_t seq;
    std::uint64_t weight;
  };
  struct State {
    bool stopping = false;
    std::deque<Queued> queue;
    std::unordered_map<K, Pending, Hash> pending;
    std::unordered_map<K, Indexed, Hash> index;
    std::unordered_map<std::uint64_t, std::vector<K>> block_keys;
    std::uint64_t pending_weight = 0;
    std::uint64_t next_seq = 0;
    std::uint64_t done_seq = 0;  // queue is FIFO, so every seq up to this one is done
    std::uint64_t dropped = 0;
    std::uint64_t write_errors = 0;
  };

  DiskStore(std::unique_ptr<BlockLog> log, std::uint64_t max_pending_weight)
      : log_(std::move(log)), max_pending_weight_(max_pending_weight), writer_([this] {
          rt::run_thread_start_hook();
          run_writer();
        }) {}

  static std::span<const std::byte> as_bytes(const std::string& s) {
    return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
  }

  void drop_if_same(const K& key, std::uint64_t seq) {
    auto st = state_.lock();
    if (auto it = st->index.find(key); it != st->index.end() && it->second.seq == seq) st->index.erase(it);
  }

  void run_writer() {
    std::vector<std::uint64_t> reclaimed;
    for (;;) {
      Queued item;
      {
        auto st = state_.lock();
        work_cv_.wait(st.unique_lock(), [&] { return st->stopping || !st->queue.empty(); });
        if (st->stopping) break;
        item = std::move(st->queue.front());
        st->queue.pop_front();
        st->pending_weight -= item.weight;
        auto it = st->pending.find(item.key);
        if (it == st->pending.end() || it->second.seq != item.seq) {  // forgotten while queued
          finish(st, item.seq);
          continue;
        }
      }
      std::string key_bytes, value_bytes;
      KeyCodec::encode(item.key, key_bytes);
      ValueCodec::encode(*item.value, value_bytes);
      const std::string record = frame_record(as_bytes(key_bytes), as_bytes(value_bytes));
      reclaimed.clear();
      auto appended = log_->append(as_bytes(record), reclaimed);

      auto st = state_.lock();
      for (std::uint64_t id : reclaimed) drop_block(*st, id);
      auto it = st->pending.find(item.key);
      const bool current = it != st->pending.end() && it->second.seq == item.seq;
      if (current) st->pending.erase(it);
      if (!appended) {
        ++st->write_errors;
      } else if (*appended && current) {
        st->block_keys[(*appended)->block->id()].push_back(item.key);
        st->index.insert_or_assign(item.key, Indexed{std::move(**appended), item.seq});
      }
      finish(st, item.seq);
    }
  }

  static void drop_block(State& st, std::uint64_t id) {
    auto keys = st.block_keys.find(id);
    if (keys == st.block_keys.end()) return;
    for (const K& key : keys->second) {
      auto it = st.index.find(key);
      if (it != st.index.end() && it->second.location.block->id() == id) st.index.erase(it);
    }
    st.block_keys.erase(keys);
  }

  // Records `seq` as done, releases `held`'s lock, then wakes flushers.
  void finish(typename concurrent::Guarded<State>::Locked& held, std::uint64_t seq) {
    held->done_seq = seq;
    held.unique_lock().unlock();
    idle_cv_.notify_all();
  }

  // Constant after construction.
  const std::unique_ptr<BlockLog> log_;
  const std::uint64_t max_pending_weight_;

  concurrent::Guarded<State> state_;
  std::condition_variable work_cv_;
  std::condition_variable idle_cv_;

  std::thread writer_;  // last: starts after every member above exists
};

}  // namespace vorn::platform::cache
