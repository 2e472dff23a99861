/*
 * Reads and writes the update format: a count of clients, then for each client its struct count,
 * client id and starting clock followed by its structs, and finally a delete set. decode gives
 * each struct the running clock of its client and merges adjacent collected (GC) runs into one. It
 * then reads the delete set and refuses any bytes left after it. encode writes the same layout
 * back from the decoded form.
 */
#include "platform/crdt/update.hpp"

#include <fmt/format.h>

namespace vorn::platform::crdt {

namespace {
// Reads an ID as two var-uints, client first and then clock.
Result<ID, CrdtError> read_id(Decoder& d) {
  VORN_TRY(std::uint64_t client, d.read_var_uint());
  VORN_TRY(std::uint64_t clock, d.read_var_uint());
  return ID{client, clock};
}

// A struct may only point at its own client's past.
Result<void, CrdtError> check_ref(const Item& item, const OptId& ref, const char* what) {
  // Only references to the struct's own client are checked, and they must have a strictly lower
  // clock. References to other clients always pass. A struct at 7:3 with its origin at 7:5 or at
  // 7:3 is refused.
  if (ref && ref->client == item.id.client && ref->clock >= item.id.clock)
    return Err(CrdtError{CrdtError::Kind::InvalidStruct,
                         fmt::format("struct {}:{} has its {} at {}:{}, not before it", item.id.client, item.id.clock,
                                     what, ref->client, ref->clock)});
  return {};
}
}  // namespace

// In the info byte, the low five bits give the kind: 0 is GC, 10 is Skip, and any other value is a
// content kind passed on to content_read. Bit 80 means a left origin follows, bit 40 a right
// origin, and bit 20 a parent key. GC and Skip carry only a nonzero length.
Result<ItemPtr, CrdtError> read_struct(Decoder& d, std::uint64_t client, std::uint64_t clock) {
  VORN_TRY(std::uint8_t info, d.read_u8());
  auto item = std::make_unique<Item>();
  item->id = {client, clock};
  std::uint8_t ref = info & 0x1f;
  if (ref == 0 || ref == 10) {
    item->kind = ref == 0 ? Item::Kind::GC : Item::Kind::Skip;
    VORN_TRY(item->len, d.read_var_uint());
    if (item->len == 0)
      return Err(CrdtError{CrdtError::Kind::BadLength, fmt::format("struct {}:{} of length 0", client, clock)});
  } else {
    if (info & 0x80) {
      VORN_TRY(ID origin, read_id(d));
      item->origin = origin;
    }
    if (info & 0x40) {
      VORN_TRY(ID right_origin, read_id(d));
      item->right_origin = right_origin;
    }
    // The parent and its key are on the wire only when neither origin is present. Otherwise only
    // the key bit is kept, in parent_sub_flag.
    if ((info & 0xc0) == 0) {
      VORN_TRY(std::uint64_t by_name, d.read_var_uint());
      item->wire = std::make_unique<WireParent>();
      // By-name 1 reads the parent as a root name. Any other value reads it as the ID of a parent
      // struct.
      if (by_name == 1) {
        VORN_TRY(item->wire->name, d.read_var_string());
      } else {
        VORN_TRY(item->wire->id, read_id(d));
      }
      if (info & 0x20) {
        VORN_TRY(std::string key, d.read_var_string());
        item->parent_sub = std::move(key);
      }
    } else {
      item->parent_sub_flag = (info & 0x20) != 0;
    }
    VORN_TRY(Content content, content_read(d, ref));
    // The length comes from the content. Deleted content is kept only as that length, so such an
    // item has no content object.
    item->len = content_len(content);
    if (!std::holds_alternative<ContentDeleted>(content)) item->content = std::make_unique<Content>(std::move(content));
    VORN_TRY_VOID(check_ref(*item, item->origin, "origin"));
    VORN_TRY_VOID(check_ref(*item, item->right_origin, "right origin"));
    VORN_TRY_VOID(check_ref(*item, item->wire ? OptId(item->wire->id) : OptId(), "parent"));
  }
  // The struct's whole range must end within kMaxSafeInteger. A struct at clock 9007199254740991
  // with length 2 is refused.
  if (clock + item->len > kMaxSafeInteger)
    return Err(CrdtError{CrdtError::Kind::InvalidStruct,
                         fmt::format("struct {}:{} of length {} passes 2^53", client, clock, item->len)});
  return item;
}

Result<Update, CrdtError> Update::decode(std::span<const std::uint8_t> bytes, std::shared_ptr<const void> owner) {
  Decoder d(bytes, std::move(owner));
  Update u;
  // read_count takes a label for its error text, which reads "update declares N entries but only M
  // bytes are left".
  VORN_TRY(std::uint64_t nclients, d.read_count("update"));
  for (std::uint64_t i = 0; i < nclients; ++i) {
    VORN_TRY(std::uint64_t nstructs, d.read_count("client structs"));
    ClientStructs cs;
    VORN_TRY(cs.client, d.read_var_uint());
    VORN_TRY(cs.clock, d.read_var_uint());
    std::uint64_t clock = cs.clock;
    for (std::uint64_t j = 0; j < nstructs; ++j) {
      VORN_TRY(ItemPtr s, read_struct(d, cs.client, clock));
      // The clock advances by every struct's length, merged GC runs included, so the next struct
      // gets the right ID.
      clock += s->len;
      // Runs of collected ranges are one range; a peer may send millions.
      if (s->kind == Item::Kind::GC && !cs.structs.empty() && cs.structs.back()->kind == Item::Kind::GC) {
        cs.structs.back()->len += s->len;
        continue;
      }
      cs.structs.push_back(std::move(s));
    }
    u.clients.push_back(std::move(cs));
  }
  // The delete set follows the last client, and nothing may follow the delete set.
  VORN_TRY(u.ds, DeleteSet::decode(d));
  if (!d.at_end())
    return Err(CrdtError{CrdtError::Kind::TrailingBytes, fmt::format("{} bytes after the update", d.remaining())});
  return u;
}

Bytes Update::encode() const {
  Encoder e;
  e.write_var_uint(clients.size());
  for (const ClientStructs& cs : clients) {
    // The count written is the number of structs after merging. An input with two adjacent GC runs
    // therefore re-encodes with one fewer struct.
    e.write_var_uint(cs.structs.size());
    e.write_var_uint(cs.client);
    e.write_var_uint(cs.clock);
    for (const ItemPtr& s : cs.structs) s->write(e, 0);
  }
  ds.encode(e);
  return e.take();
}

}  // namespace vorn::platform::crdt
