// `Doc`: a shared document that reads and writes the v1 update encoding of
// its JavaScript peers. It keeps every struct a peer sends (also content
// kinds we never read) and re-encodes them unchanged, integrates concurrent
// edits with the same ordering rules as the peers, holds structs and
// deletions whose dependencies have not arrived yet until they do, and
// offers what the file index needs: root maps by name, nested maps, and the
// value kinds of `Any` plus byte buffers.
//
// Threads: a `Doc` may be used from several threads. `write()` returns a
// transaction that excludes every other; `read()` transactions share. A
// write transaction commits when it ends (or at `commit()`); after the lock
// is released its update is handed to the update observers on the
// committing thread, in commit order (the next commit's observers wait for
// this one's). An observer must not wait and must not open a transaction on
// the same document (that deadlocks). Nor may a thread that holds a
// transaction open a second one on the same document, not even two reads: a
// writer waiting between them would deadlock both.
//
// `MapRef` handles stay valid as long as their document lives; every use
// takes the transaction that proves the lock is held.
//
// Example:
//   Doc doc;
//   {
//     WriteTxn t = doc.write();
//     MapRef fs = t.get_or_create_map("fs");
//     MapRef f = fs.insert_map(t, "src/a.txt");
//     f.insert(t, "content", Any::bytes({'h', 'i'}));
//   }  // commits; observers get the update
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/crdt/any.hpp"
#include "platform/crdt/error.hpp"
#include "platform/crdt/id_set.hpp"

namespace vorn::platform::crdt {

struct Branch;
struct DocState;
struct TxnState;
class Txn;
class WriteTxn;

// A map value of a kind we do not read (a string of a text, an array, XML,
// embedded JSON, a sub-document); `kind` names it for diagnostics.
struct Unsupported {
  std::string kind;
  friend bool operator==(const Unsupported&, const Unsupported&) = default;
};

class MapRef;
// What a map key holds: an `Any` (byte buffers from either wire form arrive
// as `Bytes`), a nested map, or something else.
using Value = std::variant<Any, MapRef, Unsupported>;

class MapRef {
 public:
  // The live value of `key`, or none.
  std::optional<Value> get(const Txn& t, std::string_view key) const;
  // Live keys with their values, in no defined order.
  std::vector<std::pair<std::string, Value>> entries(const Txn& t) const;
  std::size_t len(const Txn& t) const;
  // Live keys, in no defined order; values are not read.
  std::vector<std::string> keys(const Txn& t) const;
  // The nested map at `key`, or none when the key holds anything else.
  std::optional<MapRef> get_map(const Txn& t, std::string_view key) const;
  // The byte buffer at `key` without a copy (a binary content, or a byte
  // buffer inside an `Any`, which is copied once); none for other kinds.
  // The bytes stay valid while the caller holds them.
  std::optional<SharedBytes> get_binary(const Txn& t, std::string_view key) const;

  // Sets `key` (replacing any value). A `Bytes` value is written as a
  // binary content (what peers do for byte arrays), anything else as an
  // `Any`. Writes to a map that was deleted are deleted at once; writes to
  // a map whose contents were already collected are dropped.
  void insert(WriteTxn& t, std::string key, Any value) const;
  // Sets `key` to a binary content that shares `bytes`.
  void insert_binary(WriteTxn& t, std::string key, SharedBytes bytes) const;
  // Sets `key` to a new, empty nested map and returns it.
  MapRef insert_map(WriteTxn& t, std::string key) const;
  // Removes `key`; false when it held no live value.
  bool remove(WriteTxn& t, std::string_view key) const;

  friend bool operator==(const MapRef& a, const MapRef& b) { return a.branch_ == b.branch_; }

  // Internal: a handle of a document's map type.
  static MapRef from_branch(std::shared_ptr<Branch> b) { return MapRef(std::move(b)); }

 private:
  friend class Txn;
  friend class WriteTxn;
  explicit MapRef(std::shared_ptr<Branch> b) : branch_(std::move(b)) {}
  std::shared_ptr<Branch> branch_;
};

// What an update observer receives: the committed transaction's update (v1)
// and the transaction's origin.
struct UpdateEvent {
  std::span<const std::uint8_t> update;
  std::string_view origin;
};
using UpdateObserver = std::function<void(const UpdateEvent&)>;

// The root-level keys a committed transaction changed, per root type name:
// a key whose value was set or removed, or below which anything nested
// changed. Changes in a root type's sequence part are not listed.
struct ChangedKeys {
  std::unordered_map<std::string, std::unordered_set<std::string>> by_root;
};
using ChangeObserver = std::function<void(const ChangedKeys&)>;

// Unregisters its observer when released. May outlive the document.
class Subscription {
 public:
  struct Registry;
  Subscription() = default;
  Subscription(std::shared_ptr<Registry> r, std::uint64_t id) : registry_(std::move(r)), id_(id) {}
  Subscription(Subscription&& o) noexcept : registry_(std::move(o.registry_)), id_(o.id_) {}
  Subscription& operator=(Subscription&& o) noexcept;
  ~Subscription() { reset(); }
  void reset();

