// Byte codecs for the disk tier: how a key or a value becomes the bytes of a
// record and back. A cache user supplies `CacheCodec<T>` for its own types
// (specialise the template, or pass a codec type to the cache); this header
// gives the codecs of byte strings and 64-bit numbers and the little-endian
// writer/reader that codecs of compound types build on.
//
// Contract of a codec type C for T:
//   static void encode(const T& v, std::string& out);        // appends
//   static std::optional<T> decode(std::span<const std::byte> in);  // whole input
// `decode` returns nullopt for input it does not recognise (trailing bytes
// included); records are checksummed, so this only guards codec mistakes.
// Codecs are stateless and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vorn::platform::cache {

template <class T>
struct CacheCodec;  // specialise for each key and value type stored on disk

inline void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFFu));
}
inline void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFFu));
}
inline void put_bytes(std::string& out, const void* data, std::size_t n) {
  out.append(static_cast<const char*>(data), n);
}

// Reads little-endian fields from the front of a byte span; every read
// reports failure instead of running past the end.
class ByteReader {
 public:
  explicit ByteReader(std::span<const std::byte> in) : in_(in) {}

  bool u32(std::uint32_t& v) {
    if (in_.size() < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(in_[i]) << (8 * i);
    in_ = in_.subspan(4);
    return true;
  }
  bool u64(std::uint64_t& v) {
    if (in_.size() < 8) return false;
    v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(in_[i]) << (8 * i);
    in_ = in_.subspan(8);
    return true;
  }
  // The next `n` bytes, or nullopt when fewer remain.
  std::optional<std::span<const std::byte>> bytes(std::uint64_t n) {
    if (in_.size() < n) return std::nullopt;
    auto out = in_.first(static_cast<std::size_t>(n));
    in_ = in_.subspan(static_cast<std::size_t>(n));
    return out;
  }
  bool at_end() const { return in_.empty(); }

 private:
  std::span<const std::byte> in_;
};

template <>
struct CacheCodec<std::string> {
  static void encode(const std::string& v, std::string& out) { out.append(v); }
  static std::optional<std::string> decode(std::span<const std::byte> in) {
    return std::string(reinterpret_cast<const char*>(in.data()), in.size());
  }
};

template <>
struct CacheCodec<std::vector<std::uint8_t>> {
  static void encode(const std::vector<std::uint8_t>& v, std::string& out) { put_bytes(out, v.data(), v.size()); }
  static std::optional<std::vector<std::uint8_t>> decode(std::span<const std::byte> in) {
    std::vector<std::uint8_t> v(in.size());
    if (!in.empty()) std::memcpy(v.data(), in.data(), in.size());
    return v;
  }
};

template <>
struct CacheCodec<std::vector<std::byte>> {
  static void encode(const std::vector<std::byte>& v, std::string& out) { put_bytes(out, v.data(), v.size()); }
  static std::optional<std::vector<std::byte>> decode(std::span<const std::byte> in) {
    return std::vector<std::byte>(in.begin(), in.end());
  }
};

template <>
struct CacheCodec<std::uint64_t> {
  static void encode(std::uint64_t v, std::string& out) { put_u64(out, v); }
  static std::optional<std::uint64_t> decode(std::span<const std::byte> in) {
    ByteReader r(in);
    std::uint64_t v = 0;
    if (!r.u64(v) || !r.at_end()) return std::nullopt;
    return v;
  }
};

}  // namespace vorn::platform::cache
