/*
 * Content handling for structs, plus the slab allocator they live in. The content_* functions
 * dispatch over the Content variant to give a kind's wire number, length, split, merge and
 * encoding. Strings are held as UTF-8 but measured in UTF-16 units. Item::write encodes one
 * struct, optionally from an offset into it, choosing origins, parent and key through the info
 * byte's bits. Item's own operator new and delete take fixed-size slots from 64 KiB aligned slabs
 * behind one mutex, except under AddressSanitizer.
 */
#include "platform/crdt/item.hpp"

#include <fmt/format.h>
#include <sys/mman.h>

#include <cstdint>
#include <mutex>
#include <new>

#include "platform/base/overload.hpp"

namespace vorn::platform::crdt {

namespace {
// The UTF-8 bytes of U+FFFD, put in place of a surrogate pair cut in half.
constexpr std::uint8_t kReplacementUtf8[] = {0xef, 0xbf, 0xbd};

// Byte offset in `s` where UTF-16 offset `u16` falls, and whether it falls
// inside a surrogate pair (then the offset is the start of that character).
std::pair<std::size_t, bool> utf8_offset(std::string_view s, std::uint64_t u16) {
  // Walks lead bytes: one- to three-byte sequences count one UTF-16 unit, four-byte ones count
  // two. For "a", a four-byte character, then "b": u16 = 2 stops at byte 1 with inside true, since
  // 1 + 2 > 2. u16 = 3 gives byte 5, not inside. An offset past the end gives the string's size.
  std::size_t i = 0;
  std::uint64_t units = 0;
  while (i < s.size() && units < u16) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    std::uint64_t w = n == 4 ? 2 : 1;
    if (units + w > u16) return {i, true};
    units += w;
    i += n;
  }
  return {i, false};
}

std::string replacement() { return std::string(reinterpret_cast<const char*>(kReplacementUtf8), 3); }

// The text from UTF-16 offset `u16` on; half a surrogate pair becomes U+FFFD.
std::string utf8_tail(const std::string& s, std::uint64_t u16) {
  auto [at, inside] = utf8_offset(s, u16);
  if (!inside) return s.substr(at);
  // Skips the whole four-byte character and puts one U+FFFD for its trailing half.
  return replacement() + s.substr(at + 4);
}
}  // namespace

// The variant's alternatives are declared in wire order, so indexes 0..8 map to kinds 1..9.
// Reordering Content would change the encoding.
std::uint8_t content_ref(const Content& c) { return static_cast<std::uint8_t>(c.index() + 1); }

std::uint64_t content_len(const Content& c) {
  // Deleted, JSON, string and Any content have their own lengths, the string one in UTF-16 units.
  // Every other kind is one clock long.
  return std::visit(Overload{
                        [](const ContentDeleted& d) -> std::uint64_t { return d.len; },
                        [](const ContentJson& j) -> std::uint64_t { return j.values.size(); },
                        [](const ContentString& s) -> std::uint64_t { return s.utf16_len; },
                        [](const ContentAny& a) -> std::uint64_t { return a.values.size(); },
                        [](const auto&) -> std::uint64_t { return 1; },
                    },
                    c);
}

bool content_countable(const Content& c) {
  // Item::countable adds two more conditions: the struct is Kind::Item and its content pointer is
  // set.
  return !std::holds_alternative<ContentDeleted>(c) && !std::holds_alternative<ContentFormat>(c);
}

