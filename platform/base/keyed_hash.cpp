#include "platform/base/keyed_hash.hpp"

#include <cstring>
#include <random>

namespace vorn {
namespace {

std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

}  // namespace

std::uint64_t process_hash_key() {
  static const std::uint64_t key = [] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }();
  return key;
}

std::size_t keyed_hash(std::string_view bytes, std::uint64_t seed) {
  // Eight bytes a step (the last ones zero-padded; the length is in the
  // start value): names and paths are hashed on every lookup.
  std::uint64_t h = mix(process_hash_key() ^ seed ^ bytes.size());
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    h = mix(h ^ word) + 0x9e3779b97f4a7c15ULL;
  }
  if (n > 0) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, n);
    h = mix(h ^ word) + 0x9e3779b97f4a7c15ULL;
  }
  return static_cast<std::size_t>(h);
}

std::size_t keyed_hash(std::uint64_t value, std::uint64_t seed) {
  return static_cast<std::size_t>(mix(mix(process_hash_key() ^ seed) ^ value) + 0x9e3779b97f4a7c15ULL);
}

std::size_t KeyedHash::operator()(const std::pair<std::string, std::string>& p) const {
  return keyed_hash(p.first, 1) ^ mix(keyed_hash(p.second, 2));
}

}  // namespace vorn
