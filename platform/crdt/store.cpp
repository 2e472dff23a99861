/*
 * Keeps the document's structs and links them into shared types. `DocState` holds, per client, a
 * vector of structs sorted by clock with no gaps. Items are also chained by `left`/`right` into
 * their parent `Branch`, either as a sequence from `start` or as a per-key chain whose newest
 * entry is `map[key]`. `apply` hands an update to a short-lived `Integrator`: structs whose
 * references are present are integrated, the rest wait in `pending`, and delete ranges beyond the
 * known clocks wait in `pending_ds`. `commit` then collects deleted content, merges adjacent
 * structs again and can encode the transaction as an update through `write_structs_since`.
 */
#include "platform/crdt/store.hpp"

#include <algorithm>
#include <unordered_set>

namespace vorn::platform::crdt {

namespace {

using Structs = std::vector<ItemPtr>;

// GC runs count as deleted.
bool is_deleted(const Item& s) { return s.kind == Item::Kind::GC || s.deleted; }

// Index of the struct that holds `clock`. REQUIRES: it exists.
std::size_t find_index(const Structs& v, std::uint64_t clock) {
  // Finds the last struct whose start clock is at most `clock`. Example: starts 0, 5, 9 and clock
  // 7: mid 1 (5 <= 7) sets lo = 1, mid 2 (9 > 7) sets hi = 2, and 1 is returned.
  std::size_t lo = 0, hi = v.size();
  while (lo + 1 < hi) {
    std::size_t mid = (lo + hi) / 2;
    if (v[mid]->id.clock <= clock) lo = mid;
    else hi = mid;
  }
  return lo;
}

// Only items with type content own a branch; any other struct yields null.
Branch* content_branch(const Item& s) {
  if (s.kind != Item::Kind::Item) return nullptr;
  auto* t = s.content ? std::get_if<ContentType>(s.content.get()) : nullptr;
  return t ? t->branch.get() : nullptr;
}

bool merge_items(Item& l, Item& r) {
  if (l.kind != r.kind) return false;
  // GC runs merge whenever they are neighbours in a client's vector, which holds them in clock
  // order without gaps.
  if (l.kind == Item::Kind::GC) {
    l.len += r.len;
    return true;
  }
  if (l.kind != Item::Kind::Item) return false;
  // An item joins its left one only if it continues it exactly. It must have the same client and
  // the next clock, be inserted right after it and be its list neighbour. It must also share the
  // right origin and deletion state, with content that content_merge can append.
  if (r.origin != OptId(l.last_id()) || l.right != &r || l.right_origin != r.right_origin ||
      l.id.client != r.id.client || l.id.clock + l.len != r.id.clock || l.deleted != r.deleted ||
      !l.content != !r.content || (l.content && !content_merge(*l.content, *r.content)))
    return false;
  // `r` is unlinked from the list but is still owned by the vector; the caller erases it.
  l.right = r.right;
  if (l.right) l.right->left = &l;
  l.len += r.len;
  return true;
}

// Merges v[pos] into its left neighbours as far as possible; how many
// structs were merged away.
std::size_t try_merge_with_lefts(Structs& v, std::size_t pos) {
  // Each pass merges v[i] into v[i - 1], so merged structs collapse into the leftmost survivor.
  // Example: at pos 5, merging 5 into 4 and 4 into 3, then failing at 2, leaves i = 3, and indices
  // 4 and 5 are erased.
  std::size_t i = pos;
  for (; i > 0; --i) {
    Item& left = *v[i - 1];
    Item& right = *v[i];
    if (is_deleted(left) == is_deleted(right) && left.kind == right.kind && merge_items(left, right)) {
      // The absorbed item may be the key's current value; the map must then point at the survivor
      // before `right` is erased.
      if (right.kind == Item::Kind::Item && right.parent_sub && right.parent) {
        auto it = right.parent->map.find(*right.parent_sub);
        if (it != right.parent->map.end() && it->second == &right) it->second = &left;
      }
      continue;
    }
    break;
  }
  std::size_t merged = pos - i;
  if (merged)
    v.erase(v.begin() + static_cast<std::ptrdiff_t>(pos + 1 - merged),
            v.begin() + static_cast<std::ptrdiff_t>(pos + 1));
  return merged;
}

// Binds a document to the transaction being built. Every split it makes is queued in
// `t.merge_structs`, and every item it integrates or deletes is recorded in `t.touched`.
struct Integrator {
  DocState& s;
  TxnState& t;

  // Creates an empty vector for a client seen for the first time.
  Structs& structs(std::uint64_t client) { return s.clients[client]; }