Content content_splice(Content& c, std::uint64_t offset) {
  return std::visit(Overload{
                        [&](ContentDeleted& d) -> Content {
                          // The right part gets the clocks from offset on: a length of 5 split at
                          // 2 keeps 2 here and returns 3.
                          Content r = ContentDeleted{d.len - offset};
                          d.len = offset;
                          return r;
                        },
                        [&](ContentJson& j) -> Content {
                          // JSON texts are copied into the right part, while Any values below are
                          // moved. Either way the left vector is then cut to offset.
                          ContentJson r{{j.values.begin() + static_cast<std::ptrdiff_t>(offset), j.values.end()}};
                          j.values.resize(offset);
                          return r;
                        },
                        [&](ContentAny& a) -> Content {
                          ContentAny r{{std::make_move_iterator(a.values.begin() + static_cast<std::ptrdiff_t>(offset)),
                                        std::make_move_iterator(a.values.end())}};
                          a.values.resize(offset);
                          return r;
                        },
                        [&](ContentString& s) -> Content {
                          // When offset falls inside a surrogate pair, each side keeps one U+FFFD
                          // for its half. Both texts stay valid UTF-8 while utf16_len still splits
                          // exactly at offset.
                          auto [at, inside] = utf8_offset(s.text, offset);
                          ContentString r;
                          if (inside) {
                            r.text = replacement() + s.text.substr(at + 4);
                            s.text = s.text.substr(0, at) + replacement();
                          } else {
                            r.text = s.text.substr(at);
                            s.text.resize(at);
                          }
                          r.utf16_len = s.utf16_len - offset;
                          s.utf16_len = offset;
                          return r;
                        },
                        [&](auto&) -> Content { return ContentDeleted{0}; },  // length-one kinds never split
                    },
                    c);
}

bool content_merge(Content& left, Content& right) {
  // Different kinds never merge, so the std::get calls on `right` below cannot throw.
  if (left.index() != right.index()) return false;
  return std::visit(Overload{
                        [&](ContentDeleted& d) {
                          d.len += std::get<ContentDeleted>(right).len;
                          return true;
                        },
                        [&](ContentJson& j) {
                          auto& r = std::get<ContentJson>(right).values;
                          j.values.insert(j.values.end(), r.begin(), r.end());
                          return true;
                        },
                        [&](ContentAny& a) {
                          auto& r = std::get<ContentAny>(right).values;
                          // The Any values of `right` are moved, not copied.
                          a.values.insert(a.values.end(), std::make_move_iterator(r.begin()),
                                          std::make_move_iterator(r.end()));
                          return true;
                        },
                        [&](ContentString& s) {
                          auto& r = std::get<ContentString>(right);
                          // Both the UTF-8 text and the UTF-16 count are appended.
                          s.text += r.text;
                          s.utf16_len += r.utf16_len;
                          return true;
                        },
                        [](auto&) { return false; },
                    },
                    left);
}

// `offset` counts clocks to leave out. Only deleted, JSON, string and Any content use it; the
// length-one kinds always write themselves whole.
void content_write(Encoder& e, const Content& c, std::uint64_t offset) {
  std::visit(Overload{
                 [&](const ContentDeleted& d) { e.write_var_uint(d.len - offset); },
                 [&](const ContentJson& j) {
                   e.write_var_uint(j.values.size() - offset);
                   for (std::size_t i = offset; i < j.values.size(); ++i) e.write_var_string(j.values[i]);
                 },
                 [&](const ContentBinary& b) { e.write_var_bytes(b.data.span()); },
                 [&](const ContentString& s) {
                   // Offset 0 writes the text as held; otherwise utf8_tail drops the first
                   // `offset` UTF-16 units.
                   if (offset == 0) e.write_var_string(s.text);
                   else e.write_var_string(utf8_tail(s.text, offset));
                 },
                 [&](const ContentEmbed& m) { e.write_var_string(m.json); },
                 [&](const ContentFormat& f) {
                   e.write_var_string(f.key);
                   e.write_var_string(f.json);
                 },
                 [&](const ContentType& t) {
                   // Mirrors content_read kind 7: the type number, then a name only for XmlElement
                   // and XmlHook.
                   e.write_var_uint(static_cast<std::uint8_t>(t.branch->type_ref));
                   if (t.branch->type_ref == TypeRef::XmlElement || t.branch->type_ref == TypeRef::XmlHook)
                     e.write_var_string(t.branch->node_name);
                 },
                 [&](const ContentAny& a) {
                   e.write_var_uint(a.values.size() - offset);
                   for (std::size_t i = offset; i < a.values.size(); ++i) e.write_any(a.values[i]);
                 },
                 [&](const ContentDoc& d) {
                   e.write_var_string(d.guid);
                   e.write_any(d.opts);
                 },
             },
             c);
}

