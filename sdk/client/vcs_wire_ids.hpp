// Conversions between our identifier values (`CommitId`, `ChangeId`) and
// their wire messages (`vorn.vcs.Oid`, `vorn.vcs.ChangeId`). Internal to
// sdk/client and its users that already speak the generated types (pulls in
// the generated header). Pure functions; safe on any thread.
//
// Replies are read by our own decoder (sdk/proto/wire_decode.hpp), which
// refuses any other identifier length, so reading only meets an absent value
// or the exact size.
#pragma once

#include "sdk/ids.hpp"
#include "vorn/vcs.pb.h"

namespace vorn::sdk {

// Writes the id's bytes into the message's `value`.
void write_commit_id(const CommitId& id, ::vorn::vcs::Oid& out);
void write_change_id(const ChangeId& id, ::vorn::vcs::ChangeId& out);

// The id a message holds. A message without a `value` holds the all-zero id;
// a value of another length (which the decoder refuses first) also reads
// as all zero rather than as a truncated id.
CommitId read_commit_id(const ::vorn::vcs::Oid& message);
ChangeId read_change_id(const ::vorn::vcs::ChangeId& message);

}  // namespace vorn::sdk