  // Cuts `left` after `diff` clocks. Example: item 10 len 5 with diff 2 leaves 10–11 and returns
  // 12 len 3, whose origin is 11, so it reads as inserted right after. The caller must place the
  // result directly after `left` in the client's vector.
  ItemPtr split(Item& left, std::uint64_t diff) {
    auto right = std::make_unique<Item>();
    right->id = {left.id.client, left.id.clock + diff};
    right->left = &left;
    right->origin = ID{left.id.client, left.id.clock + diff - 1};
    right->right = left.right;
    right->right_origin = left.right_origin;
    right->parent = left.parent;
    right->parent_sub = left.parent_sub;
    if (left.content) right->content = std::make_unique<Content>(content_splice(*left.content, diff));
    right->len = left.len - diff;
    right->deleted = left.deleted;
    left.right = right.get();
    if (right->right) right->right->left = right.get();
    t.merge_structs.push_back(right->id);
    // If the new half ends its key chain, it becomes the key's current value.
    if (right->parent_sub && !right->right && right->parent) right->parent->map[*right->parent_sub] = right.get();
    left.len = diff;
    return right;
  }

  // Returns a struct that starts exactly at `id`, splitting an item if `id` falls inside it; other
  // kinds are returned unsplit. Example: clock 12 in item 10 len 5 returns the new 12 len 3.
  Item* clean_start(ID id) {
    Structs& v = structs(id.client);
    std::size_t i = find_index(v, id.clock);
    Item& st = *v[i];
    if (st.id.clock < id.clock && st.kind == Item::Kind::Item) {
      auto r = split(st, id.clock - st.id.clock);
      Item* p = r.get();
      v.insert(v.begin() + static_cast<std::ptrdiff_t>(i + 1), std::move(r));
      return p;
    }
    return &st;
  }

  // Returns a struct that ends exactly at `id`, splitting it unless it is a GC run. Example: clock
  // 11 in item 10 len 5 returns the item cut to 10–11.
  Item* clean_end(ID id) {
    Structs& v = structs(id.client);
    std::size_t i = find_index(v, id.clock);
    Item& st = *v[i];
    if (id.clock != st.id.clock + st.len - 1 && st.kind != Item::Kind::GC)
      v.insert(v.begin() + static_cast<std::ptrdiff_t>(i + 1), split(st, id.clock - st.id.clock + 1));
    return &st;
  }

  void add_struct(ItemPtr p) { structs(p->id.client).push_back(std::move(p)); }

  // The client whose structs `it` still waits for, or none once its
  // references are resolved.
  std::optional<std::uint64_t> missing(Item& it) {
    // References to the item's own client are not tested here; integrate_structs already requires
    // each client's structs to follow that client's current clock.
    if (it.origin && it.origin->client != it.id.client && it.origin->clock >= s.state(it.origin->client))
      return it.origin->client;
    if (it.right_origin && it.right_origin->client != it.id.client &&
        it.right_origin->clock >= s.state(it.right_origin->client))
      return it.right_origin->client;
    if (it.wire && it.wire->id && it.wire->id->client != it.id.client &&
        it.wire->id->clock >= s.state(it.wire->id->client))
      return it.wire->id->client;
    // Past this point every reference is present. Origins are turned into neighbour pointers, with
    // structs split so that `left` ends at the origin and `right` starts at the right origin.
    if (it.origin) {
      it.left = clean_end(*it.origin);
      it.origin = it.left->last_id();
    }
    if (it.right_origin) {
      it.right = clean_start(*it.right_origin);
      it.right_origin = it.right->id;
    }
    it.parent = nullptr;
    // A GC neighbour means the region was collected; leaving `parent` null makes integrate store
    // this item as GC.
    if ((it.left && it.left->kind == Item::Kind::GC) || (it.right && it.right->kind == Item::Kind::GC)) {
      // stays without a parent: collected
    } else if (it.wire && it.wire->id) {
      // The parent is the type held by that item; if it holds no type, `parent` stays null and the
      // item is collected.
      Item* p = s.get_item(*it.wire->id);
      it.parent = content_branch(*p);
    } else if (it.wire && it.wire->name) {
      it.parent = &s.root(*it.wire->name);
    } else {
      // With no parent on the wire, the item takes its parent and key from its neighbours.
      if (it.left && it.left->kind == Item::Kind::Item) {
        it.parent = it.left->parent;
        it.parent_sub = it.left->parent_sub;
      }
      if (it.right && it.right->kind == Item::Kind::Item) {
        // Neighbours of different types cannot come from a well-formed
        // update; collect rather than link two lists together.
        if (it.left && it.left->kind == Item::Kind::Item &&
            (it.left->parent != it.right->parent || it.left->parent_sub != it.right->parent_sub)) {
          it.parent = nullptr;
        } else {
          it.parent = it.right->parent;
          it.parent_sub = it.right->parent_sub;
        }
      }
    }
    return std::nullopt;
  }