Result<Content, CrdtError> content_read(Decoder& d, std::uint8_t ref) {
  // Rejects zero lengths for deleted, JSON, string and Any content, which would make a struct of
  // no clocks.
  auto need_len = [](std::uint64_t n, const char* what) -> Result<void, CrdtError> {
    if (n == 0) return Err(CrdtError{CrdtError::Kind::BadLength, fmt::format("{} of length 0", what)});
    return {};
  };
  switch (ref) {
    case 1: {
      VORN_TRY(std::uint64_t n, d.read_var_uint());
      VORN_TRY_VOID(need_len(n, "deleted content"));
      return Content{ContentDeleted{n}};
    }
    case 2: {
      VORN_TRY(std::uint64_t n, d.read_count("JSON content"));
      VORN_TRY_VOID(need_len(n, "JSON content"));
      ContentJson j;
      for (std::uint64_t i = 0; i < n; ++i) {
        VORN_TRY(std::string s, d.read_var_string());
        j.values.push_back(std::move(s));
      }
      return Content{std::move(j)};
    }
    case 3: {
      VORN_TRY(SharedBytes b, d.read_var_bytes_shared());
      return Content{ContentBinary{std::move(b)}};
    }
    case 4: {
      VORN_TRY(std::string s, d.read_var_string());
      std::uint64_t n = utf16_length(s);
      VORN_TRY_VOID(need_len(n, "string content"));
      return Content{ContentString{std::move(s), n}};
    }
    case 5: {
      VORN_TRY(std::string s, d.read_var_string());
      return Content{ContentEmbed{std::move(s)}};
    }
    case 6: {
      VORN_TRY(std::string k, d.read_var_string());
      VORN_TRY(std::string v, d.read_var_string());
      return Content{ContentFormat{std::move(k), std::move(v)}};
    }
    case 7: {
      VORN_TRY(std::uint64_t r, d.read_var_uint());
      // Only 0..6 are accepted, so TypeRef::Unknown (255) is never taken from the wire.
      if (r > 6) return Err(CrdtError{CrdtError::Kind::UnknownTypeRef, fmt::format("type kind {}", r)});
      // Each type content read makes a fresh, empty Branch with only its kind and node name set.
      auto b = std::make_shared<Branch>();
      b->type_ref = static_cast<TypeRef>(r);
      if (b->type_ref == TypeRef::XmlElement || b->type_ref == TypeRef::XmlHook) {
        VORN_TRY(std::string name, d.read_var_string());
        b->node_name = std::move(name);
      }
      return Content{ContentType{std::move(b)}};
    }
    case 8: {
      VORN_TRY(std::uint64_t n, d.read_count("any content"));
      VORN_TRY_VOID(need_len(n, "any content"));
      ContentAny a;
      a.values.reserve(n);
      for (std::uint64_t i = 0; i < n; ++i) {
        VORN_TRY(Any v, d.read_any());
        a.values.push_back(std::move(v));
      }
      return Content{std::move(a)};
    }
    case 9: {
      VORN_TRY(std::string guid, d.read_var_string());
      VORN_TRY(Any opts, d.read_any());
      return Content{ContentDoc{std::move(guid), std::move(opts)}};
    }
    default: return Err(CrdtError{CrdtError::Kind::UnknownContent, fmt::format("content kind {}", ref)});
  }
}

