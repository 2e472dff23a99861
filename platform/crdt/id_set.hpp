// Identifiers of the shared-document encoding and the two summaries built
// from them: `StateVector` (per client, the next clock we expect) and
// `DeleteSet` (per client, sorted and merged ranges of deleted clocks), with
// their wire codecs. Plain values; not thread-safe while mutated.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/crdt/error.hpp"
#include "platform/crdt/lib0.hpp"

namespace vorn::platform::crdt {

struct ID {
  std::uint64_t client = 0;
  std::uint64_t clock = 0;
  friend bool operator==(const ID&, const ID&) = default;
};

// Client -> next clock. Clients with clock 0 are never listed.
class StateVector {
 public:
  std::uint64_t get(std::uint64_t client) const {
    auto it = clocks_.find(client);
    return it == clocks_.end() ? 0 : it->second;
  }
  void set(std::uint64_t client, std::uint64_t clock) { clocks_[client] = clock; }
  const std::map<std::uint64_t, std::uint64_t>& clocks() const { return clocks_; }

  // Clients in descending order, as every peer writes them.
  void encode(Encoder& e) const;
  Bytes encode() const;
  // Errors: UnexpectedEnd, IntegerOutOfRange, BadLength, TrailingBytes.
  static Result<StateVector, CrdtError> decode(std::span<const std::uint8_t> bytes);

  friend bool operator==(const StateVector&, const StateVector&) = default;

 private:
  std::map<std::uint64_t, std::uint64_t> clocks_;
};

struct DeleteRange {
  std::uint64_t clock = 0;
  std::uint64_t len = 0;
  friend bool operator==(const DeleteRange&, const DeleteRange&) = default;
};

class DeleteSet {
 public:
  void add(std::uint64_t client, std::uint64_t clock, std::uint64_t len) {
    if (len == 0) return;
    auto& ranges = clients_[client];
    if (!ranges.empty() && ranges.back().clock + ranges.back().len == clock) ranges.back().len += len;
    else ranges.push_back({clock, len});
  }
  void merge_from(const DeleteSet& other);
  // Sorts every client's ranges and joins those that touch or overlap.
  void sort_and_merge();
  bool empty() const { return clients_.empty(); }
  bool contains(ID id) const;  // REQUIRES: sorted
  const std::map<std::uint64_t, std::vector<DeleteRange>>& clients() const { return clients_; }

  // Clients in descending order, ranges as held.
  void encode(Encoder& e) const;
  // Errors: UnexpectedEnd, IntegerOutOfRange, BadLength, InvalidStruct (a range past 2^53).
  static Result<DeleteSet, CrdtError> decode(Decoder& d);

  friend bool operator==(const DeleteSet&, const DeleteSet&) = default;

 private:
  std::map<std::uint64_t, std::vector<DeleteRange>> clients_;
};

}  // namespace vorn::platform::crdt
