// The structs of the shared-document encoding as the document keeps them:
// `Item` (a piece of content with its position: origins, neighbours,
// parent), GC (a range whose content was collected) and Skip (a gap, only in
// updates). `Content` holds every content kind of the format, including the
// ones we never interpret, so that a peer's structs re-encode unchanged.
// `Branch` is a shared type (map, array, text, XML...). All of it is owned
// by one document and guarded by that document's lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "platform/crdt/any.hpp"
#include "platform/crdt/id_set.hpp"

namespace vorn::platform::crdt {

struct Item;

// The kinds of shared types, as numbered on the wire. `Unknown` is a root
// type that a peer's update named but that nobody here opened yet.
enum class TypeRef : std::uint8_t {
  Array = 0, Map = 1, Text = 2, XmlElement = 3, XmlFragment = 4, XmlHook = 5, XmlText = 6, Unknown = 255
};

struct Branch {
  TypeRef type_ref = TypeRef::Unknown;
  std::string node_name;  // XmlElement's node name, XmlHook's hook name
  Item* item = nullptr;   // the item holding this type; null for a root type
  std::string root_name;  // a root type's name
  bool collected = false; // its item was garbage-collected; it holds nothing any more
  Item* start = nullptr;  // first item of the sequence part
  // Per key, the newest item (the right end of that key's chain).
  std::unordered_map<std::string, Item*> map;
};

struct ContentDeleted { std::uint64_t len; };
struct ContentJson { std::vector<std::string> values; };  // each a JSON text, or "undefined"
// Shared and immutable: the file index reads it without a copy, and a large
// one may be a range of the message it arrived in.
struct ContentBinary { SharedBytes data; };
struct ContentString { std::string text; std::uint64_t utf16_len; };  // UTF-8 held, UTF-16 counted
struct ContentEmbed { std::string json; };
struct ContentFormat { std::string key; std::string json; };
struct ContentType { std::shared_ptr<Branch> branch; };
struct ContentAny { std::vector<Any> values; };
struct ContentDoc { std::string guid; Any opts; };

using Content = std::variant<ContentDeleted, ContentJson, ContentBinary, ContentString, ContentEmbed, ContentFormat,
                             ContentType, ContentAny, ContentDoc>;

// The content kind's number on the wire (1..9).
std::uint8_t content_ref(const Content& c);
std::uint64_t content_len(const Content& c);
bool content_countable(const Content& c);
// Splits `c` at `offset` (0 < offset < length): `c` keeps the left part and
// the right part is returned. REQUIRES: a kind longer than one.
Content content_splice(Content& c, std::uint64_t offset);
// Appends `right` to `left` when the kind allows it; false otherwise.
bool content_merge(Content& left, Content& right);
void content_write(Encoder& e, const Content& c, std::uint64_t offset);
Result<Content, CrdtError> content_read(Decoder& d, std::uint8_t ref);

// An optional ID in the space of an ID: clocks stop at 2^53, so the
// highest clock means none. Reads like std::optional<ID>.
class OptId {
 public:
  OptId() = default;
  OptId(std::nullopt_t) {}                                       // NOLINT: implicit, as std::optional's
  OptId(ID id) : id_(id) {}                                      // NOLINT: implicit, as std::optional's
  OptId(const std::optional<ID>& id) : id_(id ? *id : kNone) {}  // NOLINT: implicit
  explicit operator bool() const { return has_value(); }
  bool has_value() const { return id_.clock != kNone.clock; }
  const ID& operator*() const { return id_; }
  const ID* operator->() const { return &id_; }
  void reset() { id_ = kNone; }
  operator std::optional<ID>() const { return has_value() ? std::optional<ID>(id_) : std::nullopt; }  // NOLINT
  friend bool operator==(const OptId&, const OptId&) = default;

 private:
  static constexpr ID kNone{0, ~std::uint64_t{0}};
  ID id_ = kNone;
};

// A map key, shared by every struct of that key's chain (a key is set many
// times over a session; each struct keeps a handle, not a copy): one
// pointer, the count beside the text. Reads like
// std::optional<std::string>; equal by text.
class Key {
 public:
  Key() = default;
  Key(std::string text) : text_(new Text{{1}, std::move(text)}) {}  // NOLINT: implicit
  Key(const Key& o) noexcept : text_(o.text_) {
    if (text_) text_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  Key(Key&& o) noexcept : text_(std::exchange(o.text_, nullptr)) {}
  Key& operator=(Key o) noexcept {
    std::swap(text_, o.text_);
    return *this;
  }
  ~Key() { reset(); }
  explicit operator bool() const { return text_ != nullptr; }
  const std::string& operator*() const { return text_->text; }
  const std::string* operator->() const { return &text_->text; }
  void reset() {
    if (text_ && text_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete text_;
    text_ = nullptr;
  }
  friend bool operator==(const Key& a, const Key& b) {
    return a.text_ == b.text_ || (a.text_ && b.text_ && a.text_->text == b.text_->text);
  }
  friend bool operator==(const Key& a, std::string_view b) { return a.text_ && a.text_->text == b; }

 private:
  struct Text {
    std::atomic<std::uint32_t> refs;
    std::string text;
  };
  Text* text_ = nullptr;
};

// Where a struct from the wire without origins names its parent; only until
// it is integrated (then `Item::parent` says it).
struct WireParent {
  std::optional<std::string> name;  // a root type by name
  std::optional<ID> id;             // the item holding the parent type
};

// A struct as the document keeps it. Deleted structs stay for as long as
// the document lives (peers' edits may still refer to them), so what every
// struct holds is kept small: a deleted one keeps its position and no
// content, and what only a struct on its way in needs is held apart.
struct Item {
  enum class Kind : std::uint8_t { Item, GC, Skip };
  Kind kind = Kind::Item;
  bool deleted = false;
  // The wire said "has a parent key" but the key itself was left out (it is
  // taken from the origin when integrated); kept so the struct re-encodes.
  bool parent_sub_flag = false;
  ID id;
  std::uint64_t len = 0;
  OptId origin;
  OptId right_origin;
  Item* left = nullptr;
  Item* right = nullptr;
  Branch* parent = nullptr;          // once integrated
  std::unique_ptr<WireParent> wire;  // from the wire, until integrated
  Key parent_sub;                    // the map key
  // Null: deleted content of `len` clocks (also what a collected item keeps).
  std::unique_ptr<Content> content;

  ID last_id() const { return {id.client, id.clock + len - 1}; }
  bool countable() const { return kind == Kind::Item && content && content_countable(*content); }
  // Writes the struct from `offset` on (its first `offset` clocks left out).
  // Without `key_flag` a struct with an origin does not mark that it has a
  // parent key (readers take the key from the origin either way); peers
  // write it so when they merge updates.
  void write(Encoder& e, std::uint64_t offset, bool key_flag = true) const;

  // Structs come from slabs of their own (see item.cpp): a document keeps
  // hundreds of thousands of them for its whole life, and scattered among
  // an edit's short-lived blocks in the allocator's arenas they would pin
  // far more memory than they hold.
  static void* operator new(std::size_t n);
  static void operator delete(void* p) noexcept;
};

// The bytes the slabs of structs take from the system now (for the
// memory tests: those blocks bypass the global operator new).
std::size_t item_slab_bytes();

using ItemPtr = std::unique_ptr<Item>;

}  // namespace vorn::platform::crdt