void Item::write(Encoder& e, std::uint64_t offset, bool key_flag) const {
  // GC and Skip carry only a length: info byte 0 or 10, then the clocks left after offset.
  if (kind == Kind::GC || kind == Kind::Skip) {
    e.write_u8(kind == Kind::GC ? 0 : 10);
    e.write_var_uint(len - offset);
    return;
  }
  // Writing from an offset makes the struct's own previous clock its origin. For example, id
  // (5,10) written from offset 3 gets origin (5,12).
  OptId o = offset > 0 ? OptId(ID{id.client, id.clock + offset - 1}) : origin;
  // The key bit is set only for a struct with a key, held or flagged, and with either key_flag or
  // no origins. The key text itself is written only when there are no origins, below.
  bool has_sub = (static_cast<bool>(parent_sub) || parent_sub_flag) && (key_flag || (!o && !right_origin));
  // A struct with no content is written as deleted content (kind 1) of its length.
  const std::uint8_t ref = content ? content_ref(*content) : content_ref(ContentDeleted{len});
  // Info byte: the low five bits hold the content kind, 0x80 marks an origin, 0x40 a right origin
  // and 0x20 a parent key.
  e.write_u8(
      static_cast<std::uint8_t>((ref & 0x1f) | (o ? 0x80 : 0) | (right_origin ? 0x40 : 0) | (has_sub ? 0x20 : 0)));
  if (o) {
    e.write_var_uint(o->client);
    e.write_var_uint(o->clock);
  }
  if (right_origin) {
    e.write_var_uint(right_origin->client);
    e.write_var_uint(right_origin->clock);
  }
  // The parent is written only without origins: 1 and a root name, or 0 and the id of the item
  // holding the parent type. An integrated parent wins over the wire one, and with neither nothing
  // is written.
  if (!o && !right_origin) {
    if (parent != nullptr && parent->item == nullptr) {
      e.write_var_uint(1);
      e.write_var_string(parent->root_name);
    } else if (parent != nullptr) {
      e.write_var_uint(0);
      e.write_var_uint(parent->item->id.client);
      e.write_var_uint(parent->item->id.clock);
    } else if (wire && wire->name) {
      e.write_var_uint(1);
      e.write_var_string(*wire->name);
    } else if (wire && wire->id) {
      e.write_var_uint(0);
      e.write_var_uint(wire->id->client);
      e.write_var_uint(wire->id->clock);
    }
    if (parent_sub) e.write_var_string(*parent_sub);
  }
  // The null-content case writes the deleted length, matching the kind 1 chosen above.
  if (content)
    content_write(e, *content, offset);
  else
    e.write_var_uint(len - offset);
}

// ------------------------------------------------------------ struct slabs
//
// Slabs of 64 KiB, aligned to their size (so a struct finds its slab by its
// address), mapped from the system and given back once empty (one empty
// slab is kept, so a document hovering at a slab's edge does not map and
// unmap at every edit). Slabs with a free slot are linked; a slot freed goes
// to its slab's list. Under AddressSanitizer structs are plain heap blocks,
// so it still sees their misuse.
namespace {

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer, Item uses the global heap, so the sanitizer tracks each struct as its
// own block.
constexpr bool kSlabs = false;
#else
constexpr bool kSlabs = true;
#endif

constexpr std::size_t kSlabBytes = std::size_t{64} << 10;
// Each slot is sizeof(Item) rounded up to alignof(Item), so consecutive slots stay aligned. A free
// slot's first bytes hold the next free slot's address.
constexpr std::size_t kSlotBytes = (sizeof(Item) + alignof(Item) - 1) / alignof(Item) * alignof(Item);

struct Slab {
  Slab* prev = nullptr;  // in the list of slabs with a free slot
  Slab* next = nullptr;
  void* free = nullptr;  // freed slots, each holding the next one's address
  // Slots in use. When this reaches zero, the slab is either kept as the empty one or unmapped.
  std::uint32_t live = 0;
  std::uint32_t fresh = 0;  // slots handed out at least once (from the start)
};
// Slots start after the header, rounded up to Item's alignment. The header sits at the slab's
// aligned start, which give() recovers by masking.
constexpr std::size_t kFirstSlot = (sizeof(Slab) + alignof(Item) - 1) / alignof(Item) * alignof(Item);
// The number of whole slots that fit after the header.
constexpr std::uint32_t kSlots = static_cast<std::uint32_t>((kSlabBytes - kFirstSlot) / kSlotBytes);

class Slabs {
 public:
  void* take() {
    std::lock_guard g(mu_);
    // open_ is newest first, so a slot comes from the most recently linked slab.
    Slab* s = open_;
    if (s == nullptr) {
      s = map_slab();
      if (s == nullptr) throw std::bad_alloc();
      link(s);
    }
    void* slot;
    // A freed slot is reused first; otherwise the next never-used one is handed out, so fresh
    // slots are used in order.
    if (s->free != nullptr) {
      slot = s->free;
      s->free = *static_cast<void**>(slot);
    } else {
      slot = reinterpret_cast<char*>(s) + kFirstSlot + std::size_t{s->fresh++} * kSlotBytes;
    }
    // A slab going from 0 to 1 live slots stops being the kept empty one.
    if (s->live++ == 0 && s == empty_) empty_ = nullptr;
    // A slab with no freed and no fresh slots leaves the open list until one of its slots is given
    // back.
    if (s->free == nullptr && s->fresh == kSlots) unlink(s);
    return slot;
  }