  // `offset` is how many leading clocks the document already has; they are cut off first. Then the
  // left neighbour is settled by conflict resolution, the item is linked into its parent, and its
  // deletion state is recorded.
  void integrate(ItemPtr p, std::uint64_t offset) {
    Item& it = *p;
    if (it.kind == Item::Kind::GC) {
      it.id.clock += offset;
      it.len -= offset;
      add_struct(std::move(p));
      return;
    }
    if (offset > 0) {
      it.id.clock += offset;
      // After trimming, the left neighbour is the struct holding the clock just before the new
      // start. Example: item 7 len 5 with offset 3 becomes 10 len 2, with its origin at clock 9.
      it.left = clean_end({it.id.client, it.id.clock - 1});
      it.origin = it.left->last_id();
      if (it.content) *it.content = content_splice(*it.content, offset);
      it.len -= offset;
    }
    // Without a live parent the clocks are still stored, as a GC run, so the client's vector stays
    // gapless.
    if (it.parent == nullptr || it.parent->collected) {
      to_gc(it);
      add_struct(std::move(p));
      return;
    }
    Branch& parent = *it.parent;
    it.wire.reset();  // the parent is known now
    if (it.parent_sub) {
      // Share the key with its chain rather than keep a copy per struct.
      if (auto m = parent.map.find(*it.parent_sub); m != parent.map.end() && m->second->parent_sub)
        it.parent_sub = m->second->parent_sub;
    }
    // Resolution is needed when other items already sit between `left` and `right`, that is, after
    // concurrent inserts at the same place.
    if ((!it.left && (!it.right || it.right->left != nullptr)) || (it.left && it.left->right != it.right)) {
      Item* left = it.left;
      Item* o;
      if (left) {
        o = left->right;
      } else if (it.parent_sub) {
        auto m = parent.map.find(*it.parent_sub);
        o = m == parent.map.end() ? nullptr : m->second;
        while (o && o->left) o = o->left;
      } else {
        o = parent.start;
      }
      // Scans from just after `left` towards `right`. Among items with the same origin, lower
      // client ids go first. An item whose origin lies inside the scanned range, and not among the
      // current conflicting ones, also moves `left` past it. The scan stops at a same-origin,
      // same-right-origin item from a higher client, or at one whose origin was not scanned.
      std::unordered_set<Item*> conflicting, before_origin;
      while (o && o != it.right) {
        before_origin.insert(o);
        conflicting.insert(o);
        if (it.origin == o->origin) {
          if (o->id.client < it.id.client) {
            left = o;
            conflicting.clear();
          } else if (it.right_origin == o->right_origin) {
            break;
          }
        } else if (o->origin && before_origin.count(s.get_item(*o->origin))) {
          if (!conflicting.count(s.get_item(*o->origin))) {
            left = o;
            conflicting.clear();
          }
        } else {
          break;
        }
        o = o->right;
      }
      it.left = left;
    }
    if (it.left) {
      it.right = it.left->right;
      it.left->right = &it;
    } else {
      Item* r;
      // With no left neighbour, a keyed item goes in front of its key chain, found by walking left
      // from the current value.
      if (it.parent_sub) {
        auto m = parent.map.find(*it.parent_sub);
        r = m == parent.map.end() ? nullptr : m->second;
        while (r && r->left) r = r->left;
      } else {
        r = parent.start;
        parent.start = &it;
      }
      it.right = r;
    }
    if (it.right) {
      it.right->left = &it;
    } else if (it.parent_sub) {
      parent.map[*it.parent_sub] = &it;
      if (it.left) delete_item(*it.left);
    }
    Item* raw = p.get();
    add_struct(std::move(p));
    t.touched.push_back(raw);
    // Items without content (deleted content is not stored, see map_set) are recorded as deleted
    // at once.
    if (!raw->content) {
      t.ds.add(raw->id.client, raw->id.clock, raw->len);
      raw->deleted = true;
    } else if (Branch* b = content_branch(*raw)) {
      b->item = raw;
    }
    // A new item under a deleted type is deleted too, and a keyed item that is not last in its
    // chain is already overwritten.
    if ((parent.item && parent.item->deleted) || (raw->parent_sub && raw->right)) delete_item(*raw);
  }

