/*
 * Decodes a serialized Protobuf reply into a libprotobuf message through reflection, with its own
 * checks: Oid and ChangeId values must be exactly 20 and 16 bytes long, string fields must be
 * UTF-8, and nesting depth is capped. decode_reply calls merge_message once per top-level field.
 * merge_message reads a key with read_key and hands the value to merge_nested, merge_map_entry,
 * merge_scalar, merge_identifier_field or skip_field, all of which advance one shared Reader over
 * the whole buffer. A failure travels back as a DecodeError, each enclosing merge_message adds its
 * "Message.field" level, and decode_reply joins them into one text.
 */
#include "sdk/proto/wire_decode.hpp"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/map.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <variant>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/base/utf8.hpp"
#include "vorn/vcs.pb.h"

namespace vorn::sdk::proto {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// A budget shared by nested messages and groups. Each merge_nested call and each skip_field call
// spends one level.
constexpr int kRecursionLimit = 100;
constexpr std::string_view kOidType = "vorn.vcs.Oid";
constexpr std::string_view kChangeIdType = "vorn.vcs.ChangeId";

// The values equal the wire-type numbers, so read_key can cast the key's low three bits straight
// into this type.
enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

// Names used in wire-type failure texts. The "?" return is reached only by a value outside the
// enumerators.
std::string_view wire_name(WireType t) {
  switch (t) {
    case WireType::Varint: return "Varint";
    case WireType::SixtyFourBit: return "SixtyFourBit";
    case WireType::LengthDelimited: return "LengthDelimited";
    case WireType::StartGroup: return "StartGroup";
    case WireType::EndGroup: return "EndGroup";
    case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
  }
  return "?";
}

struct DecodeError {
  std::string text;
  std::vector<std::string> levels;  // "Message.field", innermost first
};

template <class T>
using Decoded = Result<T, DecodeError>;
using Done = Decoded<std::monostate>;

// Starts with no levels; each merge_message the failure passes through adds one.
std::unexpected<DecodeError> fail(std::string text) { return Err(DecodeError{std::move(text), {}}); }

// The whole reply; nested messages do not narrow it: a field that runs past
// its message's declared end is caught after the fact, as "delimited length
// exceeded".
class Reader {
 public:
  explicit Reader(std::string_view bytes)
      : p_(reinterpret_cast<const std::uint8_t*>(bytes.data())), end_(p_ + bytes.size()) {}

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

  // At most ten bytes; the tenth may only carry the top bit.
  Decoded<std::uint64_t> varint() {
    std::uint64_t value = 0;
    // Reads no further than the buffer's end, and never more than ten bytes.
    const std::size_t n = remaining() < 10 ? remaining() : 10;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t b = p_[i];
      // Seven bits per byte, least significant group first. For example, 0xac 0x02 gives 0x2c | (2
      // << 7) = 300.
      value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
      if (b < 0x80) {
        // Nine bytes already hold 63 bits, so the tenth may carry only bit 0. A tenth byte of 0x02
        // or more is refused.
        if (i == 9 && b >= 0x02) break;
        p_ += i + 1;
        return value;
      }
    }
    // Also reached when no terminating byte lies within reach: a truncated varint, or ten
    // continuation bytes in a row.
    return fail("invalid varint");
  }

  // The length of a length-delimited value, checked against what is left.
  Decoded<std::size_t> length() {
    VORN_TRY(const std::uint64_t len, varint());
    // Checked against the rest of the whole reply, not the enclosing message's end; merge_nested
    // catches an overrun afterwards.
    if (len > remaining()) return fail("buffer underflow");
    return static_cast<std::size_t>(len);
  }