  void give(void* slot) {
    // Slabs are aligned to kSlabBytes, so clearing the low 16 bits of a slot's address gives its
    // header.
    auto* s = reinterpret_cast<Slab*>(reinterpret_cast<std::uintptr_t>(slot) & ~(kSlabBytes - 1));
    std::lock_guard g(mu_);
    // Checked before the slot is pushed, since afterwards the slab always has a free slot.
    const bool was_full = s->free == nullptr && s->fresh == kSlots;
    *static_cast<void**>(slot) = s->free;
    s->free = slot;
    if (was_full) link(s);
    if (--s->live > 0) return;
    // The first slab to become empty is kept, still linked in open_, so take() can reuse it. Any
    // further empty slab is unlinked and returned to the system.
    if (empty_ == nullptr) {
      empty_ = s;
      return;
    }
    unlink(s);
    ::munmap(s, kSlabBytes);
    bytes_ -= kSlabBytes;
  }

  std::size_t bytes() {
    std::lock_guard g(mu_);
    return bytes_;
  }

 private:
  Slab* map_slab() {
    // Twice the size, then the unaligned ends go back.
    void* p = ::mmap(nullptr, 2 * kSlabBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    // mmap only guarantees page alignment, so mapping twice the size leaves one aligned 64 KiB
    // window inside. With 4 KiB pages and at = 0x3000: aligned = 0x10000, 0xd000 bytes are
    // unmapped before it and 0x3000 after.
    const std::uintptr_t aligned = (at + kSlabBytes - 1) & ~(kSlabBytes - 1);
    if (aligned > at) ::munmap(p, aligned - at);
    if (aligned + kSlabBytes < at + 2 * kSlabBytes)
      ::munmap(reinterpret_cast<void*>(aligned + kSlabBytes), at + 2 * kSlabBytes - aligned - kSlabBytes);
    bytes_ += kSlabBytes;
    // Constructs the header at the aligned start. bytes_ counts mapped slabs, not slots in use.
    return new (reinterpret_cast<void*>(aligned)) Slab();
  }

  void link(Slab* s) {
    s->prev = nullptr;
    s->next = open_;
    if (open_ != nullptr) open_->prev = s;
    open_ = s;
  }

  void unlink(Slab* s) {
    // A slab with no prev is the head of open_.
    if (s->prev != nullptr) s->prev->next = s->next;
    else open_ = s->next;
    if (s->next != nullptr) s->next->prev = s->prev;
    s->prev = s->next = nullptr;
  }

  std::mutex mu_;
  Slab* open_ = nullptr;   // slabs with a free slot, the newest first
  Slab* empty_ = nullptr;  // the one empty slab kept
  std::size_t bytes_ = 0;
};

// Never destroyed: structs may be freed by other static destructors.
Slabs& slabs() {
  static Slabs* s = new Slabs();
  return *s;
}

}  // namespace

void* Item::operator new(std::size_t n) {
  // Without slabs, the global heap serves whatever size is asked.
  if (!kSlabs) return ::operator new(n);
  return slabs().take();  // nothing derives from Item: n is its size
}

void Item::operator delete(void* p) noexcept {
  // Deleting a null Item does nothing.
  if (p == nullptr) return;
  if (!kSlabs) return ::operator delete(p);
  slabs().give(p);
}

// Zero under AddressSanitizer, where the structs come from the global heap.
std::size_t item_slab_bytes() { return kSlabs ? slabs().bytes() : 0; }

}  // namespace vorn::platform::crdt