  // Deletes `root` and everything below it. Iterative: an update can nest
  // types as deep as its bytes allow.
  void delete_item(Item& root) {
    // Uses a work stack instead of recursion. Already deleted structs and non-items are skipped,
    // so repeated or overlapping deletes have no further effect.
    std::vector<Item*> work{&root};
    while (!work.empty()) {
      Item& it = *work.back();
      work.pop_back();
      if (it.deleted || it.kind != Item::Kind::Item) continue;
      it.deleted = true;
      t.ds.add(it.id.client, it.id.clock, it.len);
      t.touched.push_back(&it);
      if (Branch* b = content_branch(it)) {
        std::size_t first = work.size();
        // Live children are queued. Already deleted ones that existed before the transaction are
        // queued for merging instead, since the struct changes here may let them merge.
        auto visit = [&](Item* c) {
          if (!c->deleted) work.push_back(c);
          else if (c->id.clock < t.before.get(c->id.client)) t.merge_structs.push_back(c->id);
        };
        for (Item* c = b->start; c; c = c->right) visit(c);
        for (auto& [k, c] : b->map) visit(c);
        // Reversed so that popping visits the children in list order.
        std::reverse(work.begin() + static_cast<std::ptrdiff_t>(first), work.end());  // children in order
      }
    }
  }

  // Keeps only `id` and `len`; content, links and origins are dropped.
  static void to_gc(Item& it) {
    it.kind = Item::Kind::GC;
    it.deleted = true;
    it.content.reset();
    it.left = it.right = nullptr;
    it.parent = nullptr;
    it.parent_sub.reset();
    it.wire.reset();
    it.origin.reset();
    it.right_origin.reset();
  }

  // Drops the content of a deleted item; the children of a type become GC
  // structs. Iterative, like delete_item.
  void gc_item(Item& root, bool parent_collected) {
    // Unless `parent_collected` is set, the root keeps its kind and only loses its content; every
    // item below it becomes GC.
    std::vector<std::pair<Item*, bool>> work{{&root, parent_collected}};
    while (!work.empty()) {
      auto [it, collected] = work.back();
      work.pop_back();
      if (Branch* b = content_branch(*it)) {
        for (Item* c = b->start; c; c = c->right)
          if (c->kind == Item::Kind::Item) work.emplace_back(c, true);
        for (auto& [k, c] : b->map)
          for (Item* x = c; x; x = x->left)
            if (x->kind == Item::Kind::Item) work.emplace_back(x, true);
        // The emptied branch is marked collected, so later inserts into it become GC (integrate)
        // or are ignored (map_set).
        b->start = nullptr;
        b->map.clear();
        b->item = nullptr;
        b->collected = true;
      }
      if (collected) to_gc(*it);
      else
        it->content.reset();
    }
  }

  // A client's structs from the update and the index of the next one to take.
  struct Refs {
    Structs items;
    std::size_t i = 0;
  };