  // No bounds check: callers first check n through length() or remaining().
  std::string_view take(std::size_t n) {
    std::string_view out(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return out;
  }

  Done skip(std::uint64_t n) {
    if (n > remaining()) return fail("buffer underflow");
    p_ += n;
    return {};
  }

 private:
  // The cursor, which only moves forward.
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

struct Key {
  std::uint32_t tag;
  WireType wire;
};

// For example, the key 0x0a gives tag 1 with LengthDelimited, and 0x1c gives tag 3 with EndGroup.
Decoded<Key> read_key(Reader& r) {
  VORN_TRY(const std::uint64_t key, r.varint());
  // Tags are at most 29 bits, so any key wider than 32 bits is refused before it is split.
  if (key > 0xffffffffULL) return fail(fmt::format("invalid key value: {}", key));
  const auto wire = static_cast<unsigned>(key & 7);
  // 6 and 7 name no wire type.
  if (wire > 5) return fail(fmt::format("invalid wire type value: {}", wire));
  const auto tag = static_cast<std::uint32_t>(key >> 3);
  if (tag == 0) return fail("invalid tag value: 0");
  return Key{tag, static_cast<WireType>(wire)};
}

Done check_wire(WireType expected, WireType actual) {
  if (expected == actual) return {};
  return fail(fmt::format("invalid wire type: {} (expected {})", wire_name(actual), wire_name(expected)));
}

// Skips one value of an unknown field; groups nest with their own depth.
Done skip_field(Reader& r, Key key, int depth) {
  // Every value inside a group is skipped at depth - 1, plain values too, so at the deepest
  // allowed group even a varint field inside it fails.
  if (depth == 0) return fail("recursion limit reached");
  switch (key.wire) {
    case WireType::Varint: {
      VORN_TRY(std::uint64_t ignored, r.varint());
      (void)ignored;
      return {};
    }
    case WireType::ThirtyTwoBit: return r.skip(4);
    case WireType::SixtyFourBit: return r.skip(8);
    case WireType::LengthDelimited: {
      VORN_TRY(const std::uint64_t len, r.varint());
      // skip refuses a length beyond the rest of the reply.
      return r.skip(len);
    }
    case WireType::StartGroup:
      while (true) {
        VORN_TRY(const Key inner, read_key(r));
        if (inner.wire == WireType::EndGroup) {
          // A group must close with the end tag of its own number.
          if (inner.tag != key.tag) return fail("unexpected end group tag");
          return {};
        }
        VORN_TRY_VOID(skip_field(r, inner, depth - 1));
      }
    // An end-group key met where a value starts, with no group open at this level.
    case WireType::EndGroup: return fail("unexpected end group tag");
  }
  return {};
}

Done merge_message(Reader& r, Message& msg, int depth);

// A length-delimited nested message: its fields up to its declared end.
Done merge_nested(Reader& r, Message& msg, WireType wire, int depth) {
  VORN_TRY_VOID(check_wire(WireType::LengthDelimited, wire));
  // Each nested message spends one level of the budget before any of its fields is read.
  if (depth == 0) return fail("recursion limit reached");
  VORN_TRY(const std::uint64_t len, r.varint());
  const std::size_t before = r.remaining();
  if (len > before) return fail("buffer underflow");
  // The remaining count at which this message ends. With 10 bytes left and len 4, the limit is 6.
  const std::size_t limit = before - static_cast<std::size_t>(len);
  while (r.remaining() > limit) {
    // Each call reads exactly one field of the nested message.
    VORN_TRY_VOID(merge_message(r, msg, depth - 1));
  }
  // Fewer bytes left than the limit means the last field ran past the message's declared end.
  if (r.remaining() != limit) return fail("delimited length exceeded");
  return {};
}

// An identifier message (`Oid`, `ChangeId`): its `value` must be exactly
// `expected` bytes long.
Done merge_identifier_field(Reader& r, Message& msg, Key key, std::size_t expected, int depth) {
  // Any other tag inside an identifier is skipped like an unknown field.
  if (key.tag != 1) return skip_field(r, key, depth);
  VORN_TRY_VOID(check_wire(WireType::LengthDelimited, key.wire));
  VORN_TRY(const std::uint64_t len, r.varint());
  // The declared length is checked before the bytes, so a wrong length fails even when that many
  // bytes follow.
  if (len != expected) return fail(fmt::format("OID length mismatch: expected {}, got {}", expected, len));
  if (r.remaining() < expected) return fail("OID: buffer underrun");
  const FieldDescriptor* value = msg.GetDescriptor()->FindFieldByNumber(1);
  // An identifier with no value field on the wire stays empty.
  msg.GetReflection()->SetString(&msg, value, std::string(r.take(expected)));
  return {};
}

Done merge_scalar(Reader& r, Message& msg, const FieldDescriptor& f, WireType wire) {
  // Repeated fields append each value they read; singular ones keep the last value read.
  const Reflection* refl = msg.GetReflection();
  const bool repeated = f.is_repeated();
  switch (f.type()) {
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES: {
      VORN_TRY_VOID(check_wire(WireType::LengthDelimited, wire));
      VORN_TRY(const std::size_t len, r.length());
      std::string value(r.take(len));
      // Only TYPE_STRING fields are checked for UTF-8. Bytes fields keep any bytes.
      if (f.type() == FieldDescriptor::TYPE_STRING && utf8_error_offset(value)) {
        return fail("invalid string value: data is not UTF-8 encoded");
      }
      if (repeated) {
        refl->AddString(&msg, &f, std::move(value));
      } else {
        refl->SetString(&msg, &f, std::move(value));
      }
      return {};
    }
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
    case FieldDescriptor::TYPE_DOUBLE: {
      // The field's C++ type gives the width: 8 bytes for the 64-bit integers and double, 4 for
      // the rest.
      const bool wide = f.cpp_type() == FieldDescriptor::CPPTYPE_UINT64 ||
                        f.cpp_type() == FieldDescriptor::CPPTYPE_INT64 ||
                        f.cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE;
      VORN_TRY_VOID(check_wire(wide ? WireType::SixtyFourBit : WireType::ThirtyTwoBit, wire));
      const std::size_t n = wide ? 8 : 4;
      if (r.remaining() < n) return fail("buffer underflow");
      // Zeroed first, so a 4-byte read leaves the upper half zero.
      std::uint64_t bits = 0;
      std::memcpy(&bits, r.take(n).data(), n);  // little-endian host
      switch (f.cpp_type()) {
        case FieldDescriptor::CPPTYPE_UINT32: {
          const auto v = static_cast<std::uint32_t>(bits);
          repeated ? refl->AddUInt32(&msg, &f, v) : refl->SetUInt32(&msg, &f, v);
          break;
        }
        case FieldDescriptor::CPPTYPE_INT32: {
          // Through uint32 so the bit pattern is kept. For example, 0xffffffff becomes -1.
          const auto v = static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
          repeated ? refl->AddInt32(&msg, &f, v) : refl->SetInt32(&msg, &f, v);
          break;
        }
        case FieldDescriptor::CPPTYPE_FLOAT: {
          float v;
          const auto b32 = static_cast<std::uint32_t>(bits);
          std::memcpy(&v, &b32, 4);
          repeated ? refl->AddFloat(&msg, &f, v) : refl->SetFloat(&msg, &f, v);
          break;
        }
        case FieldDescriptor::CPPTYPE_UINT64:
          repeated ? refl->AddUInt64(&msg, &f, bits) : refl->SetUInt64(&msg, &f, bits);
          break;
        case FieldDescriptor::CPPTYPE_INT64: {
          const auto v = static_cast<std::int64_t>(bits);
          repeated ? refl->AddInt64(&msg, &f, v) : refl->SetInt64(&msg, &f, v);
          break;
        }
        default: {
          double v;
          std::memcpy(&v, &bits, 8);
          repeated ? refl->AddDouble(&msg, &f, v) : refl->SetDouble(&msg, &f, v);
          break;
        }
      }
      return {};
    }
    default:
      break;
  }
  // Every other scalar is a varint.
  VORN_TRY_VOID(check_wire(WireType::Varint, wire));
  VORN_TRY(const std::uint64_t raw, r.varint());
  switch (f.type()) {
    case FieldDescriptor::TYPE_SINT32: {
      const auto u = static_cast<std::uint32_t>(raw);
      // Zigzag decoding: ~(u & 1) + 1 is 0 or all ones, so raw 3 gives 1 ^ ~0 = -2 and raw 4 gives
      // 2.
      const auto v = static_cast<std::int32_t>((u >> 1) ^ (~(u & 1) + 1));
      repeated ? refl->AddInt32(&msg, &f, v) : refl->SetInt32(&msg, &f, v);
      return {};
    }
    case FieldDescriptor::TYPE_SINT64: {
      const auto v = static_cast<std::int64_t>((raw >> 1) ^ (~(raw & 1) + 1));
      repeated ? refl->AddInt64(&msg, &f, v) : refl->SetInt64(&msg, &f, v);
      return {};
    }
    default:
      break;
  }
  switch (f.cpp_type()) {
    case FieldDescriptor::CPPTYPE_BOOL:
      // Any nonzero varint reads as true.
      repeated ? refl->AddBool(&msg, &f, raw != 0) : refl->SetBool(&msg, &f, raw != 0);
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      repeated ? refl->AddUInt32(&msg, &f, static_cast<std::uint32_t>(raw))
               : refl->SetUInt32(&msg, &f, static_cast<std::uint32_t>(raw));
      break;
    case FieldDescriptor::CPPTYPE_INT32:
      // Truncates to the low 32 bits, so a negative int32 sent in ten bytes, 2^64 - 1, reads back
      // as -1.
      repeated ? refl->AddInt32(&msg, &f, static_cast<std::int32_t>(raw))
               : refl->SetInt32(&msg, &f, static_cast<std::int32_t>(raw));
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      // Open enums: any number is kept as sent.
      repeated ? refl->AddEnumValue(&msg, &f, static_cast<int>(raw))
               : refl->SetEnumValue(&msg, &f, static_cast<int>(raw));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      repeated ? refl->AddUInt64(&msg, &f, raw) : refl->SetUInt64(&msg, &f, raw);
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      repeated ? refl->AddInt64(&msg, &f, static_cast<std::int64_t>(raw))
               : refl->SetInt64(&msg, &f, static_cast<std::int64_t>(raw));
      break;
    default:
      break;
  }
  return {};
}

// The map behind a map field of the schema, through the message's generated
// accessor; null for a field not listed here. Not through reflection
// (AddMessage, the repeated-field view): under ThreadSanitizer libprotobuf's
// headers give a map field extra members the prebuilt library does not know
// of, and its code that syncs the map with its entry list crashes.
google::protobuf::Map<std::string, std::string>* string_map(Message& owner, const FieldDescriptor& f) {
  if (f.full_name() == "vorn.vcs.GetXattrsResponse.xattrs") {
    // Null when the owner is not the generated GetXattrsResponse type, so the caller fails the
    // field.
    if (auto* m = google::protobuf::DynamicCastToGenerated<::vorn::vcs::GetXattrsResponse>(&owner)) {
      return m->mutable_xattrs();
    }
  }
  return nullptr;
}

// One map entry: read as a message of its own, then stored under its key
// (a later entry with the same key replaces the earlier one).
Done merge_map_entry(Reader& r, Message& owner, const FieldDescriptor& f, WireType wire, int depth) {
  auto* map = string_map(owner, f);
  // Map fields other than those known to string_map fail here.
  if (map == nullptr) return fail(fmt::format("no reader for map field {}", f.full_name()));
  const Message* prototype = owner.GetReflection()->GetMessageFactory()->GetPrototype(f.message_type());
  std::unique_ptr<Message> entry(prototype->New());
  // The entry goes through merge_nested and merge_message like any message, so wire-type, length,
  // depth and key UTF-8 checks apply. Its failures carry no level of their own.
  VORN_TRY_VOID(merge_nested(r, *entry, wire, depth));
  const Reflection* refl = entry->GetReflection();
  const Descriptor* d = entry->GetDescriptor();
  (*map)[refl->GetString(*entry, d->map_key())] = refl->GetString(*entry, d->map_value());
  return {};
}

// Uses the owner's short name, not its full name with the package.
std::string level_name(const Descriptor& owner, const FieldDescriptor& field) {
  if (owner.full_name() == "vorn.vcs.ResolveRefResponse" && field.name() == "ref") {
    return fmt::format("{}.{}", owner.name(), kEscapedRefFieldName);
  }
  return fmt::format("{}.{}", owner.name(), field.name());
}

// One field (key and value) of `msg`.
Done merge_message(Reader& r, Message& msg, int depth) {
  VORN_TRY(const Key key, read_key(r));
  const Descriptor* d = msg.GetDescriptor();
  const std::string& type = d->full_name();
  // Identifier types are handled before the field lookup and add no level, so failures inside them
  // are named by the field that holds them.
  if (type == kOidType) return merge_identifier_field(r, msg, key, 20, depth);
  if (type == kChangeIdType) return merge_identifier_field(r, msg, key, 16, depth);

  const FieldDescriptor* f = d->FindFieldByNumber(static_cast<int>(key.tag));
  // Tags not in the schema are skipped.
  if (f == nullptr) return skip_field(r, key, depth);
  Done done;
  if (f->is_map()) {
    done = merge_map_entry(r, msg, *f, key.wire, depth);
  } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
    const Reflection* refl = msg.GetReflection();
    // A singular message reuses its child, so a second occurrence merges into the first; a
    // repeated one adds a new element each time.
    Message* child = f->is_repeated() ? refl->AddMessage(&msg, f) : refl->MutableMessage(&msg, f);
    done = merge_nested(r, *child, key.wire, depth);
  } else {
    done = merge_scalar(r, msg, *f, key.wire);
  }
  // A map entry is no message of the schema: its failures name only the map.
  if (!done && !d->options().map_entry()) done.error().levels.push_back(level_name(*d, *f));
  return done;
}

}  // namespace

// Merges into `out` without clearing it. On failure, the fields read before the failing one stay
// in `out`. Empty bytes give nullopt.
std::optional<std::string> decode_reply(std::string_view bytes, Message& out) {
  Reader r(bytes);
  while (r.remaining() > 0) {
    // Each top-level field starts with the full depth budget.
    auto done = merge_message(r, out, kRecursionLimit);
    if (done) continue;
    std::string text = "failed to decode Protobuf message: ";
    for (const auto& level : done.error().levels) {
      text += level;
      text += ": ";
    }
    text += done.error().text;
    return text;
  }
  return std::nullopt;
}

void silence_library_log() {
  static std::once_flag once;
  // Only the first call installs the handler, which discards every libprotobuf log message; later
  // calls do nothing.
  std::call_once(once, [] {
    google::protobuf::SetLogHandler([](google::protobuf::LogLevel, const char*, int, const std::string&) {});
  });
}

}  // namespace vorn::sdk::proto
