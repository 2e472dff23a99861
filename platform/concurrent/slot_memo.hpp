// `SlotMemo<Slot, N>`: what a few recent walks found, in N fixed slots each
// picked by its key's hash, so that a walk one level deeper than the last
// stops where the last one ended instead of starting over. A slot counts
// only while its owner's `Generation` is what it was when the walk that
// filled it began: the owner advances it on every change that can make a
// find wrong. A newer find in the same slot replaces the older one.
//
// Thread-safe: one mutex per memo, held only while one slot is read or
// written, never with another lock (so `take` and `fill` take none).
//
// Example:
//   Generation gen;  // advanced by every removal
//   SlotMemo<Found, 8> memo;
//   const std::uint64_t at = gen.now();  // before the walk
//   memo.remember(keyed_hash(path), at, [&](Found& f) { f.path = path; f.node = node; });
//   memo.recall(keyed_hash(path), gen.now(), [&](const Found& f) { return f.path == path; });
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/concurrent/guarded.hpp"

namespace vorn::platform::concurrent {

// A structure's change counter, one per instance.
class Generation {
 public:
  // Read before a walk begins; what the walk finds is remembered with it.
  std::uint64_t now() const { return n_.load(std::memory_order_acquire); }
  // After a change that can make something found earlier wrong.
  void advance() { n_.fetch_add(1, std::memory_order_acq_rel); }

 private:
  std::atomic<std::uint64_t> n_{1};  // never 0: that marks an empty slot
};

template <class Slot, std::size_t N>
class SlotMemo {
 public:
  static_assert(N > 0);

  // Whether `hash`'s slot was filled at `gen` and `take(const Slot&)` says
  // it is the one looked for (taking what it needs from it).
  template <class Take>
  bool recall(std::size_t hash, std::uint64_t gen, Take take) const {
    return slots_.with([&](const Slots& slots) {
      const Entry& e = slots[hash % N];
      return e.gen != 0 && e.gen == gen && take(static_cast<const Slot&>(e.slot));
    });
  }
  // Fills `hash`'s slot through `fill(Slot&)`, as found at `gen`.
  template <class Fill>
  void remember(std::size_t hash, std::uint64_t gen, Fill fill) {
    auto slots = slots_.lock();
    Entry& e = (*slots)[hash % N];
    e.gen = gen;
    fill(e.slot);
  }

 private:
  struct Entry {
    std::uint64_t gen = 0;  // 0: empty
    Slot slot{};
  };
  using Slots = std::array<Entry, N>;
  Guarded<Slots> slots_;
};

}  // namespace vorn::platform::concurrent