  // Integrates what it can of `refs`; what waits for missing structs is
  // moved to `rest`, the lowest missing clock per client to `missing`.
  void integrate_structs(std::map<std::uint64_t, Refs>& refs, std::map<std::uint64_t, Structs>& rest,
                         std::map<std::uint64_t, std::uint64_t>& missing_sv) {
    // Clients are taken from the highest id down. When a struct needs another client's struct, it
    // is pushed on `stack` and that client's next struct is tried. Once that one is in, the stack
    // is popped and the waiting struct is retried. `local_state` caches each client's clock as
    // reached in this call.
    std::vector<std::uint64_t> ids;
    for (auto& [c, r] : refs) ids.push_back(c);
    auto next_target = [&]() -> std::pair<std::uint64_t, Refs*> {
      while (!ids.empty()) {
        Refs& r = refs[ids.back()];
        if (r.i < r.items.size()) return {ids.back(), &r};
        ids.pop_back();
      }
      return {0, nullptr};
    };
    auto [cur_client, cur] = next_target();
    if (!cur) return;
    std::vector<std::pair<std::uint64_t, std::size_t>> stack;
    std::unordered_map<std::uint64_t, std::uint64_t> local_state;
    // Keeps the lowest missing clock per client.
    auto update_missing = [&](std::uint64_t client, std::uint64_t clock) {
      auto m = missing_sv.find(client);
      if (m == missing_sv.end() || m->second > clock) missing_sv[client] = clock;
    };
    // A dependency that cannot be met here blocks everything stacked. For each stacked client, its
    // structs from the earliest stacked one onward move to `rest`, and the client leaves the
    // worklist.
    auto stack_to_rest = [&] {
      std::map<std::uint64_t, std::size_t> first;
      for (auto [c, idx] : stack) {
        auto f = first.find(c);
        if (f == first.end() || f->second > idx) first[c] = idx;
      }
      for (auto [c, idx] : first) {
        Refs& r = refs[c];
        Structs& out = rest[c];
        for (std::size_t k = idx; k < r.items.size(); ++k)
          if (r.items[k]) out.push_back(std::move(r.items[k]));
        r.items.clear();
        r.i = 0;
        std::erase(ids, c);
      }
      stack.clear();
    };
    std::pair<std::uint64_t, std::size_t> head{cur_client, cur->i++};
    while (true) {
      Item& st = *refs[head.first].items[head.second];
      // Skip structs only fill gaps in an update and are never integrated.
      if (st.kind != Item::Kind::Skip) {
        auto ls = local_state.find(st.id.client);
        std::uint64_t local = ls != local_state.end() ? ls->second : s.state(st.id.client);
        local_state[st.id.client] = local;
        // There is a gap before this struct in its own client, so it and everything stacked must
        // wait.
        if (local < st.id.clock) {
          stack.push_back(head);
          update_missing(st.id.client, st.id.clock - 1);
          stack_to_rest();
        } else {
          // Example: local state 10 and a struct 7 len 5 give offset 3, so only clocks 10–11 are
          // new. With offset 5 or more, the struct is already known and is dropped.
          std::uint64_t offset = local - st.id.clock;
          auto miss = missing(st);
          if (miss) {
            stack.push_back(head);
            auto r = refs.find(*miss);
            if (r == refs.end() || r->second.i == r->second.items.size()) {
              update_missing(*miss, s.state(*miss));
              stack_to_rest();
            } else {
              // Tries the missing client's next struct from this update before retrying the
              // current one.
              head = {*miss, r->second.i++};
              continue;
            }
          } else if (offset == 0 || offset < st.len) {
            std::uint64_t end = st.id.clock + st.len;
            integrate(std::move(refs[head.first].items[head.second]), offset);
            local_state[head.first] = end;
          }
        }
      }
      // A waiting struct is retried once the struct it needed has been handled.
      if (!stack.empty()) {
        head = stack.back();
        stack.pop_back();
      } else if (cur && cur->i < cur->items.size()) {
        head = {cur_client, cur->i++};
      } else {
        std::tie(cur_client, cur) = next_target();
        if (!cur) break;
        head = {cur_client, cur->i++};
      }
    }
  }

