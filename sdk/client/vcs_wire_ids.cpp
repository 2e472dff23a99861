/*
 * Converts identifier values to and from their wire messages. Writing copies the id's raw bytes
 * into the message's value, and reading copies them back only when the length matches the id's
 * size exactly.
 */
#include "sdk/client/vcs_wire_ids.hpp"

#include <algorithm>

namespace vorn::sdk {
namespace {

template <class Id>
Id read_id(const std::string& value) {
  typename Id::Bytes bytes{};
  if (value.size() == bytes.size()) std::copy(value.begin(), value.end(), bytes.begin());
  return Id(bytes);
}

template <class Id>
std::string id_bytes(const Id& id) {
  // Each byte of the id becomes one char of the string, in the same order.
  return std::string(id.bytes().begin(), id.bytes().end());
}

}  // namespace

void write_commit_id(const CommitId& id, ::vorn::vcs::Oid& out) { out.set_value(id_bytes(id)); }
void write_change_id(const ChangeId& id, ::vorn::vcs::ChangeId& out) { out.set_value(id_bytes(id)); }

CommitId read_commit_id(const ::vorn::vcs::Oid& message) { return read_id<CommitId>(message.value()); }
ChangeId read_change_id(const ::vorn::vcs::ChangeId& message) { return read_id<ChangeId>(message.value()); }

}  // namespace vorn::sdk