 private:
  std::weak_ptr<Registry> registry_;
  std::uint64_t id_ = 0;
};

class Doc {
 public:
  // A random 32-bit client id, as peers choose theirs.
  Doc();
  explicit Doc(std::uint64_t client_id);
  ~Doc();
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;

  std::uint64_t client_id() const;

  class ReadTxn read();
  // `origin` is handed to the observers with this transaction's update.
  WriteTxn write(std::string origin = {});

  // Registers `fn` for the update of every committed write transaction that
  // changed the document. Errors: InTransaction when a transaction is open
  // at this instant (it does not wait).
  [[nodiscard]] Result<Subscription, CrdtError> observe_update_v1(UpdateObserver fn);
  // Registers `fn` for the changed keys of every committed write transaction
  // that changed the document; it runs with the update observers, under
  // the same rules. Waits for an open transaction to end.
  // REQUIRES: the calling thread holds no transaction of this document.
  Subscription observe_changes(ChangeObserver fn);

  // Applies `update` in its own write transaction. Errors: those of
  // `WriteTxn::apply_update`.
  // With `owner` (keeping `update` alive), large binary contents stay ranges
  // of it instead of copies.
  [[nodiscard]] Result<void, CrdtError> apply_update(std::span<const std::uint8_t> update, std::string origin = {},
                                                     std::shared_ptr<const void> owner = nullptr);

 private:
  friend class Txn;
  friend class WriteTxn;
  friend class ReadTxn;
  // Writers take `gate_` while they wait for `mu_`, and readers pass through
  // it, so a writer waits only for the readers already inside: a stream of
  // readers cannot starve the sync loop's writes. Lock order: gate_, mu_.
  std::mutex gate_;
  std::shared_mutex mu_;
  // Held from the end of a commit until its observers have run, so updates
  // reach observers in commit order. Taken while holding mu_.
  std::mutex notify_mu_;
  std::unique_ptr<DocState> state_;  // guarded by mu_
  std::shared_ptr<Subscription::Registry> observers_;
  std::shared_ptr<Subscription::Registry> change_observers_;
};

// The operations every transaction offers. Not thread-safe: one thread uses
// a transaction, and it ends on that thread.
class Txn {
 public:
  // The root map `name` without creating it; none when no root type of that
  // name exists. A root type that a peer's update made (kind not yet known)
  // reads as a map.
  std::optional<MapRef> get_map(std::string_view name) const;
  StateVector state_vector() const;
  // Everything the document holds that `sv` lacks (all of it for an empty
  // state vector), as a v1 update, with the document's whole delete set.
  // Structs and deletions still waiting for their dependencies are included,
  // so that a peer which has those dependencies can use them.
  Bytes encode_state_as_update(const StateVector& sv) const;
  // Same, for a state vector in its wire form. Errors: those of
  // `StateVector::decode`.
  Result<Bytes, CrdtError> encode_state_as_update(std::span<const std::uint8_t> sv) const;
  // True while structs or deletions wait for missing dependencies.
  bool has_pending() const;

 protected:
  explicit Txn(Doc* doc) : doc_(doc) {}
  Doc* doc_;
  DocState& state() const;
  friend class MapRef;
};

class ReadTxn : public Txn {
 public:
  ReadTxn(ReadTxn&&) = default;

 private:
  friend class Doc;
  explicit ReadTxn(Doc* doc) : Txn(doc), lock_(doc->mu_, std::defer_lock) {
    std::lock_guard g(doc->gate_);
    lock_.lock();
  }
  std::shared_lock<std::shared_mutex> lock_;
};

class WriteTxn : public Txn {
 public:
  WriteTxn(WriteTxn&& o) noexcept;
  ~WriteTxn();

  // The root map `name`, created when missing.
  MapRef get_or_create_map(std::string_view name);
  // Decodes `update` completely, then integrates it; structs and deletions
  // whose dependencies are missing wait in the document until they arrive.
  // On an error nothing changed. Errors: those of `Update::decode`.
  [[nodiscard]] Result<void, CrdtError> apply_update(std::span<const std::uint8_t> update,
                                                     std::shared_ptr<const void> owner = nullptr);
  // Commits now: cleans up, releases the lock, then runs the observers.
  // Idempotent; the transaction is unusable afterwards.
  void commit();

 private:
  friend class Doc;
  friend class MapRef;
  WriteTxn(Doc* doc, std::string origin);
  std::unique_lock<std::shared_mutex> lock_;
  std::unique_ptr<TxnState> txn_;
};

}  // namespace vorn::platform::crdt