  // Deletes what `ds` names; the ranges beyond our state come back.
  DeleteSet apply_delete_set(const DeleteSet& ds) {
    // Ranges at or beyond the client's state cannot be applied yet and are returned. Example:
    // state 10 and range 8 len 5 delete 8–9 and return 10 len 3.
    DeleteSet unapplied;
    for (const auto& [client, ranges] : ds.clients()) {
      std::uint64_t state = s.state(client);
      for (const DeleteRange& r : ranges) {
        std::uint64_t clock = r.clock, end = r.clock + r.len;
        if (r.len == 0) continue;
        if (clock >= state) {
          unapplied.add(client, clock, r.len);
          continue;
        }
        if (state < end) unapplied.add(client, state, end - state);
        Structs& v = structs(client);
        std::size_t index = find_index(v, clock);
        Item* st = v[index].get();
        // Split so that the deletion starts exactly at `clock`.
        if (!is_deleted(*st) && st->id.clock < clock) {
          v.insert(v.begin() + static_cast<std::ptrdiff_t>(index + 1), split(*st, clock - st->id.clock));
          ++index;
        }
        while (index < v.size()) {
          st = v[index++].get();
          if (st->id.clock >= end) break;
          if (!is_deleted(*st)) {
            // Split at `end`; the right half is inserted next and stops the loop on the following
            // step.
            if (end < st->id.clock + st->len)
              v.insert(v.begin() + static_cast<std::ptrdiff_t>(index), split(*st, end - st->id.clock));
            delete_item(*st);
          }
        }
      }
    }
    return unapplied;
  }
};

// Joins `more` into `into` (both per client in clock order) and drops the
// structs that are covered twice.
void merge_pending(std::map<std::uint64_t, Structs>& into, std::map<std::uint64_t, Structs>&& more) {
  for (auto& [client, v] : more) {
    Structs& dst = into[client];
    for (auto& p : v) dst.push_back(std::move(p));
    std::stable_sort(dst.begin(), dst.end(), [](const ItemPtr& a, const ItemPtr& b) {
      if (a->id.clock != b->id.clock) return a->id.clock < b->id.clock;
      return a->kind != Item::Kind::Skip && b->kind == Item::Kind::Skip;
    });
    Structs kept;
    std::uint64_t covered = 0;
    bool any = false;
    for (auto& p : dst) {
      std::uint64_t end = p->id.clock + p->len;
      if (any && end <= covered) continue;
      if (p->kind != Item::Kind::Skip) {
        covered = std::max(covered, end);
        any = true;
      }
      kept.push_back(std::move(p));
    }
    dst = std::move(kept);
  }
}

}  // namespace

// The next clock expected from `client`: the end of its last struct, or 0 when nothing is known.
std::uint64_t DocState::state(std::uint64_t client) const {
  auto it = clients.find(client);
  if (it == clients.end() || it->second.empty()) return 0;
  const Item& last = *it->second.back();
  return last.id.clock + last.len;
}

StateVector DocState::state_vector() const {
  StateVector sv;
  for (const auto& [client, v] : clients)
    if (!v.empty()) sv.set(client, v.back()->id.clock + v.back()->len);
  return sv;
}

// REQUIRES: a struct of that client holds `id.clock`; find_index needs a non-empty vector.
Item* DocState::get_item(ID id) {
  Structs& v = clients[id.client];
  return v[find_index(v, id.clock)].get();
}

// Roots are created on first use and remember their name.
Branch& DocState::root(const std::string& name) {
  auto& b = roots[name];
  if (!b) {
    b = std::make_shared<Branch>();
    b->root_name = name;
  }
  return *b;
}

// Integrates what it can, files the rest under `pending` and applies deletions. It repeats with
// the pending structs if this update supplied something they were waiting for.
void DocState::apply(TxnState& t, Update u) {
  Integrator in{*this, t};
  std::map<std::uint64_t, Integrator::Refs> refs;
  for (ClientStructs& cs : u.clients) refs[cs.client] = Integrator::Refs{std::move(cs.structs), 0};
  std::map<std::uint64_t, Structs> rest;
  std::map<std::uint64_t, std::uint64_t> missing;
  in.integrate_structs(refs, rest, missing);

  bool retry = false;
  if (!pending.empty()) {
    // Tested against the old `pending_missing` before the new entries are merged in; a retry is
    // worthwhile only if a wait recorded earlier is now met.
    for (auto [client, clock] : pending_missing)
      if (clock < state(client)) {
        retry = true;
        break;
      }
    for (auto [client, clock] : missing) {
      auto m = pending_missing.find(client);
      if (m == pending_missing.end() || m->second > clock) pending_missing[client] = clock;
    }
    merge_pending(pending, std::move(rest));
  } else {
    pending = std::move(rest);
    pending_missing = std::move(missing);
  }

  // Deletions come after the structs so they can reach structs just integrated; older waiting
  // deletions are tried again for the same reason.
  DeleteSet ds_rest = in.apply_delete_set(u.ds);
  if (!pending_ds.empty()) {
    DeleteSet old = std::move(pending_ds);
    pending_ds = in.apply_delete_set(old);
    pending_ds.merge_from(ds_rest);
    pending_ds.sort_and_merge();
  } else {
    ds_rest.sort_and_merge();
    pending_ds = std::move(ds_rest);
  }

  // The pending structs are reapplied as an update with an empty delete set; pending deletions are
  // retried inside that call.
  if (retry) {
    Update again;
    for (auto& [client, v] : pending) {
      if (v.empty()) continue;
      ClientStructs cs{client, v.front()->id.clock, std::move(v)};
      again.clients.push_back(std::move(cs));
    }
    pending.clear();
    pending_missing.clear();
    apply(t, std::move(again));
  }
}

namespace {

// The root-level keys of the touched items. Each branch is climbed once: a
// branch nested deep below a root key is resolved through its parents' memo.
ChangedKeys changed_keys(const std::vector<Item*>& touched) {
  struct Top {
    const Branch* root = nullptr;
    const std::string* key = nullptr;
  };
  std::unordered_map<const Branch*, Top> memo;
  std::vector<const Branch*> chain;
  auto top_of = [&](const Branch* b) -> Top {
    chain.clear();
    Top top;
    while (true) {
      if (auto m = memo.find(b); m != memo.end()) {
        top = m->second;
        break;
      }
      const Item* holder = b->item;
      // A branch not held under a key (a root, collected, or in a sequence) has no root key and is
      // memoized as such.
      if (holder == nullptr || holder->parent == nullptr || !holder->parent_sub) break;  // collected or in a sequence
      chain.push_back(b);
      if (holder->parent->item == nullptr) {
        if (!holder->parent->root_name.empty()) top = {holder->parent, &*holder->parent_sub};
        break;
      }
      b = holder->parent;
    }
    // Every branch climbed gets the same answer, so later lookups below them stop at the memo.
    for (const Branch* c : chain) memo.emplace(c, top);
    return top;
  };
  ChangedKeys out;
  for (const Item* it : touched) {
    if (it->kind != Item::Kind::Item || it->parent == nullptr) continue;
    const Branch* p = it->parent;
    Top top;
    // Items directly in a root report their own key; items in a root sequence report nothing.
    if (p->item == nullptr) {
      if (p->root_name.empty() || !it->parent_sub) continue;
      top = {p, &*it->parent_sub};
    } else {
      top = top_of(p);
      if (top.root == nullptr) continue;
    }
    out.by_root[top.root->root_name].insert(*top.key);
  }
  return out;
}

}  // namespace

// Order matters. The delete set is normalized first, and touched keys are read before the list is
// cleared. Content is collected before merging, and the update is encoded last from the merged
// structs.
CommitResult DocState::commit(TxnState& t, bool encode, bool keys) {
  Integrator in{*this, t};
  t.ds.sort_and_merge();
  StateVector after = state_vector();
  CommitResult result;
  if (keys) result.keys = changed_keys(t.touched);
  t.touched.clear();

  // Collect the content of what this transaction deleted.
  for (const auto& [client, ranges] : t.ds.clients()) {
    Structs& v = clients[client];
    for (auto r = ranges.rbegin(); r != ranges.rend(); ++r) {
      std::uint64_t end = r->clock + r->len;
      for (std::size_t si = find_index(v, r->clock); si < v.size() && v[si]->id.clock < end; ++si) {
        Item& st = *v[si];
        if (st.kind == Item::Kind::Item && st.deleted && st.content) in.gc_item(st, false);
      }
    }
  }
  // Merge neighbours around deletions, then the structs added or split.
  for (const auto& [client, ranges] : t.ds.clients()) {
    // Merging runs after collection, because gc_item changes the kinds and contents that
    // merge_items compares.
    Structs& v = clients[client];
    for (auto r = ranges.rbegin(); r != ranges.rend(); ++r) {
      // Starts at the struct after the range end and merges leftwards down to the range start;
      // each step also skips the structs just merged away.
      std::ptrdiff_t si = static_cast<std::ptrdiff_t>(
          std::min(v.size() - 1, 1 + find_index(v, r->clock + r->len - 1)));
      while (si > 0 && v[static_cast<std::size_t>(si)]->id.clock >= r->clock)
        si -= 1 + static_cast<std::ptrdiff_t>(try_merge_with_lefts(v, static_cast<std::size_t>(si)));
    }
  }
  for (const auto& [client, clock] : after.clocks()) {
    std::uint64_t before = t.before.get(client);
    if (before == clock) continue;
    Structs& v = clients[client];
    // Covers the structs added since `before`; index 0 has no left neighbour.
    std::ptrdiff_t first = std::max<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(find_index(v, before)), 1);
    for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(v.size()) - 1; i >= first;)
      i -= 1 + static_cast<std::ptrdiff_t>(try_merge_with_lefts(v, static_cast<std::size_t>(i)));
  }
  // Each split recorded during the transaction is offered for merging again, newest first.
  for (auto m = t.merge_structs.rbegin(); m != t.merge_structs.rend(); ++m) {
    Structs& v = clients[m->client];
    std::size_t pos = find_index(v, m->clock);
    if (pos + 1 < v.size() && try_merge_with_lefts(v, pos + 1) > 1) continue;
    if (pos > 0) try_merge_with_lefts(v, pos);
  }

  // Changed means something was deleted or some client's clock advanced.
  result.changed = !t.ds.empty();
  for (const auto& [client, clock] : after.clocks())
    if (t.before.get(client) != clock) result.changed = true;
  if (!result.changed) {
    result.keys.by_root.clear();
    return result;
  }
  if (encode) {
    Encoder e;
    // Only structs the document holds go into the update, not pending ones.
    write_structs_since(e, t.before, false);
    t.ds.encode(e);
    result.update = e.take();
  }
  return result;
}

