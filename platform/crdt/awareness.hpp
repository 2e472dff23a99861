// `Awareness`: the presence table of a shared document's session. One entry
// per client that has appeared in an applied awareness update: its clock and
// its JSON state, or no state once the client cleared it (the entry stays).
// This client sets no state of its own. An update replaces an entry when its
// clock is newer, or when it clears a state at the same clock.
//
// Change observers run after an applied update that added a client with a
// state, changed a client's state or cleared it; an update that only renews
// clocks (same state, newer clock) runs none. They run on the applying
// thread after the table's lock is released, so they may read the table.
//
// Thread-safe. Hold it by shared_ptr when tasks share it.
//
// Example:
//   auto aw = std::make_shared<Awareness>(std::make_shared<Doc>());
//   Subscription s = aw->on_change([](const AwarenessChange& c) { ... });
//   VORN_TRY_VOID(aw->apply_update(bytes));
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/concurrent/guarded.hpp"
#include "platform/crdt/doc.hpp"
#include "platform/crdt/error.hpp"

namespace vorn::platform::crdt {

struct AwarenessEntry {
  std::uint64_t clock = 0;
  // The JSON text the client sent (checked to be JSON); none once the
  // client cleared it. Kept as text: a table of many peers stays small.
  std::optional<std::string> state;
  friend bool operator==(const AwarenessEntry&, const AwarenessEntry&) = default;
};

// The clients an applied update added (with a state), whose state changed,
// and whose state it cleared; ascending client ids.
struct AwarenessChange {
  std::vector<std::uint64_t> added;
  std::vector<std::uint64_t> updated;
  std::vector<std::uint64_t> removed;
  friend bool operator==(const AwarenessChange&, const AwarenessChange&) = default;
};
using AwarenessObserver = std::function<void(const AwarenessChange&)>;

class Awareness {
 public:
  explicit Awareness(std::shared_ptr<Doc> doc);
  Awareness(const Awareness&) = delete;
  Awareness& operator=(const Awareness&) = delete;

  Doc& doc() const { return *doc_; }
  const std::shared_ptr<Doc>& doc_handle() const { return doc_; }

  // A copy of the whole table: for tests and diagnostics, not per change.
  std::map<std::uint64_t, AwarenessEntry> states() const;
  // The number of entries, cleared ones included.
  std::size_t size() const;
  // The number of entries that hold a state. O(1).
  std::size_t with_state() const;

  // An awareness update (the wire form) of every client in the table.
  Bytes encode_update() const;
  // Decodes `update` completely, then applies it; costs time in proportion
  // to the update, not to the table. On an error nothing changed. Errors:
  // UnexpectedEnd, IntegerOutOfRange, BadLength, TrailingBytes, BadJson.
  [[nodiscard]] Result<void, CrdtError> apply_update(std::span<const std::uint8_t> update);

  // Forgets every entry (the clients are gone, as when the connection to
  // them is lost); observers are told of the ones that held a state. Later
  // updates add the clients again at whatever clock they carry.
  void forget_all();

  // Registers `fn` for every change (see above).
  Subscription on_change(AwarenessObserver fn);

 private:
  std::shared_ptr<Doc> doc_;
  struct Table {
    std::map<std::uint64_t, AwarenessEntry> states;
    std::size_t with_state = 0;
  };
  concurrent::Guarded<Table> table_;
  // Held from an update's application until its observers have run, so
  // changes reach observers in the order they were applied.
  std::mutex notify_mu_;
  std::shared_ptr<Subscription::Registry> observers_;
};

}  // namespace vorn::platform::crdt
