// Hashing with a per-process random key, drawn once from the operating
// system's random source: which keys collide differs from run to run, so
// names that all land in one bucket or shard cannot be chosen ahead of time
// by whoever controls them. Use `KeyedHash` for every hash map or shard
// choice keyed by user-controlled names (paths, file names, repository
// names) or by numbers derived from them. Pure functions; thread-safe.
//
// Example:
//   std::unordered_map<std::string, Node, KeyedHash> children;
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace vorn {

// This process's hash key (random, fixed for the life of the process).
std::uint64_t process_hash_key();

// `bytes` hashed under the process key and `seed` (distinct seeds give
// independent hashes of one text, e.g. for the parts of a pair).
std::size_t keyed_hash(std::string_view bytes, std::uint64_t seed = 0);
// `value` hashed under the process key and `seed`.
std::size_t keyed_hash(std::uint64_t value, std::uint64_t seed = 0);

struct KeyedHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return keyed_hash(s); }
  std::size_t operator()(const std::string& s) const { return keyed_hash(std::string_view(s)); }
  std::size_t operator()(const char* s) const { return keyed_hash(std::string_view(s)); }
  std::size_t operator()(std::uint64_t v) const { return keyed_hash(v); }
  std::size_t operator()(const std::pair<std::string, std::string>& p) const;
};

}  // namespace vorn
