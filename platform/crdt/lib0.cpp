/*
 * Reads and writes the binary primitives of the shared-document format and the tagged `Any` value
 * built from them. `Encoder` appends each primitive to its own buffer. It writes an `Any` as one
 * tag byte, then its payload and, for arrays and objects, its children in order. `Decoder` moves a
 * cursor over the borrowed span and checks every length against the bytes left before it copies or
 * allocates. `read_any` makes two passes: `skip_any` validates the value and measures its nesting
 * without recursion, then the cursor is rewound and `read_any_at` builds the tree, unless the
 * value is too deep and is kept as raw bytes.
 */
#include "platform/crdt/lib0.hpp"

#include <fmt/format.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>
#include <algorithm>

#include "platform/base/overload.hpp"
#include "platform/base/utf8.hpp"

namespace vorn::platform::crdt {

namespace {
// `Any` tags.
constexpr std::uint8_t kUndefined = 127, kNull = 126, kVarInt = 125, kF32 = 124, kF64 = 123, kBigInt = 122,
                       kFalse = 121, kTrue = 120, kString = 119, kObject = 118, kArray = 117, kBuffer = 116;

// Builds the error for input that ends early, such as "reading a byte".
CrdtError end_error(std::string_view what) { return {CrdtError::Kind::UnexpectedEnd, fmt::format("reading {}", what)}; }
}  // namespace

Any Any::number(double v) {
  // Picks the narrowest wire form that keeps the value exactly. Integers up to 2^31 - 1 in
  // magnitude become VarInt: 3.0, and also -0.0, whose sign write_var_int keeps. Values a float
  // round-trips exactly become Float32 (0.5), and the rest Float64 (0.1). NaN fails every test and
  // ends as Float64.
  if (std::trunc(v) == v && std::fabs(v) <= 2147483647.0) return Any{Number{v, Number::Form::VarInt}};
  if (std::isfinite(v) && std::fabs(v) <= FLT_MAX && static_cast<double>(static_cast<float>(v)) == v)
    return Any{Number{v, Number::Form::Float32}};
  // Infinities fail the finite test above but survive a float round trip, so they are sent as
  // Float32 too.
  if (std::isinf(v)) return Any{Number{v, Number::Form::Float32}};
  return Any{Number{v, Number::Form::Float64}};
}

// Seven bits per byte, low bits first, with 0x80 marking that more bytes follow. Example: 300 is
// written as 0xac 0x02, and 0 as a single 0x00.
void Encoder::write_var_uint(std::uint64_t v) {
  while (v > 0x7f) {
    buf_.push_back(static_cast<std::uint8_t>(0x80 | (v & 0x7f)));
    v >>= 7;
  }
  buf_.push_back(static_cast<std::uint8_t>(v));
}

void Encoder::write_var_int(std::uint64_t magnitude, bool negative) {
  // The first byte carries only six magnitude bits, since 0x40 holds the sign; later bytes carry
  // seven. Example: -100 gives 0xe4 (more, negative, 100 & 0x3f = 0x24), then 0x01 (100 >> 6).
  buf_.push_back(static_cast<std::uint8_t>((magnitude > 0x3f ? 0x80 : 0) | (negative ? 0x40 : 0) | (magnitude & 0x3f)));
  magnitude >>= 6;
  while (magnitude > 0) {
    buf_.push_back(static_cast<std::uint8_t>((magnitude > 0x7f ? 0x80 : 0) | (magnitude & 0x7f)));
    magnitude >>= 7;
  }
}

void Encoder::write_var_string(std::string_view s) {
  // The length prefix counts bytes, not characters.
  write_var_uint(s.size());
  buf_.insert(buf_.end(), s.begin(), s.end());
}

void Encoder::write_var_bytes(std::span<const std::uint8_t> b) {
  write_var_uint(b.size());
  write_raw(b);
}

namespace {
template <class U>
void put_be(Bytes& buf, U bits) {
  // Most significant byte first; the cast keeps only the low byte of each shifted value.
  for (int i = sizeof(U) - 1; i >= 0; --i) buf.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}
}  // namespace

void Encoder::write_f32(float v) { put_be(buf_, std::bit_cast<std::uint32_t>(v)); }
void Encoder::write_f64(double v) { put_be(buf_, std::bit_cast<std::uint64_t>(v)); }
// The cast keeps the two's-complement bit pattern, so -1 is written as eight 0xff bytes.
void Encoder::write_i64(std::int64_t v) { put_be(buf_, static_cast<std::uint64_t>(v)); }

void Encoder::write_any(const Any& any) {
  std::visit(Overload{
                 [&](Undefined) { write_u8(kUndefined); },
                 [&](Null) { write_u8(kNull); },
                 [&](bool b) { write_u8(b ? kTrue : kFalse); },
                 [&](const Number& n) {
                   switch (n.form) {
                     case Number::Form::VarInt:
                       write_u8(kVarInt);
                       // The magnitude is the truncated absolute value and the sign comes from
                       // signbit, so -0.0 is written as the sign bit with a zero magnitude.
                       write_var_int(static_cast<std::uint64_t>(std::fabs(n.value)), std::signbit(n.value));
                       break;
                     case Number::Form::Float32:
                       write_u8(kF32);
                       write_f32(static_cast<float>(n.value));
                       break;
                     case Number::Form::Float64:
                       write_u8(kF64);
                       write_f64(n.value);
                       break;
                   }
                 },
                 [&](std::int64_t i) {
                   write_u8(kBigInt);
                   write_i64(i);
                 },
                 [&](const std::string& s) {
                   write_u8(kString);
                   write_var_string(s);
                 },
                 [&](const Bytes& b) {
                   write_u8(kBuffer);
                   write_var_bytes(b);
                 },
                 [&](const AnyArray& a) {
                   write_u8(kArray);
                   write_var_uint(a.size());
                   for (const Any& v : a) write_any(v);
                 },
                 [&](const AnyRaw& r) { write_raw(r.encoded); },
                 [&](const AnyObject& o) {
                   write_u8(kObject);
                   write_var_uint(o.size());
                   // Entries go out in stored order; `AnyObject` is a list of pairs, so a repeated
                   // key is written each time it occurs.
                   for (const auto& [k, v] : o) {
                     write_var_string(k);
                     write_any(v);
                   }
                 },
             },
             any.value);
}

Result<std::span<const std::uint8_t>, CrdtError> Decoder::take(std::size_t n, std::string_view what) {
  // The check before `subspan` keeps the cursor inside the data; the returned span borrows `data_`
  // and is not a copy.
  if (n > remaining()) return Err(end_error(what));
  auto s = data_.subspan(pos_, n);
  pos_ += n;
  return s;
}

Result<void, CrdtError> Decoder::skip(std::size_t n) {
  VORN_TRY_VOID(take(n, "a buffer"));
  return {};
}

Result<std::uint8_t, CrdtError> Decoder::read_u8() {
  if (at_end()) return Err(end_error("a byte"));
  return data_[pos_++];
}

Result<std::uint64_t, CrdtError> Decoder::read_var_uint() {
  std::uint64_t num = 0;
  int shift = 0;
  while (pos_ < data_.size()) {
    std::uint8_t r = data_[pos_++];
    // Reached only on a ninth byte, after eight bytes have supplied 56 bits. Larger values already
    // fail the test below; this check bounds runs of continuation bytes with zero payload, such as
    // 0x80 0x80 ..., which never raise `num`.
    if (shift >= 56) return Err(CrdtError{CrdtError::Kind::IntegerOutOfRange, "var-uint longer than 53 bits"});
    num |= std::uint64_t{r & 0x7fu} << shift;
    shift += 7;
    if (num > kMaxSafeInteger) return Err(CrdtError{CrdtError::Kind::IntegerOutOfRange, "var-uint above 2^53 - 1"});
    if (r < 0x80) return num;
  }
  return Err(end_error("a var-uint"));
}

Result<std::uint64_t, CrdtError> Decoder::read_count(std::string_view what) {
  // Every entry of an array or object takes at least one byte, so a count above the bytes left
  // cannot be valid. Rejecting it here keeps the `reserve` in read_any_at from allocating for a
  // forged count.
  VORN_TRY(std::uint64_t n, read_var_uint());
  if (n > remaining())
    return Err(CrdtError{CrdtError::Kind::BadLength,
                         fmt::format("{} declares {} entries but only {} bytes are left", what, n, remaining())});
  return n;
}

Result<double, CrdtError> Decoder::read_var_int() {
  VORN_TRY(std::uint8_t r, read_u8());
  std::uint64_t num = r & 0x3f;
  bool negative = (r & 0x40) != 0;
  int shift = 6;
  bool more = (r & 0x80) != 0;
  while (more) {
    if (at_end()) return Err(end_error("a var-int"));
    r = data_[pos_++];
    // Continuation bytes start at shift 6 and step by 7, so the eighth one (shift 55) is refused.
    // As in read_var_uint, this bounds runs of zero payloads, while larger values stop at the 2^53
    // - 1 test.
    if (shift >= 55) return Err(CrdtError{CrdtError::Kind::IntegerOutOfRange, "var-int longer than 53 bits"});
    num |= std::uint64_t{r & 0x7fu} << shift;
    shift += 7;
    if (num > kMaxSafeInteger) return Err(CrdtError{CrdtError::Kind::IntegerOutOfRange, "var-int above 2^53 - 1"});
    more = (r & 0x80) != 0;
  }
  // The sign is applied after the conversion, so a negative flag with magnitude 0 yields -0.0.
  double v = static_cast<double>(num);
  return negative ? -v : v;
}

Result<std::string, CrdtError> Decoder::read_var_string() {
  VORN_TRY(std::uint64_t n, read_var_uint());
  // Checked here as well as in `take`, so an oversized length reports BadLength with both sizes
  // instead of UnexpectedEnd.
  if (n > remaining())
    return Err(CrdtError{CrdtError::Kind::BadLength,
                         fmt::format("string of {} bytes but only {} bytes are left", n, remaining())});
  VORN_TRY(auto s, take(n, "a string"));
  std::string out(reinterpret_cast<const char*>(s.data()), s.size());
  // Only text the check flags is rebuilt; valid strings are returned without a second pass.
  if (utf8_error_offset(out)) out = sanitize_utf8(std::move(out));
  return out;
}

Result<SharedBytes, CrdtError> Decoder::read_var_bytes_shared() {
  VORN_TRY(std::uint64_t n, read_var_uint());
  if (n > remaining())
    return Err(CrdtError{CrdtError::Kind::BadLength,
                         fmt::format("buffer of {} bytes but only {} bytes are left", n, remaining())});
  VORN_TRY(auto s, take(n, "a buffer"));
  // A shared range keeps the whole owned message alive, hence the size floor. Below it, or with no
  // owner, the bytes are copied.
  if (owner_ && n >= kShareAtLeast) return SharedBytes::within(owner_, s);
  return SharedBytes::of(Bytes(s.begin(), s.end()));
}

Result<Bytes, CrdtError> Decoder::read_var_bytes() {
  VORN_TRY(std::uint64_t n, read_var_uint());
  if (n > remaining())
    return Err(CrdtError{CrdtError::Kind::BadLength,
                         fmt::format("buffer of {} bytes but only {} bytes are left", n, remaining())});
  VORN_TRY(auto s, take(n, "a buffer"));
  return Bytes(s.begin(), s.end());
}

namespace {
template <class U>
U get_be(std::span<const std::uint8_t> s) {
  U v = 0;
  // Folds the bytes most significant first, the inverse of put_be.
  for (std::uint8_t b : s) v = static_cast<U>((v << 8) | b);
  return v;
}
}  // namespace

Result<float, CrdtError> Decoder::read_f32() {
  VORN_TRY(auto s, take(4, "a float32"));
  return std::bit_cast<float>(get_be<std::uint32_t>(s));
}
Result<double, CrdtError> Decoder::read_f64() {
  VORN_TRY(auto s, take(8, "a float64"));
  return std::bit_cast<double>(get_be<std::uint64_t>(s));
}
Result<std::int64_t, CrdtError> Decoder::read_i64() {
  VORN_TRY(auto s, take(8, "a bigint64"));
  return static_cast<std::int64_t>(get_be<std::uint64_t>(s));
}

// Walks one value iteratively. `open` holds one entry per non-empty array or object still being
// read, with the count of values left in it, and the result is the largest stack height seen.
// Example: [[1], 2] pushes 2, then 1 (depth 2). Reading 1 pops the inner level and leaves 1 in the
// outer; reading 2 pops that, and 2 is returned.
Result<std::size_t, CrdtError> Decoder::skip_any() {
  struct Level {
    std::uint64_t left;
    bool object;
  };
  std::vector<Level> open;
  std::size_t deepest = 0;
  while (true) {
    // Inside an object each value is preceded by its key string, which is skipped first.
    if (!open.empty() && open.back().object) {
      VORN_TRY(std::uint64_t n, read_var_uint());
      if (n > remaining())
        return Err(CrdtError{CrdtError::Kind::BadLength,
                             fmt::format("string of {} bytes but only {} bytes are left", n, remaining())});
      VORN_TRY_VOID(take(n, "a string"));
    }
    VORN_TRY(std::uint8_t tag, read_u8());
    switch (tag) {
      case kUndefined: case kNull: case kFalse: case kTrue: break;
      case kVarInt: VORN_TRY_VOID(read_var_int()); break;
      case kF32: VORN_TRY_VOID(take(4, "a float32")); break;
      case kF64: VORN_TRY_VOID(take(8, "a float64")); break;
      case kBigInt: VORN_TRY_VOID(take(8, "a bigint64")); break;
      case kString: case kBuffer: {
        VORN_TRY(std::uint64_t n, read_var_uint());
        if (n > remaining())
          return Err(CrdtError{CrdtError::Kind::BadLength,
                               fmt::format("{} of {} bytes but only {} bytes are left",
                                           tag == kString ? "string" : "buffer", n, remaining())});
        VORN_TRY_VOID(take(n, "a string"));
        break;
      }
      case kObject: case kArray: {
        VORN_TRY(std::uint64_t n, read_count(tag == kObject ? "an object" : "an array"));
        // Empty containers are complete at once and add no depth, so `[]` and `{}` report 0.
        if (n > 0) {
          open.push_back({n, tag == kObject});
          deepest = std::max(deepest, open.size());
          continue;
        }
        break;
      }
      default: return Err(CrdtError{CrdtError::Kind::UnknownAny, fmt::format("tag {}", tag)});
    }
    // One value is complete; so is every container it was the last one of.
    while (!open.empty() && --open.back().left == 0) open.pop_back();
    // The outermost value is finished.
    if (open.empty()) return deepest;
  }
}

Result<Any, CrdtError> Decoder::read_any() {
  const std::size_t start = pos_;
  // On error the cursor is left wherever the scan stopped.
  VORN_TRY(std::size_t depth, skip_any());
  // A value that is too deep is copied whole, tag included, and the cursor stays after it. This
  // bounds read_any_at's recursion by kMaxAnyDepth.
  if (depth > static_cast<std::size_t>(kMaxAnyDepth))
    return Any{AnyRaw{Bytes(data_.begin() + static_cast<std::ptrdiff_t>(start),
                            data_.begin() + static_cast<std::ptrdiff_t>(pos_))}};
  const std::size_t end = pos_;
  // Rewinds to build the value now that its depth is known to be within the limit.
  pos_ = start;
  VORN_TRY(Any value, read_any_at(0));
  // Both passes must consume the same bytes; a mismatch means the scan and the builder read the
  // encoding differently.
  if (pos_ != end) return Err(CrdtError{CrdtError::Kind::InvalidStruct, "a value read two ways"});
  return value;
}

// `depth` is only passed down; the limit is enforced by read_any's scan before this is called.
Result<Any, CrdtError> Decoder::read_any_at(int depth) {
  VORN_TRY(std::uint8_t tag, read_u8());
  switch (tag) {
    case kUndefined: return Any{Undefined{}};
    case kNull: return Any{Null{}};
    case kVarInt: {
      VORN_TRY(double v, read_var_int());
      return Any{Number{v, Number::Form::VarInt}};
    }
    case kF32: {
      VORN_TRY(float v, read_f32());
      return Any{Number{static_cast<double>(v), Number::Form::Float32}};
    }
    case kF64: {
      VORN_TRY(double v, read_f64());
      return Any{Number{v, Number::Form::Float64}};
    }
    case kBigInt: {
      VORN_TRY(std::int64_t v, read_i64());
      return Any{v};
    }
    case kFalse: return Any{false};
    case kTrue: return Any{true};
    case kString: {
      VORN_TRY(std::string s, read_var_string());
      return Any{std::move(s)};
    }
    case kObject: {
      // Keys go through read_var_string, so invalid UTF-8 in keys is replaced too; repeated keys
      // are kept in order.
      VORN_TRY(std::uint64_t n, read_count("an object"));
      AnyObject o;
      for (std::uint64_t i = 0; i < n; ++i) {
        VORN_TRY(std::string k, read_var_string());
        VORN_TRY(Any v, read_any_at(depth + 1));
        o.emplace_back(std::move(k), std::move(v));
      }
      return Any{std::move(o)};
    }
    case kArray: {
      VORN_TRY(std::uint64_t n, read_count("an array"));
      AnyArray a;
      // The reservation is bounded, since read_count limited `n` to the bytes left.
      a.reserve(n);
      for (std::uint64_t i = 0; i < n; ++i) {
        VORN_TRY(Any v, read_any_at(depth + 1));
        a.push_back(std::move(v));
      }
      return Any{std::move(a)};
    }
    case kBuffer: {
      VORN_TRY(Bytes b, read_var_bytes());
      return Any{std::move(b)};
    }
    default: return Err(CrdtError{CrdtError::Kind::UnknownAny, fmt::format("tag {}", tag)});
  }
}

std::string sanitize_utf8(std::string s) {
  std::string out;
  out.reserve(s.size());
  // `i` is advanced only by next_code_point; each code point it yields is re-encoded into `out`,
  // which is reserved for the case of no change.
  for (std::size_t i = 0; i < s.size();) append_utf8(out, next_code_point(s, i));
  return out;
}

// Counts one unit per byte that is not a continuation byte (10xxxxxx), plus one more for each
// four-byte lead. Example: "a", "€" and U+1F600 (1 + 3 + 4 bytes) give 1 + 1 + 2 = 4.
std::uint64_t utf16_length(std::string_view s) {
  std::uint64_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xc0) != 0x80) ++n;     // a lead byte starts a code point
    if (c >= 0xf0) ++n;              // four-byte sequences need a surrogate pair
  }
  return n;
}

}  // namespace vorn::platform::crdt