// Writes, for each client, the structs from its `sv` clock on, starting inside the struct that
// holds that clock. Clients are written from the highest id down.
void DocState::write_structs_since(Encoder& e, const StateVector& sv, bool with_pending) const {
  struct Piece {
    const Item* item;       // null: a Skip of `skip_len` clocks
    std::uint64_t offset;   // clocks of `item` left out
    std::uint64_t skip_len;
  };
  struct Run {
    std::uint64_t clock = 0;
    std::vector<Piece> pieces;
  };
  std::map<std::uint64_t, Run, std::greater<>> runs;
  for (const auto& [client, v] : clients) {
    if (v.empty()) continue;
    auto known = sv.clocks().find(client);
    std::uint64_t clock = known == sv.clocks().end() ? 0 : known->second;
    // Skips clients that `sv` already covers; a client absent from `sv` starts at its first stored
    // struct.
    if (known != sv.clocks().end() && state(client) <= clock) continue;
    clock = std::max(clock, v.front()->id.clock);
    std::size_t start = find_index(v, clock);
    Run& run = runs[client];
    run.clock = clock;
    run.pieces.push_back({v[start].get(), clock - v[start]->id.clock, 0});
    for (std::size_t i = start + 1; i < v.size(); ++i) run.pieces.push_back({v[i].get(), 0, 0});
  }
  // Pending structs beyond what both sides hold are appended, with a Skip piece for each gap.
  // Example: state 10 and a pending struct at 15 len 3 give Skip 5, then the struct.
  if (with_pending) {
    for (const auto& [client, v] : pending) {
      std::uint64_t cover = std::max(sv.get(client), state(client));
      for (const ItemPtr& p : v) {
        std::uint64_t end = p->id.clock + p->len;
        if (p->kind == Item::Kind::Skip || end <= cover) continue;
        std::uint64_t start = std::max(p->id.clock, cover);
        auto [it, fresh] = runs.try_emplace(client);
        Run& run = it->second;
        if (run.pieces.empty()) run.clock = start;
        else if (start > cover) run.pieces.push_back({nullptr, 0, start - cover});
        run.pieces.push_back({p.get(), start - p->id.clock, 0});
        cover = end;
      }
    }
  }
  // A diff that includes waiting structs is, at a peer, a merge of updates,
  // and merging re-encodes every struct without the parent-key mark.
  bool key_flag = !(with_pending && (!pending.empty() || !pending_ds.empty()));
  // Per client, the header holds the piece count, the client id and the first clock.
  e.write_var_uint(runs.size());
  for (const auto& [client, run] : runs) {
    e.write_var_uint(run.pieces.size());
    e.write_var_uint(client);
    e.write_var_uint(run.clock);
    for (const Piece& p : run.pieces) {
      if (p.item) {
        p.item->write(e, p.offset, key_flag);
      } else {
        // A null piece is written as a Skip: its info byte, then its length.
        e.write_u8(10);
        e.write_var_uint(p.skip_len);
      }
    }
  }
}

