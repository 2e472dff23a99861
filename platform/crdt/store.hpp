// Internal: the document's state behind its lock (the struct store, root
// types, pending structs and deletions) and one write transaction's
// bookkeeping, with the integration algorithms over them. Only doc.cpp and
// the tests use it; every function requires the document's lock (exclusive
// for the ones that take a `TxnState&`).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/crdt/doc.hpp"
#include "platform/crdt/item.hpp"
#include "platform/crdt/update.hpp"

namespace vorn::platform::crdt {

struct TxnState {
  StateVector before;
  DeleteSet ds;                   // what this transaction deleted
  std::vector<ID> merge_structs;  // right halves of splits, to merge back at commit
  std::string origin;
  bool local = true;
  // Items integrated or deleted, for the changed keys of the commit.
  std::vector<Item*> touched;
};

// What a commit produced: whether the document changed, its update (when
// asked for) and the root-level keys it changed (when asked for).
struct CommitResult {
  bool changed = false;
  std::optional<Bytes> update;
  ChangedKeys keys;
};

struct DocState {
  std::uint64_t client_id = 0;
  std::unordered_map<std::uint64_t, std::vector<ItemPtr>> clients;
  std::unordered_map<std::string, std::shared_ptr<Branch>> roots;
  // Structs waiting for missing dependencies, per client in clock order.
  std::map<std::uint64_t, std::vector<ItemPtr>> pending;
  std::map<std::uint64_t, std::uint64_t> pending_missing;  // client -> lowest clock we wait for
  DeleteSet pending_ds;                                   // deletions of clocks we do not have yet

  std::uint64_t state(std::uint64_t client) const;
  StateVector state_vector() const;
  Item* get_item(ID id);
  Branch& root(const std::string& name);

  void apply(TxnState& t, Update u);
  // Cleans up after a write transaction. With `encode`, the update it
  // produced, and with `keys`, the keys it changed, if it changed anything.
  CommitResult commit(TxnState& t, bool encode, bool keys);
  // Structs that `sv` lacks, per client in descending order; with
  // `with_pending`, the waiting structs too (after a Skip over any gap), as
  // peers include them in a diff.
  void write_structs_since(Encoder& e, const StateVector& sv, bool with_pending) const;
  DeleteSet delete_set() const;

  // Local edits.
  void map_set(TxnState& t, Branch& parent, std::string key, Content content);
  bool map_delete(TxnState& t, Branch& parent, std::string_view key);
};

}  // namespace vorn::platform::crdt
