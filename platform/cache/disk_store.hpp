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
#include <mutex>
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
      std::lock_guard lock(mu_);
      stopping_ = true;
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
      std::lock_guard lock(mu_);
      if (stopping_ || pending_.contains(key) || index_.contains(key)) return;
      if (pending_weight_ + weight > max_pending_weight_ && !queue_.empty()) {
        ++dropped_;
        return;
      }
      const std::uint64_t seq = ++next_seq_;
      pending_.emplace(key, Pending{value, seq});
      queue_.push_back(Queued{key, value, seq, weight});
      pending_weight_ += weight;
    }
    work_cv_.notify_one();
  }

  // Drops whatever the store holds for `key`.
  void forget(const K& key) {
    std::lock_guard lock(mu_);
    pending_.erase(key);
    index_.erase(key);
  }

  Probe probe(const K& key) const {
    std::lock_guard lock(mu_);
    if (auto it = pending_.find(key); it != pending_.end()) return Probe{it->second.value, std::nullopt, it->second.seq};
    if (auto it = index_.find(key); it != index_.end()) return Probe{nullptr, it->second.location, it->second.seq};
    return Probe{};
  }

  // True when the key still comes from the offer `p` was taken from (it was
  // not forgotten, reclaimed or found corrupt since).
  bool still_holds(const K& key, const Probe& p) const {
    std::lock_guard lock(mu_);
    if (auto it = pending_.find(key); it != pending_.end()) return it->second.seq == p.seq;
    if (auto it = index_.find(key); it != index_.end()) return it->second.seq == p.seq;
    return false;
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
    std::unique_lock lock(mu_);
    const std::uint64_t target = next_seq_;
    idle_cv_.wait(lock, [&] { return done_seq_ >= target || stopping_; });
  }

  std::uint64_t usage() const { return log_->usage(); }
  std::uint64_t capacity() const { return log_->capacity(); }
  const std::filesystem::path& directory() const { return log_->directory(); }
  // Offers dropped because the queue was full.
  std::uint64_t dropped_offers() const {
    std::lock_guard lock(mu_);
    return dropped_;
  }
  // Write failures so far (each loses one entry).
  std::uint64_t write_errors() const {
    std::lock_guard lock(mu_);
    return write_errors_;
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

  DiskStore(std::unique_ptr<BlockLog> log, std::uint64_t max_pending_weight)
      : log_(std::move(log)), max_pending_weight_(max_pending_weight), writer_([this] {
          rt::run_thread_start_hook();
          run_writer();
        }) {}

  static std::span<const std::byte> as_bytes(const std::string& s) {
    return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
  }

  void drop_if_same(const K& key, std::uint64_t seq) {
    std::lock_guard lock(mu_);
    if (auto it = index_.find(key); it != index_.end() && it->second.seq == seq) index_.erase(it);
  }

  void run_writer() {
    std::vector<std::uint64_t> reclaimed;
    for (;;) {
      Queued item;
      {
        std::unique_lock lock(mu_);
        work_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) break;
        item = std::move(queue_.front());
        queue_.pop_front();
        pending_weight_ -= item.weight;
        auto it = pending_.find(item.key);
        if (it == pending_.end() || it->second.seq != item.seq) {  // forgotten while queued
          finish(lock, item.seq);
          continue;
        }
      }
      std::string key_bytes, value_bytes;
      KeyCodec::encode(item.key, key_bytes);
      ValueCodec::encode(*item.value, value_bytes);
      const std::string record = frame_record(as_bytes(key_bytes), as_bytes(value_bytes));
      reclaimed.clear();
      auto appended = log_->append(as_bytes(record), reclaimed);

      std::unique_lock lock(mu_);
      for (std::uint64_t id : reclaimed) drop_block(id);
      auto it = pending_.find(item.key);
      const bool current = it != pending_.end() && it->second.seq == item.seq;
      if (current) pending_.erase(it);
      if (!appended) {
        ++write_errors_;
      } else if (*appended && current) {
        block_keys_[(*appended)->block->id()].push_back(item.key);
        index_.insert_or_assign(item.key, Indexed{std::move(**appended), item.seq});
      }
      finish(lock, item.seq);
    }
  }

  // REQUIRES: mu_ held.
  void drop_block(std::uint64_t id) {
    auto keys = block_keys_.find(id);
    if (keys == block_keys_.end()) return;
    for (const K& key : keys->second) {
      auto it = index_.find(key);
      if (it != index_.end() && it->second.location.block->id() == id) index_.erase(it);
    }
    block_keys_.erase(keys);
  }

  // REQUIRES: mu_ held through `lock`.
  void finish(std::unique_lock<std::mutex>& lock, std::uint64_t seq) {
    done_seq_ = seq;
    lock.unlock();
    idle_cv_.notify_all();
  }

  // Constant after construction.
  const std::unique_ptr<BlockLog> log_;
  const std::uint64_t max_pending_weight_;

  // Guarded by mu_.
  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable idle_cv_;
  bool stopping_ = false;
  std::deque<Queued> queue_;
  std::unordered_map<K, Pending, Hash> pending_;
  std::unordered_map<K, Indexed, Hash> index_;
  std::unordered_map<std::uint64_t, std::vector<K>> block_keys_;
  std::uint64_t pending_weight_ = 0;
  std::uint64_t next_seq_ = 0;
  std::uint64_t done_seq_ = 0;  // queue is FIFO, so every seq up to this one is done
  std::uint64_t dropped_ = 0;
  std::uint64_t write_errors_ = 0;

  std::thread writer_;  // last: starts after every member above exists
};

}  // namespace vorn::platform::cache