// Consecutive deleted structs become one range. Example: 0–2 and 3–4 deleted with 5 live give 0
// len 5.
DeleteSet DocState::delete_set() const {
  DeleteSet ds;
  for (const auto& [client, v] : clients) {
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (!is_deleted(*v[i])) continue;
      std::uint64_t clock = v[i]->id.clock, len = v[i]->len;
      while (i + 1 < v.size() && is_deleted(*v[i + 1])) len += v[++i]->len;
      ds.add(client, clock, len);
    }
  }
  return ds;
}

// Appends to the key's chain after its current value, at this client's next clock. integrate then
// makes it the key's value and deletes the old one. A collected parent makes this a no-op.
void DocState::map_set(TxnState& t, Branch& parent, std::string key, Content content) {
  if (parent.collected) return;
  Integrator in{*this, t};
  auto it = std::make_unique<Item>();
  auto found = parent.map.find(key);
  Item* left = found == parent.map.end() ? nullptr : found->second;
  it->id = {client_id, state(client_id)};
  it->left = left;
  if (left) it->origin = left->last_id();
  it->parent = &parent;
  // The key's chain shares one copy of the key.
  it->parent_sub = left && left->parent_sub ? left->parent_sub : Key(std::move(key));
  it->len = content_len(content);
  if (!std::holds_alternative<ContentDeleted>(content)) it->content = std::make_unique<Content>(std::move(content));
  in.integrate(std::move(it), 0);
}

// Returns whether the key held a live value; deleting an already deleted one has no further
// effect.
bool DocState::map_delete(TxnState& t, Branch& parent, std::string_view key) {
  auto found = parent.map.find(std::string(key));
  if (found == parent.map.end()) return false;
  bool live = !found->second->deleted;
  Integrator{*this, t}.delete_item(*found->second);
  return live;
}

}  // namespace vorn::platform::crdt
