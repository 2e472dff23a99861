// The binary primitives of the shared-document encoding: var-uint, var-int,
// var-string, var-uint8array, big-endian float32/float64/bigint64 and `Any`.
// `Encoder` appends to a byte buffer it owns; `Decoder` reads a borrowed span
// that must outlive it and never reads past its end (every length is checked
// against the bytes left before anything is allocated). Neither is
// thread-safe; both are short-lived locals.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"
#include "platform/crdt/any.hpp"
#include "platform/crdt/error.hpp"

namespace vorn::platform::crdt {

// Integers on the wire are JavaScript-safe: at most 2^53 - 1.
inline constexpr std::uint64_t kMaxSafeInteger = (std::uint64_t{1} << 53) - 1;
// `Any` arrays and objects nested deeper than this are kept whole as their
// encoded bytes (`AnyRaw`) instead of as trees.
inline constexpr int kMaxAnyDepth = 256;

class Encoder {
 public:
  Encoder() { buf_.reserve(1024); }
  void write_u8(std::uint8_t v) { buf_.push_back(v); }
  void write_var_uint(std::uint64_t v);
  // Sign and magnitude; `negative` with magnitude 0 is negative zero.
  void write_var_int(std::uint64_t magnitude, bool negative);
  void write_var_string(std::string_view s);
  void write_var_bytes(std::span<const std::uint8_t> b);
  void write_raw(std::span<const std::uint8_t> b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
  void write_f32(float v);
  void write_f64(double v);
  void write_i64(std::int64_t v);
  void write_any(const Any& v);

  const Bytes& bytes() const { return buf_; }
  Bytes take() { return std::move(buf_); }

 private:
  Bytes buf_;
};

class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> data) : data_(data) {}
  // With `owner` keeping `data` alive, large buffers are read as ranges of
  // it (`read_var_bytes_shared`) instead of copies.
  Decoder(std::span<const std::uint8_t> data, std::shared_ptr<const void> owner)
      : data_(data), owner_(std::move(owner)) {}

  std::size_t remaining() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ == data_.size(); }
  std::size_t position() const { return pos_; }

  Result<std::uint8_t, CrdtError> read_u8();
  // Steps over `n` bytes. Errors: UnexpectedEnd.
  Result<void, CrdtError> skip(std::size_t n);
  // Errors: UnexpectedEnd, IntegerOutOfRange (beyond 2^53 - 1).
  Result<std::uint64_t, CrdtError> read_var_uint();
  // A var-uint that must not exceed the bytes left (a count of things that
  // each take at least one byte). Errors: as read_var_uint, BadLength.
  Result<std::uint64_t, CrdtError> read_count(std::string_view what);
  // The value as a double (exact up to 2^53); negative zero survives.
  Result<double, CrdtError> read_var_int();
  // Invalid UTF-8 is replaced by U+FFFD, as a JavaScript peer decodes it.
  Result<std::string, CrdtError> read_var_string();
  Result<Bytes, CrdtError> read_var_bytes();
  // A buffer from kShareAtLeast bytes on is a range of the owner's bytes
  // when there is an owner; smaller ones (and all without one) are copies,
  // so small values never keep a large message alive.
  Result<SharedBytes, CrdtError> read_var_bytes_shared();
  static constexpr std::size_t kShareAtLeast = 64 * 1024;
  Result<float, CrdtError> read_f32();
  Result<double, CrdtError> read_f64();
  Result<std::int64_t, CrdtError> read_i64();
  // Any depth is read (with an explicit stack); a value nested deeper than
  // kMaxAnyDepth comes back as `AnyRaw`. Errors: the above, UnknownAny.
  Result<Any, CrdtError> read_any();
  // Steps over one `Any` without building it; its nesting depth (0 for a
  // scalar or an empty container). Errors: as read_any.
  Result<std::size_t, CrdtError> skip_any();

 private:
  // REQUIRES: the value at the position nests at most kMaxAnyDepth levels.
  Result<Any, CrdtError> read_any_at(int depth);
  Result<std::span<const std::uint8_t>, CrdtError> take(std::size_t n, std::string_view what);

  std::span<const std::uint8_t> data_;
  std::shared_ptr<const void> owner_;
  std::size_t pos_ = 0;
};

// Replaces every byte that does not start well-formed UTF-8 by U+FFFD.
std::string sanitize_utf8(std::string s);
// The length of a UTF-8 text in UTF-16 code units. REQUIRES: valid UTF-8.
std::uint64_t utf16_length(std::string_view s);

}  // namespace vorn::platform::crdt
