// `DataError`: the data layer's error. Its own refusals (unknown organisation
// or repository, read-only mount), SDK failures with the data layer's context
// of the failing call, and faults. The inode layer wraps it unchanged, so its
// display texts are what callers of the file system read.
//
// A plain value (copies share a fault's boxed error object); safe to move
// between threads.
//
// Example:
//   return Err(DataError(DataError::RepoNotFound{org, repo}));  // "repo 'acme/site' not found"
//   return Err(DataError(DataError::Sdk{SdkContext{"vcs_channel", "acme/site"}, std::move(sdk_error)}));
#pragma once

#include <string>
#include <variant>

#include "platform/base/one_of.hpp"
#include "platform/debug/debug.hpp"
#include "platform/debug/display.hpp"
#include "sdk/errors.hpp"
#include "sdk/ids.hpp"
#include "vorn_core/errors/fault.hpp"
#include "vorn_core/errors/sdk_context.hpp"
#include "vorn_core/errors/session_error.hpp"

namespace vorn::core {

// The alternatives, named through DataError (`DataError::ReadOnly`).
struct DataErrorKinds {
  struct OrgNotFound {
    std::string org;
  };
  struct RepoNotFound {
    std::string org;
    std::string repo;
  };
  // The organisation is configured but its client could not be built; the
  // cause is that failure's text (it never holds the API key).
  struct OrgUnavailable {
    std::string org;
    std::string cause;
  };
  struct ReadOnly {};
  struct MountModeMismatch {
    std::string org;
  };
  struct CommitHasConflicts {
    sdk::CommitId commit;
  };
  struct NoActiveChange {};
  // An SDK failure with the context of the failing call.
  using Sdk = sdk::ErrorWithContext<SdkContext>;
  // A multiplayer session that could not be joined.
  using Session = SessionError;
  // The last alternative is the `Fault` variant.
  using Variant = std::variant<OrgNotFound, RepoNotFound, OrgUnavailable, ReadOnly, MountModeMismatch,
                               CommitHasConflicts, NoActiveChange, Sdk, Session, Fault>;
};

// Any alternative converts implicitly, a Fault and an SDK failure with
// context included (each moved in).
class DataError : public OneOf<DataError, DataErrorKinds> {
 public:
  using OneOf::OneOf;

  // One message per variant; `Sdk` shows "{context}: {sdk error}", `Session`
  // and `Fault` their own texts.
  void display(std::string& out, bool alternate) const;
  // The variant's name, then its payload's debug forms in parentheses when it
  // has one: `ReadOnly`, `OrgNotFound("acme")`, `RepoNotFound("acme", "site")`.
  void debug_fmt(platform::debug::DebugWriter& w) const;
};

}  // namespace vorn::core
