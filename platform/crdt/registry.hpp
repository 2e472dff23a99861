// Internal: the list behind `Subscription`, shared by the document's update
// observers and an awareness's change observers.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "platform/concurrent/guarded.hpp"
#include "platform/crdt/doc.hpp"

namespace vorn::platform::crdt {

struct Subscription::Registry {
  struct State {
    std::uint64_t next_id = 1;
    // Observers of one kind per registry, held type-erased.
    std::vector<std::pair<std::uint64_t, std::shared_ptr<void>>> observers;
  };
  concurrent::Guarded<State> state;

  Subscription add(const std::shared_ptr<Registry>& self, std::shared_ptr<void> fn) {
    auto s = state.lock();
    std::uint64_t id = s->next_id++;
    s->observers.emplace_back(id, std::move(fn));
    return Subscription(self, id);
  }
  template <class Fn>
  std::vector<std::shared_ptr<Fn>> snapshot() {
    auto s = state.lock();
    std::vector<std::shared_ptr<Fn>> out;
    for (auto& [id, fn] : s->observers) out.push_back(std::static_pointer_cast<Fn>(fn));
    return out;
  }
};

}  // namespace vorn::platform::crdt
