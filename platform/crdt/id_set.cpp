/*
 * Wire codecs for StateVector and DeleteSet, plus DeleteSet upkeep. Ranges may be added or merged
 * in any order. `sort_and_merge` then puts them in the sorted, joined form that `contains` needs.
 * Both encoders walk their std::map backwards, so clients go out in descending order.
 */
#include "platform/crdt/id_set.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vorn::platform::crdt {

void StateVector::encode(Encoder& e) const {
  e.write_var_uint(clocks_.size());
  // Reverse iteration over the ascending map yields clients from highest to lowest.
  for (auto it = clocks_.rbegin(); it != clocks_.rend(); ++it) {
    e.write_var_uint(it->first);
    e.write_var_uint(it->second);
  }
}

Bytes StateVector::encode() const {
  Encoder e;
  encode(e);
  return e.take();
}

Result<StateVector, CrdtError> StateVector::decode(std::span<const std::uint8_t> bytes) {
  Decoder d(bytes);
  VORN_TRY(std::uint64_t n, d.read_count("state vector"));
  StateVector sv;
  for (std::uint64_t i = 0; i < n; ++i) {
    VORN_TRY(std::uint64_t client, d.read_var_uint());
    VORN_TRY(std::uint64_t clock, d.read_var_uint());
    // A client listed twice keeps the clock read last. An entry with clock 0 is stored as read.
    sv.clocks_[client] = clock;
  }
  // The state vector must fill the whole buffer; anything left after the counted entries is
  // refused.
  if (!d.at_end())
    return Err(
        CrdtError{CrdtError::Kind::TrailingBytes, fmt::format("{} bytes after the state vector", d.remaining())});
  return sv;
}

void DeleteSet::merge_from(const DeleteSet& other) {
  for (const auto& [client, ranges] : other.clients_) {
    auto& mine = clients_[client];
    // Ranges are appended unsorted and may overlap the ones already held, so sort_and_merge must
    // run before contains.
    mine.insert(mine.end(), ranges.begin(), ranges.end());
  }
}

void DeleteSet::sort_and_merge() {
  for (auto& [client, ranges] : clients_) {
    std::sort(ranges.begin(), ranges.end(),
              [](const DeleteRange& a, const DeleteRange& b) { return a.clock < b.clock; });
    std::size_t out = 0;
    for (std::size_t i = 1; i < ranges.size(); ++i) {
      DeleteRange& left = ranges[out];
      const DeleteRange& r = ranges[i];
      // Touching ranges join too. Example: (0,2),(2,1),(5,3) joins the first two, since 0+2 >= 2,
      // with length max(2, 2+1-0) = 3. (5,3) starts past 3, so it becomes the next kept range.
      if (left.clock + left.len >= r.clock) {
        left.len = std::max(left.len, r.clock + r.len - left.clock);
      } else {
        ranges[++out] = r;
      }
    }
    // `out` indexes the last kept range, so out+1 ranges remain; an empty vector is left alone.
    if (!ranges.empty()) ranges.resize(out + 1);
  }
}

bool DeleteSet::contains(ID id) const {
  auto it = clients_.find(id.client);
  if (it == clients_.end()) return false;
  const auto& r = it->second;
  // Finds the first range starting after the clock, then steps back to the last one starting at or
  // before it. With (0,3),(5,3), clock 6 lands on (5,3) and 6 < 8 holds. Clock 4 lands on (0,3)
  // and 4 < 3 fails.
  auto pos =
      std::upper_bound(r.begin(), r.end(), id.clock, [](std::uint64_t c, const DeleteRange& d) { return c < d.clock; });
  if (pos == r.begin()) return false;
  --pos;
  return id.clock < pos->clock + pos->len;
}

void DeleteSet::encode(Encoder& e) const {
  e.write_var_uint(clients_.size());
  for (auto it = clients_.rbegin(); it != clients_.rend(); ++it) {
    e.write_var_uint(it->first);
    e.write_var_uint(it->second.size());
    for (const DeleteRange& r : it->second) {
      e.write_var_uint(r.clock);
      e.write_var_uint(r.len);
    }
  }
}

Result<DeleteSet, CrdtError> DeleteSet::decode(Decoder& d) {
  DeleteSet ds;
  VORN_TRY(std::uint64_t n, d.read_count("delete set"));
  for (std::uint64_t i = 0; i < n; ++i) {
    VORN_TRY(std::uint64_t client, d.read_var_uint());
    VORN_TRY(std::uint64_t ranges, d.read_count("delete set client"));
    // The client's entry is created even with zero ranges, so such a set is not empty(). Ranges
    // are kept in the order read, not sorted.
    auto& out = ds.clients_[client];
    for (std::uint64_t j = 0; j < ranges; ++j) {
      VORN_TRY(std::uint64_t clock, d.read_var_uint());
      VORN_TRY(std::uint64_t len, d.read_var_uint());
      if (clock + len > kMaxSafeInteger)
        return Err(CrdtError{CrdtError::Kind::InvalidStruct,
                             fmt::format("deleted range {}..+{} of client {} passes 2^53", clock, len, client)});
      out.push_back({clock, len});
    }
  }
  return ds;
}

}  // namespace vorn::platform::crdt
