/*
 * Implements documents, transactions, subscriptions and map handles on top of `DocState`. A write
 * transaction takes `gate_` and then `mu_` exclusively, and records the state vector from before
 * its changes. On commit it snapshots both observer registries, lets the state commit, takes
 * `notify_mu_` before releasing `mu_`, and then runs the update observers followed by the change
 * observers. `MapRef` reads look up a branch's map, skip deleted items and convert each item's
 * content into a `Value`; its writes go through `map_set` and `map_delete` with the write
 * transaction's state.
 */
#include "platform/crdt/doc.hpp"

#include <random>

#include "platform/base/overload.hpp"
#include "platform/crdt/registry.hpp"
#include "platform/crdt/store.hpp"
#include "platform/crdt/update.hpp"

namespace vorn::platform::crdt {

// Drops this handle's own registration first; self-assignment changes nothing.
Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    reset();
    registry_ = std::move(o.registry_);
    id_ = o.id_;
  }
  return *this;
}

void Subscription::reset() {
  // When the registry is gone, so is the document, and there is nothing to erase. Resetting
  // afterwards makes a second call, such as the destructor's, do nothing.
  if (auto r = registry_.lock()) {
    std::erase_if(r->state.lock()->observers, [&](const auto& e) { return e.first == id_; });
  }
  registry_.reset();
}

namespace {
std::uint64_t random_client_id() {
  std::random_device rd;
  // `rd()` yields an `unsigned int`, so the id never exceeds that type's range.
  return rd();
}

const char* type_name(TypeRef r) {
  switch (r) {
    case TypeRef::Array: return "array";
    case TypeRef::Map: return "map";
    case TypeRef::Text: return "text";
    case TypeRef::XmlElement: return "xml element";
    case TypeRef::XmlFragment: return "xml fragment";
    case TypeRef::XmlHook: return "xml hook";
    case TypeRef::XmlText: return "xml text";
    case TypeRef::Unknown: return "unknown type";
  }
  return "?";
}
}  // namespace

Doc::Doc() : Doc(random_client_id()) {}

Doc::Doc(std::uint64_t client_id)
    : state_(std::make_unique<DocState>()),
      observers_(std::make_shared<Subscription::Registry>()),
      change_observers_(std::make_shared<Subscription::Registry>()) {
  state_->client_id = client_id;
}

Doc::~Doc() = default;

std::uint64_t Doc::client_id() const { return state_->client_id; }

ReadTxn Doc::read() { return ReadTxn(this); }

WriteTxn Doc::write(std::string origin) { return WriteTxn(this, std::move(origin)); }

Result<Subscription, CrdtError> Doc::observe_update_v1(UpdateObserver fn) {
  // `try_to_lock` fails while any transaction, reading or writing, holds `mu_`. Adding the
  // observer under the exclusive lock means a commit's snapshot either has it or comes before it.
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return Err(CrdtError{CrdtError::Kind::InTransaction, "cannot register an observer now"});
  return observers_->add(observers_, std::make_shared<UpdateObserver>(std::move(fn)));
}

Subscription Doc::observe_changes(ChangeObserver fn) {
  // Uses the same order as writers (`gate_`, then `mu_`), so the call waits for open transactions
  // while new readers queue at the gate.
  std::lock_guard g(gate_);
  std::unique_lock lock(mu_);
  return change_observers_->add(change_observers_, std::make_shared<ChangeObserver>(std::move(fn)));
}

Result<void, CrdtError> Doc::apply_update(std::span<const std::uint8_t> update, std::string origin,
                                          std::shared_ptr<const void> owner) {
  WriteTxn t = write(std::move(origin));
  return t.apply_update(update, std::move(owner));
}

DocState& Txn::state() const { return *doc_->state_; }

std::optional<MapRef> Txn::get_map(std::string_view name) const {
  // Does not check `type_ref`, so a root a peer created with an unknown kind still comes back as a
  // map.
  auto it = state().roots.find(std::string(name));
  if (it == state().roots.end()) return std::nullopt;
  return MapRef(it->second);
}

StateVector Txn::state_vector() const { return state().state_vector(); }

Bytes Txn::encode_state_as_update(const StateVector& sv) const {
  Encoder e;
  state().write_structs_since(e, sv, true);
  DeleteSet ds = state().delete_set();
  // Deletions still waiting for dependencies are folded in. `sort_and_merge` then restores the
  // order and merges ranges the combined set may have split or repeated.
  if (!state().pending_ds.empty()) {
    ds.merge_from(state().pending_ds);
    ds.sort_and_merge();
  }
  ds.encode(e);
  return e.take();
}

