// A decoded update in the v1 encoding: per client a run of structs in wire
// order, then a delete set. Decoding reads untrusted bytes: every count and
// length is checked against the bytes left before anything is allocated, and
// a struct that contradicts the format is refused, so a decoded `Update` is
// always safe to integrate. Owns its structs; not thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/crdt/item.hpp"

namespace vorn::platform::crdt {

struct ClientStructs {
  std::uint64_t client = 0;
  std::uint64_t clock = 0;        // the first struct's clock
  std::vector<ItemPtr> structs;   // ascending, without gaps (gaps are Skip structs)
};

struct Update {
  std::vector<ClientStructs> clients;  // wire order
  DeleteSet ds;

  // Errors: every decoding error of lib0.hpp, UnknownContent, UnknownTypeRef,
  // BadLength (zero-length content, counts above the bytes left),
  // InvalidStruct (clocks past 2^53, a reference to the struct's own client
  // at or after its clock), TrailingBytes.
  // With `owner` (keeping `bytes` alive), large binary contents are ranges
  // of `bytes` rather than copies.
  [[nodiscard]] static Result<Update, CrdtError> decode(std::span<const std::uint8_t> bytes,
                                                        std::shared_ptr<const void> owner = nullptr);
  Bytes encode() const;
};

// Reads one struct of `client` at `clock`.
Result<ItemPtr, CrdtError> read_struct(Decoder& d, std::uint64_t client, std::uint64_t clock);

}  // namespace vorn::platform::crdt