Result<Bytes, CrdtError> Txn::encode_state_as_update(std::span<const std::uint8_t> sv) const {
  // A bad state vector returns its decode error before anything is encoded.
  VORN_TRY(StateVector v, StateVector::decode(sv));
  return encode_state_as_update(v);
}

bool Txn::has_pending() const { return !state().pending.empty() || !state().pending_ds.empty(); }

WriteTxn::WriteTxn(Doc* doc, std::string origin)
    : Txn(doc), lock_(doc->mu_, std::defer_lock), txn_(std::make_unique<TxnState>()) {
  {
    // `mu_` is locked while holding `gate_`, and the gate is released once the lock is held, so
    // readers that arrive later wait behind this writer.
    std::lock_guard g(doc->gate_);
    lock_.lock();
  }
  // Read under the lock, so the state vector is the one from before any change this transaction
  // makes.
  txn_->before = state().state_vector();
  txn_->origin = std::move(origin);
}

// `o.txn_` becomes null, so the moved-from transaction's destructor commits nothing.
WriteTxn::WriteTxn(WriteTxn&& o) noexcept : Txn(o.doc_), lock_(std::move(o.lock_)), txn_(std::move(o.txn_)) {}

WriteTxn::~WriteTxn() { commit(); }

MapRef WriteTxn::get_or_create_map(std::string_view name) {
  Branch& b = state().root(std::string(name));
  // Only an unknown kind becomes a map. A root that already has another kind keeps it, yet is
  // still returned as a `MapRef`.
  if (b.type_ref == TypeRef::Unknown) b.type_ref = TypeRef::Map;
  return MapRef(state().roots.at(std::string(name)));
}

Result<void, CrdtError> WriteTxn::apply_update(std::span<const std::uint8_t> update,
                                               std::shared_ptr<const void> owner) {
  // Decoding comes first, so a decode error returns before the document is touched.
  VORN_TRY(Update u, Update::decode(update, std::move(owner)));
  txn_->local = false;
  state().apply(*txn_, std::move(u));
  return {};
}

void WriteTxn::commit() {
  if (!txn_) return;
  // Registration needs the document's lock, so the observers taken here are
  // exactly those registered before this transaction ends.
  std::vector<std::shared_ptr<UpdateObserver>> run = doc_->observers_->snapshot<UpdateObserver>();
  std::vector<std::shared_ptr<ChangeObserver>> run_keys = doc_->change_observers_->snapshot<ChangeObserver>();
  // Both snapshots are taken while `mu_` is still held exclusively. The two flags tell the state's
  // commit whether any observer of each kind is registered.
  CommitResult done = state().commit(*txn_, !run.empty(), !run_keys.empty());
  std::string origin = std::move(txn_->origin);
  // With `txn_` null, later calls to `commit` and the destructor return at once.
  txn_.reset();
  if (!done.changed) {
    // A transaction that changed nothing releases the lock and notifies no one, without taking
    // `notify_mu_`.
    lock_.unlock();
    return;
  }
  // Taken before `mu_` is released: the next commit must get `mu_` and then this mutex, so its
  // observers cannot run before these.
  std::lock_guard order(doc_->notify_mu_);
  lock_.unlock();
  if (done.update) {
    // The event points into `done.update`, which outlives the observer loop.
    UpdateEvent ev{*done.update, origin};
    for (auto& fn : run) (*fn)(ev);
  }
  for (auto& fn : run_keys) (*fn)(done.keys);
}

namespace {
std::optional<Value> value_of(const Item& it) {
  // An item without content reads as absent, like a deleted one.
  if (!it.content) return std::nullopt;
  return std::visit(Overload{
                        [](const ContentAny& a) -> std::optional<Value> { return Value{a.values.back()}; },
                        [](const ContentBinary& b) -> std::optional<Value> {
                          // The binary data is copied into a `Bytes` so it fits the `Any` kind.
                          return Value{Any::bytes(Bytes(b.data.span().begin(), b.data.span().end()))};
                        },
                        [](const ContentType& t) -> std::optional<Value> {
                          if (t.branch->type_ref == TypeRef::Map) return Value{MapRef::from_branch(t.branch)};
                          return Value{Unsupported{type_name(t.branch->type_ref)}};
                        },
                        [](const ContentString&) -> std::optional<Value> { return Value{Unsupported{"string"}}; },
                        [](const ContentJson&) -> std::optional<Value> { return Value{Unsupported{"json"}}; },
                        [](const ContentEmbed&) -> std::optional<Value> { return Value{Unsupported{"embed"}}; },
                        [](const ContentFormat&) -> std::optional<Value> { return Value{Unsupported{"format"}}; },
                        [](const ContentDoc&) -> std::optional<Value> { return Value{Unsupported{"document"}}; },
                        [](const ContentDeleted&) -> std::optional<Value> { return std::nullopt; },
                    },
                    *it.content);
}
}  // namespace

std::optional<Value> MapRef::get(const Txn&, std::string_view key) const {
  auto it = branch_->map.find(std::string(key));
  // Keys with a deleted item read as absent.
  if (it == branch_->map.end() || it->second->deleted) return std::nullopt;
  return value_of(*it->second);
}

std::vector<std::pair<std::string, Value>> MapRef::entries(const Txn&) const {
  std::vector<std::pair<std::string, Value>> out;
  for (const auto& [k, it] : branch_->map) {
    if (it->deleted) continue;
    // Skips items that are not deleted but whose content `value_of` reads as none.
    if (auto v = value_of(*it)) out.emplace_back(k, std::move(*v));
  }
  return out;
}

std::vector<std::string> MapRef::keys(const Txn&) const {
  std::vector<std::string> out;
  out.reserve(branch_->map.size());
  for (const auto& [k, it] : branch_->map)
    if (!it->deleted) out.push_back(k);
  return out;
}

std::optional<MapRef> MapRef::get_map(const Txn&, std::string_view key) const {
  auto it = branch_->map.find(std::string(key));
  if (it == branch_->map.end() || it->second->deleted) return std::nullopt;
  const Content* c = it->second->content.get();
  const auto* t = c ? std::get_if<ContentType>(c) : nullptr;
  // A nested type of any kind other than map, or any non-type content, gives none.
  if (t == nullptr || t->branch->type_ref != TypeRef::Map) return std::nullopt;
  return MapRef::from_branch(t->branch);
}

std::optional<SharedBytes> MapRef::get_binary(const Txn&, std::string_view key) const {
  auto it = branch_->map.find(std::string(key));
  if (it == branch_->map.end() || it->second->deleted) return std::nullopt;
  const Content* c = it->second->content.get();
  if (c == nullptr) return std::nullopt;
  // Returns the stored `SharedBytes` without a copy. A `Bytes` held inside an `Any` is copied once
  // by `SharedBytes::of`.
  if (const auto* b = std::get_if<ContentBinary>(c)) return b->data;
  if (const auto* a = std::get_if<ContentAny>(c)) {
    if (const auto* bytes = std::get_if<Bytes>(&a->values.back().value)) return SharedBytes::of(*bytes);
  }
  return std::nullopt;
}

std::size_t MapRef::len(const Txn&) const {
  std::size_t n = 0;
  for (const auto& [k, it] : branch_->map) n += it->deleted ? 0 : 1;
  return n;
}

void MapRef::insert(WriteTxn& t, std::string key, Any value) const {
  Content c;
  // The buffer is moved into the binary content, so `value` is not read again after this.
  if (auto* b = std::get_if<Bytes>(&value.value)) c = ContentBinary{SharedBytes::of(std::move(*b))};
  else c = ContentAny{{std::move(value)}};
  t.state().map_set(*t.txn_, *branch_, std::move(key), std::move(c));
}

void MapRef::insert_binary(WriteTxn& t, std::string key, SharedBytes bytes) const {
  t.state().map_set(*t.txn_, *branch_, std::move(key), ContentBinary{std::move(bytes)});
}

MapRef MapRef::insert_map(WriteTxn& t, std::string key) const {
  auto b = std::make_shared<Branch>();
  b->type_ref = TypeRef::Map;
  // The new branch is shared between the entry `map_set` stores and the returned handle.
  t.state().map_set(*t.txn_, *branch_, std::move(key), ContentType{b});
  return MapRef(std::move(b));
}

bool MapRef::remove(WriteTxn& t, std::string_view key) const { return t.state().map_delete(*t.txn_, *branch_, key); }

}  // namespace vorn::platform::crdt
